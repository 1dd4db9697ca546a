// Finding the clauses of INSERT, UPDATE and DELETE in their text, and the
// settings they share: keywords outside quotes, LIMIT n, and whether safe
// updates are on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sql/dispatcher.h"
#include "sql/schema.h"
#include "sql/session.h"
#include "sql/table_rewrite.h"
#include "sql/value_expression.h"
#include "sql/where.h"

namespace vok::sql {

// The index just past the quoted text that begins at text[i] ('...' by
// the literal rules, "..." with backslash escapes); npos when it does not
// close.
size_t past_quoted_text(std::string_view text, size_t i, const LiteralRules& rules);

// Where `keyword` (lower case, may hold blanks) begins in the lowered text
// as a whole word outside quotes, from `from` on; npos when it does not.
size_t find_keyword(std::string_view lowered, std::string_view keyword, size_t from, const LiteralRules& rules);

// The LIMIT of an UPDATE or DELETE: `limit_at` is where the word begins
// in the text (npos: none). The count (0 without LIMIT), or nothing when
// the word is not followed by a base-10 number >= 0 and then only blanks
// and ";".
std::optional<uint64_t> limit_count(std::string_view text, size_t limit_at);

// Safe updates of the session: its own flag, or the engine setting when
// the flag is negative.
bool safe_updates_on(const SqlSession& session);

// --- What UPDATE and DELETE share ---
// These answer the statement's error themselves (with log reasons that
// begin with `kind`, "UPDATE" or "DELETE") and then give nothing or false.

// The schema of the table the statement names (the word `table`): the
// append-only refusal, "ERROR: table not found\n"; the table's attribute
// sidecar is removed, as it describes the rows before the change.
std::optional<TableSchema> load_target_table(SqlSession& session, const Statement& s, std::string_view kind,
                                             std::string_view table);

// The rows a statement matches: its WHERE (bound to the schema) and LIMIT.
struct RowFilter {
    CompiledWhere where;
    bool has_where = false;
    uint64_t limit = 0;  // 0: every matched row
    size_t where_at = std::string_view::npos;  // where the words begin
    size_t limit_at = std::string_view::npos;

    bool matches(const TableSchema& schema, const RowImage& row) const {
        return !has_where || eval_where(schema, row, where);
    }
};

// Reads ORDER BY (refused), LIMIT and WHERE from the text after `from`;
// without a WHERE, logs the full-table request and applies safe updates
// ("update" or "delete" in the log lines and the refusal).
bool parse_row_filter(SqlSession& session, const Statement& s, std::string_view kind, std::string_view table,
                      const TableSchema& schema, size_t from, const LiteralRules& rules, RowFilter& filter);

// Whether the table's t.data is in the fixed-v1 format.
bool is_fixed_storage(std::string_view database, std::string_view table);

// Runs the rewrite of the storage format (fixed-v1 or versioned).
Result<RewriteCounts> rewrite_table(std::string_view database, std::string_view table, const TableSchema& schema,
                                    const RowRewriter& rewriter, bool fixed);

}  // namespace vok::sql
