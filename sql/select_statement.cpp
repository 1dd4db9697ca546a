// SELECT: the decisions that route a statement to its answer (GROUP BY,
// DISTINCT and multi-column ORDER BY, aggregates, plain rows), and the row
// answer itself: rows through the chosen access path, DISTINCT, ordering,
// OFFSET and LIMIT, and the text table.
#include <algorithm>

#include "sql/cell_text.h"
#include "sql/config.h"
#include "sql/limits.h"
#include "sql/names.h"
#include "sql/select_aggregate.h"
#include "sql/select_group.h"
#include "sql/select_output.h"
#include "sql/select_parse.h"
#include "sql/select_plan.h"
#include "sql/select_sort.h"
#include "sql/statement_text.h"
#include "sql/statements.h"
#include "sql/table_paths.h"

namespace vok::sql {

namespace {

constexpr std::string_view kUnsupported = "ERROR: unsupported sql\n";
constexpr std::string_view kNoDatabase = "ERROR: no database selected\n";
constexpr std::string_view kTableNotFound = "ERROR: table not found\n";
constexpr std::string_view kFieldNotFound = "ERROR: field not found\n";
constexpr std::string_view kOrderFieldNotFound = "ERROR: order field not found\n";
constexpr std::string_view kSortFailed = "ERROR: select external sort failed\n";
constexpr std::string_view kOrderIndexFailed = "ERROR: select order index scan failed\n";

// FNV-1a of DISTINCT: each cell's bytes, then 0xFF.
constexpr uint64_t kDistinctBasis = 0x14650FB0739D0383ull;
constexpr uint64_t kDistinctPrime = 0x100000001B3ull;

// The hashes of the rows DISTINCT has let through: open addressing over
// a power-of-two table, grown at half load. Only hashes are kept, so two
// rows with the same hash count as one.
class SeenHashes {
public:
    // Zero marks an empty slot. Because place masks the hash with the slot count minus one, the
    // initial count must be a power of two, and grow keeps it one by doubling.
    SeenHashes() : slots_(kDistinctInitialSlots, 0) {}

    // True when the hash was not seen before (and is now).
    bool insert(uint64_t hash) {
        // A real hash of zero cannot be stored, because zero means an empty slot, so it is tracked
        // separately.
        if (hash == 0) {
            bool fresh = !zero_seen_;
            zero_seen_ = true;
            return fresh;
        }
        // Growth happens before the insert whenever the new count would pass half the slots, so
        // probing always finds a free slot. With 8 slots the fourth hash fits, since 4*2 = 8, but
        // the fifth first doubles the table to 16.
        if ((count_ + 1) * 2 > slots_.size()) grow();
        if (!place(slots_, hash)) return false;
        ++count_;
        return true;
    }

private:
    static bool place(std::vector<uint64_t>& slots, uint64_t hash) {
        size_t mask = slots.size() - 1;
        // Probing starts at the hash's low bits and steps one slot at a time, wrapping through the
        // mask. Meeting the same hash means a duplicate.
        for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
            if (slots[i] == hash) return false;
            if (slots[i] == 0) {
                slots[i] = hash;
                return true;
            }
        }
    }
    void grow() {
        std::vector<uint64_t> bigger(slots_.size() * 2, 0);
        // Stored hashes are all distinct, so place never refuses one while rehashing.
        for (uint64_t h : slots_)
            if (h) place(bigger, h);
        slots_.swap(bigger);
    }

    std::vector<uint64_t> slots_;
    size_t count_ = 0;
    bool zero_seen_ = false;
};

// What the row answer shows and how it orders.
struct RowQuery {
    // Field indices to print, in select-list order; "*" expands to every field and repeated fields
    // are kept.
    std::vector<size_t> shown;
    std::vector<SortColumn> order;
    bool dates_as_keys = true;  // a single ORDER BY column
    bool distinct = false;
    // limit -1 means no limit; offset rows are skipped after DISTINCT and after ordering.
    int64_t limit = -1;
    int64_t offset = 0;
};

// The projected cells of one row, built in one reused buffer.
class RowCells {
public:
    // Cell texts go into one string and only their end offsets are recorded at first. Views are
    // built afterwards, because appending may reallocate text_ and would invalidate views taken
    // earlier.
    void build(const TableSchema& schema, const std::vector<size_t>& shown, const RowImage& row) {
        text_.clear();
        ends_.clear();
        for (size_t f : shown) {
            append_cell_text(schema.fields[f], row, text_);
            ends_.push_back(text_.size());
        }
        views_.clear();
        size_t start = 0;
        for (size_t end : ends_) {
            views_.push_back(std::string_view(text_).substr(start, end - start));
            start = end;
        }
    }
    // The views stay valid until the next build.
    const std::vector<std::string_view>& cells() const { return views_; }
    uint64_t hash() const {
        uint64_t h = kDistinctBasis;
        for (std::string_view cell : views_) {
            for (char c : cell) h = (h ^ static_cast<unsigned char>(c)) * kDistinctPrime;
            // The 0xFF closing each cell keeps the rows ("a","bc") and ("ab","c") from hashing the
            // same bytes.
            h = (h ^ 0xFFu) * kDistinctPrime;
        }
        return h;
    }

private:
    std::string text_;
    std::vector<size_t> ends_;
    std::vector<std::string_view> views_;
};

// Builds the read mask and picks the access path. Then either rows stream straight to the writer,
// when there is no ORDER BY or an order index already gives the order, or they pass through a
// RowSorter and its output is written. Both paths share emit, which applies OFFSET and then LIMIT.
void run_row_query(SqlSession& session, const Statement& s, SelectTable& table, const RowQuery& query) {
    const TableSchema& schema = table.schema;
    std::vector<TableColumn> columns;
    for (size_t f : query.shown)
        columns.push_back({schema.fields[f].name, column_width(schema.fields[f].type), column_kind(schema.fields[f].type)});
    TableWriter writer(session, std::move(columns));

    // FieldMask bits cover only the first 64 fields; higher indices add no bit here.
    FieldMask mask = where_mask(table);
    for (size_t f : query.shown)
        if (f < 64) mask |= FieldMask{1} << f;
    for (const SortColumn& c : query.order)
        if (c.field < 64) mask |= FieldMask{1} << c.field;

    std::optional<size_t> order_field;
    // An order index is offered only for a single ORDER BY column without DISTINCT; every other
    // ORDER BY goes through the sorter.
    if (query.order.size() == 1 && !query.distinct) order_field = query.order[0].field;
    AccessPlan plan = choose_access(table, order_field, !query.order.empty() && query.order[0].descending);
    bool sorted_by_access = plan.kind == AccessKind::OrderIndex;
    std::string access = plan.name();
    // A where-index plan only selects the candidate rows, not their order, so its reported name
    // notes the extra sort.
    if (plan.kind == AccessKind::WhereIndex && !query.order.empty()) access += "+sort";

    RowCells cells;
    SeenHashes seen;
    int64_t skipped = 0, sent = 0;
    // Answers false to stop the scan once limit rows are written or the writer fails. With OFFSET
    // 2 LIMIT 3, calls one and two are skipped, calls three to five write rows, and the fifth call
    // answers false.
    auto emit = [&](const std::vector<std::string_view>& row) {
        if (skipped < query.offset) {
            ++skipped;
            return true;
        }
        if (query.limit >= 0 && sent >= query.limit) return false;
        writer.row(row);
        ++sent;
        return !writer.failed() && (query.limit < 0 || sent < query.limit);
    };

    if (query.order.empty() || sorted_by_access) {
        record_select_plan(access, "");
        writer.header();
        // LIMIT 0 answers with header and footer only, without reading rows.
        if (query.limit == 0 || writer.failed()) return writer.footer();
        Status visited = visit_rows(table, plan, mask, [&](const RowImage& row, uint64_t) {
            cells.build(schema, query.shown, row);
            // DISTINCT filters before OFFSET, so only distinct rows count toward the offset.
            if (query.distinct && !seen.insert(cells.hash())) return true;
            return emit(cells.cells());
        });
        if (!visited.ok()) {
            log_error(session, s.text, "SELECT order index scan failed: " + visited.message());
            send_error(session, kOrderIndexFailed);
            return;
        }
        if (!writer.failed()) writer.footer();
        return;
    }

    RowSorter::Options options;
    // A bounded heap is used only when offset plus limit stays within kMaxStreamSortRows; testing
    // offset against the difference avoids overflowing the sum. LIMIT 0 still gets a window of 1.
    if (query.limit >= 0 && query.limit <= kMaxStreamSortRows && query.offset <= kMaxStreamSortRows - query.limit)
        options.window = std::max<int64_t>(query.offset + query.limit, 1);
    options.memory_bytes = static_cast<uint64_t>(order_sort_mem_mb()) << 20;
    // Spill files are named from this base path, next to the table's own files.
    options.spill_base = table_file_path(table.database, table.table, "");
    RowSorter sorter(options);
    std::string key, payload;
    Status collected = Status::success();
    Status visited = visit_rows(table, plan, mask, [&](const RowImage& row, uint64_t position) {
        // Under DISTINCT the cells are needed for the hash, so duplicates are dropped before any
        // key is built; otherwise cells are built only for rows the sorter wants.
        if (query.distinct) {
            cells.build(schema, query.shown, row);
            if (!seen.insert(cells.hash())) return true;
        }
        key.clear();
        append_sort_key(key, schema, query.order, query.dates_as_keys, row, position);
        // Checking wants first skips building the payload of rows a full heap would refuse.
        if (!sorter.wants(key)) return true;
        if (!query.distinct) cells.build(schema, query.shown, row);
        payload.clear();
        for (std::string_view cell : cells.cells()) append_payload_cell(payload, cell);
        collected = sorter.add(key, payload);
        // A failed add stops the scan, and collected carries its status out of the visitor.
        return collected.ok();
    });
    (void)visited;  // no order-index scan when sorting
    record_select_plan(access, sorter.strategy());
    if (!collected.ok()) {
        log_error(session, s.text, "SELECT external sort failed: " + collected.message());
        send_error(session, kSortFailed);
        return;
    }
    writer.header();
    std::vector<std::string_view> row;
    bool damaged = false;
    // Each payload is decoded into views that emit uses before the next payload arrives; a damaged
    // payload stops the output and leads to the sort error answer.
    Status finished = sorter.finish([&](std::string_view stored) {
        if (writer.failed()) return false;
        if (!decode_payload(stored, row)) {
            damaged = true;
            return false;
        }
        return emit(row);
    });
    if (!finished.ok() || damaged) {
        log_error(session, s.text, "SELECT external sort failed: " + finished.message());
        send_error(session, kSortFailed);
        return;
    }
    if (!writer.failed()) writer.footer();
}

// Whether a select item is a computed column (functions, arithmetic,
// CAST, literals, aliases) rather than a field name or "*".
bool is_computed(std::string_view item) {
    // A backticked item is judged by the name inside the backticks, so `a` counts as a field name,
    // while anything is_plain_name rejects counts as computed.
    std::string_view name = strip_backticks(item);
    return item != "*" && !is_plain_name(name);
}

}  // namespace

void select_rows(SqlSession& session, const Statement& s) {
    // The routes are tried in order: GROUP BY first, then the HAVING refusal, then DISTINCT or
    // multi-column ORDER BY, then aggregates, and only plain field lists reach the row query. The
    // schema is loaded before the select list is examined, so field names can be resolved.
    SelectParse parse = parse_select(s.text);
    if (!parse.statement) return refuse(session, s, parse.refusal.reason, parse.refusal.line);
    const SelectStatement& select = *parse.statement;

    if (session.database.empty()) return refuse(session, s, "SELECT missing current database", kNoDatabase);
    SelectTable table;
    table.database = session.database;
    table.table = select.table;
    // The table name is checked for length and validity before it is used to load the schema; both
    // failures answer as "table not found".
    if (select.table.size() > kMaxSelectTableBytes || !is_valid_table_name(select.table))
        return refuse(session, s, "SELECT table not found or struct invalid", kTableNotFound);
    Result<std::optional<TableSchema>> schema = load_schema(table.database, table.table);
    if (!schema.ok() || !*schema) return refuse(session, s, "SELECT table not found or struct invalid", kTableNotFound);
    table.schema = std::move(**schema);

    std::vector<std::string_view> items = split_select_items(select.list);
    std::vector<AggregateItem> aggregates;
    size_t plain = 0;
    bool computed = false;
    for (std::string_view item : items) {
        if (is_aggregate_call(item)) {
            std::optional<AggregateItem> parsed = parse_aggregate_item(item);
            // An aggregate call that parse_aggregate_item rejects marks the list as computed, so
            // it is refused later instead of being run.
            if (parsed) aggregates.push_back(std::move(*parsed));
            else computed = true;  // an aggregate of an expression
            continue;
        }
        ++plain;
        if (is_computed(item)) computed = true;
    }
    if (aggregates.size() > kMaxSelectItems || plain > kMaxSelectItems)
        return refuse(session, s, "SELECT too many select items", "ERROR: too many select fields (max 64)\n");

    if (select.has_group) {
        if (select.distinct)
            return refuse(session, s, "SELECT DISTINCT with GROUP BY",
                          "ERROR: DISTINCT with GROUP BY is not supported\n");
        // A comma outside quotes in the ORDER BY text marks a multi-column order.
        if (find_outside_quotes(select.order_text, ",") != std::string_view::npos)
            return refuse(session, s, "SELECT GROUP BY with multi-column ORDER BY",
                          "ERROR: GROUP BY supports only one ORDER BY column\n");
        return run_group_query(session, s, table, select);
    }
    if (select.has_having)
        return refuse(session, s, "SELECT HAVING without GROUP BY", "ERROR: HAVING requires GROUP BY\n");

    bool multi_order = find_outside_quotes(select.order_text, ",") != std::string_view::npos;
    RowQuery query;
    query.distinct = select.distinct;
    query.limit = select.limit;
    query.offset = select.offset;
    // DISTINCT and multi-column ORDER BY parse the whole order list and require every column to
    // exist. A single ORDER BY without DISTINCT takes the order_column path further down.
    if (select.distinct || multi_order) {
        if (!aggregates.empty())
            return refuse(session, s, "SELECT DISTINCT or multi-column ORDER BY with aggregates",
                          "ERROR: DISTINCT / multi-column ORDER BY with aggregate functions is not supported\n");
        if (select.has_order) {
            std::string error;
            std::optional<std::vector<OrderColumn>> order = parse_order_list(select.order_text, &error);
            if (!order) return refuse(session, s, "SELECT invalid ORDER BY", "ERROR: " + error + "\n");
            for (const OrderColumn& column : *order) {
                std::optional<size_t> f = table.schema.find_field(column.name);
                if (!f)
                    return refuse(session, s, "SELECT order field not found",
                                  "ERROR: order field not found: " + column.name.substr(0, 96) + "\n");
                query.order.push_back({*f, column.descending});
            }
            // Date columns order by date key only when there is a single ORDER BY column;
            // otherwise they order by their text.
            query.dates_as_keys = query.order.size() == 1;
        }
        if (!prepare_where(session, s, table)) return;
        // The WHERE is prepared before computed columns are refused, so a bad WHERE is answered
        // first.
        if (computed) return refuse(session, s, "SELECT projection parse failed", kUnsupported);
    } else if (!aggregates.empty()) {
        if (plain > 0 || computed)
            return refuse(session, s, "SELECT mixed aggregate fields",
                          "ERROR: mixed aggregate select fields not supported\n");
        for (const AggregateItem& item : aggregates)
            if (!item.star && !table.schema.find_field(item.field_name))
                return refuse(session, s, "SELECT aggregate field not found", "ERROR: aggregate field not found\n");
        // Aggregates open the reader here and never reach the row query.
        if (!prepare_where(session, s, table) || !open_reader(session, s, table)) return;
        return run_aggregate_query(session, s, table, aggregates);
    } else if (computed) {
        return refuse(session, s, "SELECT projection parse failed", kUnsupported);
    }

    for (std::string_view item : items) {
        if (item == "*") {
            // "*" adds every field in schema order and may be mixed with named fields.
            for (size_t f = 0; f < table.schema.fields.size(); ++f) query.shown.push_back(f);
            continue;
        }
        std::optional<size_t> f = table.schema.find_field(strip_backticks(item));
        if (!f) return refuse(session, s, "SELECT field not found", kFieldNotFound);
        query.shown.push_back(*f);
    }
    if (!select.distinct && !multi_order) {
        if (!prepare_where(session, s, table)) return;
        if (select.has_order) {
            std::optional<size_t> f;
            // Over-long ORDER BY names are not looked up and answer as not found.
            if (select.order_column.size() <= kMaxOrderColumnBytes) f = table.schema.find_field(select.order_column);
            if (!f) return refuse(session, s, "SELECT order field not found", kOrderFieldNotFound);
            query.order.push_back({*f, select.order_desc});
        }
    }
    // The reader is opened last, so every refusal comes before the table's data is opened.
    if (!open_reader(session, s, table)) return;
    run_row_query(session, s, table, query);
}

}  // namespace vok::sql
