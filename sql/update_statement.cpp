// UPDATE t SET ... [WHERE ...] [LIMIT n].
//
// The table is rewritten in place of its row ids (table_rewrite.h): every
// matched row gets the SET clause applied to a copy of it, and a copy that
// differs is written as the row's new version. Nothing is committed unless
// every matched row was changed without an error or a unique clash, so a
// failed UPDATE changes no row. The index changes of the changed rows are
// collected while the rewrite runs and recorded only once it committed.
#include <unordered_set>

#include "platform/filesystem.h"
#include "sql/append_only.h"
#include "sql/config.h"
#include "sql/engine_log.h"
#include "sql/insert_values.h"
#include "sql/limits.h"
#include "sql/names.h"
#include "sql/secondary_index.h"
#include "sql/set_clause.h"
#include "sql/statement_clauses.h"
#include "sql/statement_text.h"
#include "sql/statements.h"
#include "sql/table_paths.h"
#include "sql/table_rewrite.h"
#include "sql/where.h"

namespace vok::sql {

namespace {

constexpr std::string_view kNoDatabase = "ERROR: no database selected\n";
constexpr std::string_view kUnsupported = "ERROR: unsupported sql\n";
constexpr std::string_view kMissingSet = "ERROR: missing SET clause\n";
constexpr std::string_view kInvalidSet = "ERROR: invalid SET clause\n";
constexpr std::string_view kVarRewriteFailed = "ERROR: update variable storage rewrite failed\n";
constexpr std::string_view kFixedRewriteFailed = "ERROR: update fixed storage rewrite failed\n";
constexpr const char* kDuplicateValue = "ERROR: duplicate value for unique index on field %s\n";
constexpr const char* kFullTableAnswer = "OK: updated %llu row(s) (no WHERE: full table update)\n";

// One changed row whose index entries are recorded after the commit.
struct IndexChange {
    uint64_t row_id = 0;
    RowStamp stamp = 0;
    RowStamp old_stamp = 0;
};

}  // namespace

void update_rows(SqlSession& session, const Statement& s) {
    if (session.database.empty()) return refuse(session, s, "UPDATE missing current database", kNoDatabase);
    LiteralRules rules = configured_literal_rules();
    std::vector<std::string_view> words = split_words(s.text);
    std::string table = words.size() > 1 ? std::string(strip_backticks(words[1])) : std::string();
    std::optional<TableSchema> loaded = load_target_table(session, s, "UPDATE", table);
    if (!loaded) return;
    const TableSchema& schema = *loaded;

    // The clauses: SET after the table name, then WHERE, then LIMIT.
    size_t name_end = static_cast<size_t>(words[1].data() + words[1].size() - s.text.data());
    size_t set_at = find_keyword(s.lowered, "set", name_end, rules);
    RowFilter filter;
    if (!parse_row_filter(session, s, "UPDATE", table, schema, set_at == std::string_view::npos ? name_end : set_at,
                          rules, filter))
        return;

    if (set_at == std::string_view::npos) return refuse(session, s, "UPDATE missing SET clause", kMissingSet);
    size_t set_end = std::min({filter.where_at, filter.limit_at, s.text.size()});
    std::string_view set_text = trim_blanks(s.text.substr(set_at + 3, set_end - (set_at + 3)));
    // UPDATE ... FROM names other tables: not a statement of this engine.
    if (find_keyword(lower_ascii(set_text), "from", 0, rules) != std::string_view::npos)
        return refuse(session, s, "UPDATE FROM not supported", kUnsupported);
    SetClause clause;
    std::string error;
    if (!parse_set_clause(schema, set_text, clause, error))
        return refuse(session, s, "UPDATE invalid SET clause", error);
    // Errors that do not depend on the row show before any row is read.
    std::string scratch;
    {
        RowImage probe(schema.row_size);
        if (!apply_set(schema, clause, rules, probe, scratch, error))
            return refuse(session, s, "UPDATE invalid SET clause", error.empty() ? std::string(kInvalidSet) : error);
    }

    // Unique fields the clause assigns, with the values the statement gave
    // them so far: two rows of one UPDATE may not end up equal either.
    std::vector<size_t> unique_fields;
    std::vector<std::string> indexes = table_indexes(session.database, table, schema);
    for (const std::string& name : indexes) {
        std::optional<size_t> field = schema.find_field(name);
        if (!field || !index_is_unique(session.database, table, name)) continue;
        for (const SetAssignment& a : clause.assignments)
            if (a.field == *field) {
                unique_fields.push_back(*field);
                break;
            }
    }
    std::vector<std::unordered_set<std::string>> given(unique_fields.size());

    uint64_t matched = 0;
    std::string row_error;      // a SET error of a row
    std::string duplicate;      // the unique field of a clash
    PackedRows old_rows, new_rows;
    std::vector<IndexChange> changes;
    RowRewriter rewriter;
    rewriter.decide = [&](const VisitedRow& visited, RowImage& new_row) -> Result<RowAction> {
        if (filter.limit > 0 && matched >= filter.limit) return RowAction::Stop;
        if (!filter.matches(schema, visited.row)) return RowAction::Skip;
        ++matched;
        new_row = visited.row;
        if (!apply_set(schema, clause, rules, new_row, scratch, row_error)) return Status::failure("SET failed");
        if (new_row == visited.row || unique_fields.empty()) return RowAction::Update;
        Result<std::optional<std::string>> clash =
            unique_check(session.database, table, schema, &visited.row, new_row);
        if (!clash.ok()) return clash.status();
        if (clash.value()) {
            duplicate = *clash.value();
            return Status::failure("unique clash");
        }
        for (size_t u = 0; u < unique_fields.size(); ++u) {
            const FieldDef& field = schema.fields[unique_fields[u]];
            std::optional<std::string_view> key = unique_value_key(field, new_row);
            if (!key || unique_value_key(field, visited.row) == key) continue;
            if (!given[u].emplace(*key).second) {
                duplicate = field.name;
                return Status::failure("unique clash");
            }
        }
        return RowAction::Update;
    };
    if (!indexes.empty()) {
        rewriter.written = [&](const VisitedRow& visited, const OffEntry& entry, const RowImage* new_row) {
            if (!new_row) return Status::success();
            old_rows.add(schema, visited.row);
            new_rows.add(schema, *new_row);
            changes.push_back(IndexChange{visited.row_id, entry.stamp, visited.entry.stamp});
            return Status::success();
        };
    }

    bool fixed = is_fixed_storage(session.database, table);
    Result<RewriteCounts> counts = rewrite_table(session.database, table, schema, rewriter, fixed);
    if (!counts.ok()) {
        if (!duplicate.empty())
            return refuse(session, s, "UPDATE unique violation", format_text(kDuplicateValue, duplicate.c_str()));
        if (!row_error.empty()) return refuse(session, s, "UPDATE invalid SET clause", row_error);
        if (fixed)
            return refuse(session, s, "UPDATE fixed storage rewrite failed: " + counts.message(), kFixedRewriteFailed);
        return refuse(session, s, "UPDATE variable storage rewrite failed: " + counts.message(), kVarRewriteFailed);
    }

    // The rewrite is committed: now the indexes learn of the new values.
    if (!changes.empty()) {
        RowImage old_row, new_row;
        size_t old_at = 0, new_at = 0;
        for (const IndexChange& c : changes) {
            bool recorded = old_rows.next(schema, old_at, old_row) && new_rows.next(schema, new_at, new_row) &&
                            add_index_deltas(session.database, table, schema, &old_row, &new_row, c.row_id, c.stamp,
                                             c.old_stamp)
                                .ok();
            if (!recorded)
                return refuse(session, s,
                              fixed ? "UPDATE fixed storage rewrite failed: index deltas"
                                    : "UPDATE variable storage rewrite failed: index deltas",
                              fixed ? kFixedRewriteFailed : kVarRewriteFailed);
        }
    }

    session.affected_rows = matched;
    if (filter.has_where) return void(send_ok(session));
    engine_log("update-fulltable db=%s tbl=%s affected=%llu mode=%s", session.database.c_str(), table.c_str(),
               static_cast<unsigned long long>(matched), fixed ? "fixed" : "var");
    send_text(session, format_text(kFullTableAnswer, static_cast<unsigned long long>(matched)));
}

}  // namespace vok::sql
