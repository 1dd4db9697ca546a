// Clauses of the statements that write rows.
#include "sql/statement_clauses.h"

#include <charconv>

#include "platform/filesystem.h"
#include "sql/append_only.h"
#include "sql/config.h"
#include "sql/engine_log.h"
#include "sql/limits.h"
#include "sql/names.h"
#include "sql/statement_text.h"
#include "sql/table_files.h"
#include "sql/table_paths.h"

namespace vok::sql {

// i must point at a quote. Single-quoted text ends where literal_end says, so its escaping follows
// the given literal rules; any other byte at i is scanned as opening double-quoted text, where a
// backslash skips the next byte.
size_t past_quoted_text(std::string_view text, size_t i, const LiteralRules& rules) {
    if (text[i] == '\'') {
        size_t end = literal_end(text, i, rules);
        return end == std::string_view::npos ? end : end + 1;
    }
    for (size_t k = i + 1; k < text.size(); ++k) {
        if (text[k] == '\\') ++k;
        else if (text[k] == '"') return k + 1;
    }
    return std::string_view::npos;
}

// Compares bytes as they are, so the keyword must be lower case. Quoted text is jumped over whole;
// an unclosed quote ends the search with npos.
size_t find_keyword(std::string_view lowered, std::string_view keyword, size_t from, const LiteralRules& rules) {
    for (size_t i = from; i < lowered.size();) {
        char c = lowered[i];
        if (c == '\'' || c == '"') {
            i = past_quoted_text(lowered, i, rules);
            if (i == std::string_view::npos) return i;
            continue;
        }
        // Both ends must border non-word bytes, so "where" inside "somewhere" or "wheres" is
        // skipped; a multi-word keyword such as "order by" matches only when its blanks match the
        // text byte for byte.
        if (c == keyword[0] && (i == 0 || !is_word_byte(lowered[i - 1])) && lowered.substr(i).starts_with(keyword) &&
            (i + keyword.size() == lowered.size() || !is_word_byte(lowered[i + keyword.size()])))
            return i;
        ++i;
    }
    return std::string_view::npos;
}

std::optional<uint64_t> limit_count(std::string_view text, size_t limit_at) {
    // No LIMIT gives 0, which callers read as every matched row.
    if (limit_at == std::string_view::npos) return 0;
    std::string_view rest = trim_blanks(text.substr(limit_at + std::string_view("limit").size()));
    while (!rest.empty() && (rest.back() == ';' || is_blank(rest.back()))) rest.remove_suffix(1);
    uint64_t count = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), count);
    // A bare LIMIT with no number is refused too.
    if (rest.empty() || error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return count;
}

bool safe_updates_on(const SqlSession& session) {
    // A negative session value defers to the engine setting; 0 turns safe updates off and a
    // positive value turns them on.
    if (session.safe_updates >= 0) return session.safe_updates > 0;
    return engine_config().safe_updates;
}

namespace {

void refuse(SqlSession& session, const Statement& s, std::string_view kind, std::string_view reason,
            std::string_view line) {
    // The log reason and the reply to the client are separate texts: the log gets kind plus
    // reason, and the client gets only the line.
    log_error(session, s.text, std::string(kind) + " " + std::string(reason));
    send_error(session, line);
}

}  // namespace

std::optional<TableSchema> load_target_table(SqlSession& session, const Statement& s, std::string_view kind,
                                             std::string_view table) {
    constexpr std::string_view kTableNotFound = "ERROR: table not found\n";
    if (!is_valid_table_name(table)) {
        refuse(session, s, kind, "table not found or struct invalid", kTableNotFound);
        return std::nullopt;
    }
    // Append-only tables are refused before any file is touched.
    if (is_append_only(session.database, table)) {
        refuse(session, s, kind, "append-only table", append_only_refusal(session, table, kind));
        return std::nullopt;
    }
    std::string attr = table_file_path(session.database, table, kAttrExt);
    // Removed before the schema is loaded, so the sidecar is gone even when the load then fails; a
    // failed removal is ignored.
    if (!attr.empty()) (void)platform::remove_file(attr);
    Result<std::optional<TableSchema>> loaded = load_schema(session.database, table);
    // A load error and a missing table get the same not-found reply.
    if (!loaded.ok() || !loaded.value()) {
        refuse(session, s, kind, "table not found or struct invalid", kTableNotFound);
        return std::nullopt;
    }
    return std::move(*loaded.value());
}

bool parse_row_filter(SqlSession& session, const Statement& s, std::string_view kind, std::string_view table,
                      const TableSchema& schema, size_t from, const LiteralRules& rules, RowFilter& filter) {
    std::string_view lowered = s.lowered;
    filter.where_at = find_keyword(lowered, "where", from, rules);
    // ORDER BY and LIMIT are searched from WHERE on when it exists, otherwise from `from`.
    size_t tail_from = filter.where_at == std::string_view::npos ? from : filter.where_at;
    if (find_keyword(lowered, "order by", tail_from, rules) != std::string_view::npos) {
        refuse(session, s, kind, "ORDER BY not supported",
               "ERROR: ORDER BY is not supported in " + std::string(kind) + "\n");
        return false;
    }
    filter.limit_at = find_keyword(lowered, "limit", tail_from, rules);
    // limit_at was found in the lowered text but is applied to the original text, so both must
    // have the same length.
    std::optional<uint64_t> limit = limit_count(s.text, filter.limit_at);
    if (!limit) {
        refuse(session, s, kind, "invalid LIMIT", "ERROR: invalid LIMIT value\n");
        return false;
    }
    filter.limit = *limit;

    // The statement up to LIMIT is compiled, so the LIMIT words never reach the WHERE compiler;
    // without LIMIT, npos is clamped to the whole text.
    WhereCompilation compiled = compile_where(s.text.substr(0, std::min(filter.limit_at, s.text.size())));
    if (compiled.code < 0) {
        refuse(session, s, kind, kind == "UPDATE" ? "WHERE clause rejected" : "invalid WHERE clause",
               where_error_line(compiled.code));
        return false;
    }
    // After the negative codes are handled, any code other than kWhereCompiled means there is no
    // WHERE and leads to the full-table path.
    filter.has_where = compiled.code == kWhereCompiled;
    if (filter.has_where) {
        filter.where = std::move(compiled.where);
        if (!bind_where(schema, filter.where)) {
            refuse(session, s, kind, "where field not found", "ERROR: where field not found\n");
            return false;
        }
        return true;
    }
    // The SQL in the log lines is cut to kLoggedFullTableSqlBytes before loggable_statement
    // formats it.
    std::string logged = loggable_statement(s.text.substr(0, std::min(s.text.size(), kLoggedFullTableSqlBytes)));
    std::string verb = lower_ascii(kind);
    std::string name(table);
    // Only a statement without both WHERE and LIMIT is refused: "DELETE FROM t LIMIT 5" goes ahead
    // even with safe updates on.
    bool refused = safe_updates_on(session) && filter.limit == 0;
    // UPDATE logs the request before the refusal, DELETE only when it goes on.
    if (verb == "update" || !refused)
        engine_log("%s-fulltable-request db=%s tbl=%s sql=%s", verb.c_str(), session.database.c_str(),
                   name.c_str(), logged.c_str());
    if (refused) {
        engine_log("%s-refused-safe-updates db=%s tbl=%s sql=%s", verb.c_str(), session.database.c_str(),
                   name.c_str(), logged.c_str());
        refuse(session, s, kind, "refused by safe-updates",
               verb == "update"
                   ? "ERROR: safe-updates is on: UPDATE without WHERE would rewrite every row\n"
                     "HINT: add a WHERE clause, add LIMIT n, or SET SQL_SAFE_UPDATES=0 for this session\n"
                   : "ERROR: safe-updates is on: DELETE without WHERE would remove every row\n"
                     "HINT: add a WHERE clause, add LIMIT n, or SET SQL_SAFE_UPDATES=0 for this session\n");
        return false;
    }
    return true;
}

bool is_fixed_storage(std::string_view database, std::string_view table) {
    platform::File data = platform::File::open(table_file_path(database, table, kDataExt), platform::FileMode::Read);
    // A data file that cannot be opened counts as not fixed, so rewrite_table takes the versioned
    // path.
    return data.is_open() && storage_format(data) == kFormatFixedV1;
}

Result<RewriteCounts> rewrite_table(std::string_view database, std::string_view table, const TableSchema& schema,
                                    const RowRewriter& rewriter, bool fixed) {
    return fixed ? rewrite_table_fixed_storage(database, table, schema, rewriter)
                 : rewrite_table_var_storage(database, table, schema, rewriter);
}

}  // namespace vok::sql
