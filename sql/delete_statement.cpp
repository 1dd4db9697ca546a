// DELETE FROM t [WHERE ...] [LIMIT n].
//
// The table is rewritten in place of its row ids (table_rewrite.h): every
// matched row gets a deleted entry, and a fixed-v1 table also loses its
// image. Nothing is committed when the rewrite fails, so a failed DELETE
// removes no row. The index entries of the removed rows are taken out
// once the rewrite committed.
#include "sql/engine_log.h"
#include "sql/insert_values.h"
#include "sql/secondary_index.h"
#include "sql/statement_clauses.h"
#include "sql/statement_text.h"
#include "sql/statements.h"

namespace vok::sql {

namespace {

constexpr std::string_view kNoDatabase = "ERROR: no database selected\n";
constexpr std::string_view kVarRewriteFailed = "ERROR: delete variable storage rewrite failed\n";
constexpr std::string_view kFixedRewriteFailed = "ERROR: delete fixed storage rewrite failed\n";

// What the index update needs from one removed row: its id, the stamp of the delete entry written
// for it, and the stamp the row had before.
struct RemovedRow {
    uint64_t row_id = 0;
    RowStamp stamp = 0;
    RowStamp old_stamp = 0;
};

}  // namespace

void delete_rows(SqlSession& session, const Statement& s) {
    if (session.database.empty()) return refuse(session, s, "DELETE missing current database", kNoDatabase);
    LiteralRules rules = configured_literal_rules();
    std::vector<std::string_view> words = split_words(s.text);
    std::string table = words.size() > 2 ? std::string(strip_backticks(words[2])) : std::string();
    std::optional<TableSchema> loaded = load_target_table(session, s, "DELETE", table);
    if (!loaded) return;
    const TableSchema& schema = *loaded;
    // Offset just past the table name in the statement text, where the WHERE and LIMIT parse
    // begins. The arithmetic relies on the words viewing s.text.
    size_t name_end = static_cast<size_t>(words[2].data() + words[2].size() - s.text.data());
    RowFilter filter;
    if (!parse_row_filter(session, s, "DELETE", table, schema, name_end, rules, filter)) return;

    // Removed rows are kept aside only when the table has an index, since only the index update
    // reads them.
    bool indexed = !table_indexes(session.database, table, schema).empty();
    uint64_t matched = 0;
    PackedRows removed_rows;
    std::vector<RemovedRow> removed;
    RowRewriter rewriter;
    rewriter.decide = [&](const VisitedRow& visited, RowImage&) -> Result<RowAction> {
        // The limit is tested before matching, so with LIMIT 2 the first visit after the second
        // match stops the scan. A limit of 0 means no limit.
        if (filter.limit > 0 && matched >= filter.limit) return RowAction::Stop;
        if (!filter.matches(schema, visited.row)) return RowAction::Skip;
        ++matched;
        return RowAction::Delete;
    };
    if (indexed) {
        // Runs for each row the rewrite wrote an entry for. The image is packed and the stamps are
        // pushed in the same order, which the loop after the commit relies on.
        rewriter.written = [&](const VisitedRow& visited, const OffEntry& entry, const RowImage*) {
            removed_rows.add(schema, visited.row);
            removed.push_back(RemovedRow{visited.row_id, entry.stamp, visited.entry.stamp});
            return Status::success();
        };
    }
    bool fixed = is_fixed_storage(session.database, table);
    if (!fixed)
        engine_log("do_delete: calling rewrite_table_var_storage db=%s tbl=%s row_size=%u field_cnt=%u",
                   session.database.c_str(), table.c_str(), schema.row_size,
                   static_cast<unsigned>(schema.fields.size()));
    // The rewrite commits all deletions or none. Its failure message goes to the error log, and
    // the fixed or variable error line goes to the client.
    Result<RewriteCounts> counts = rewrite_table(session.database, table, schema, rewriter, fixed);
    if (!counts.ok())
        return refuse(session, s,
                      std::string(fixed ? "DELETE fixed storage rewrite failed: "
                                        : "DELETE variable storage rewrite failed: ") +
                          counts.message(),
                      fixed ? kFixedRewriteFailed : kVarRewriteFailed);

    RowImage old_row;
    size_t at = 0;
    // Index entries come out only after the commit. The packed images are read back in step with
    // removed through the cursor at, and any failure answers with the matching rewrite error line.
    for (const RemovedRow& r : removed) {
        if (!removed_rows.next(schema, at, old_row) ||
            !add_index_deltas(session.database, table, schema, &old_row, nullptr, r.row_id, r.stamp, r.old_stamp).ok())
            return refuse(session, s,
                          fixed ? "DELETE fixed storage rewrite failed: index deltas"
                                : "DELETE variable storage rewrite failed: index deltas",
                          fixed ? kFixedRewriteFailed : kVarRewriteFailed);
    }
    // The number of rows the filter matched, up to the limit.
    session.affected_rows = matched;
    send_ok(session);
}

}  // namespace vok::sql
