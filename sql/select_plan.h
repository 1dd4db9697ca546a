// How a SELECT reaches its rows: the access path the planner chooses and
// the loop that visits the rows passing the WHERE through it.
//
//   where-index(f)  the flat WHERE has one group and an "=" on an indexed
//                   field (or two forming a composite index) whose key
//                   holds fewer than kWhereIndexCap rows: only those rows
//                   are read, and each is tested against the whole WHERE;
//   order-index(f)  a single ORDER BY column with an index whose key order
//                   is the column's order: rows are read in index order;
//   full-scan       every live row in storage order is read and tested
//                   ("full-scan(where-expr)" when the WHERE has no flat
//                   form).
// Pending index deltas are written before any index is read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/dispatcher.h"
#include "sql/row_codec.h"
#include "sql/schema.h"
#include "sql/secondary_index.h"
#include "sql/session.h"
#include "sql/status.h"
#include "sql/table_scan.h"
#include "sql/where.h"

namespace vok::sql {

// One SELECT's table: names, schema, the bound WHERE (if any) and the
// reader (nothing when the table has no t.data).
struct SelectTable {
    std::string database;
    std::string table;
    TableSchema schema;
    std::optional<CompiledWhere> where;
    std::optional<TableReader> reader;
};

enum class AccessKind { FullScan, WhereIndex, OrderIndex };

struct AccessPlan {
    AccessKind kind = AccessKind::FullScan;
    std::string index_field;
    std::vector<IndexHit> candidates;  // where-index: the rows to read
    bool descending = false;           // order-index
    // order-index with a one-group WHERE that bounds the column: the walk
    // starts at the bound's key, and ends at the first row that fails a
    // bound on the far side (every row after it fails it too).
    std::optional<IndexKey> start;
    std::vector<FlatComparison> end_bounds;
    bool where_expression = false;     // full scan testing a WHERE without a flat form

    std::string name() const;
};

// The where-index plan when the WHERE allows one; nothing otherwise. A
// key with too many rows is logged ("select-index-truncated ...") and not
// used.
std::optional<AccessPlan> plan_where_index(const SelectTable& table);

// Whether an index on the field gives rows in the order the sort would:
// numbers, and short texts whose whole value fits the index key.
bool index_order_matches_sort(const FieldDef& field);

// Chooses the access path: where-index, else order-index on
// `order_field` (when given, indexed and of a matching kind), else a full
// scan.
AccessPlan choose_access(const SelectTable& table, std::optional<size_t> order_field, bool order_descending);

// A row that passed the WHERE and its position in t.data; answer false to
// stop.
using RowVisitor = std::function<bool(const RowImage& row, uint64_t position)>;

// Visits the rows through the plan, decoding the long texts of `mask`.
// Unreadable rows are skipped and logged ("select-read-skip ..."); a read
// error that ends a scan is logged ("select-read-stop ...") and the rows
// visited so far stand. Fails only when an index scan fails.
Status visit_rows(SelectTable& table, const AccessPlan& plan, FieldMask mask, const RowVisitor& visit);

// Compiles and binds the statement's WHERE into `table.where` (left empty
// when there is none); on failure answers the statement and gives false.
bool prepare_where(SqlSession& session, const Statement& s, SelectTable& table);

// Opens the table's reader; on failure answers the statement and gives
// false. A table without t.data is no failure: it has no rows.
bool open_reader(SqlSession& session, const Statement& s, SelectTable& table);

// The fields the WHERE reads (none without a WHERE).
FieldMask where_mask(const SelectTable& table);

// What the last SELECT of this thread chose: its access path and, when it
// sorted, its sort strategy ("" otherwise). For tests and diagnostics.
struct SelectPlanReport {
    std::string access;
    std::string sort;
};
const SelectPlanReport& last_select_plan();
void record_select_plan(std::string access, std::string sort);

}  // namespace vok::sql
