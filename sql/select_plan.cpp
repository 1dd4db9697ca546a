/*
 * Decides how a SELECT reads its table, then reads it. prepare_where compiles and binds the WHERE
 * into table.where, and open_reader opens table.reader. choose_access then picks an AccessPlan:
 * rows from an index looked up by "=" values, a walk of one field's index in ORDER BY order, or a
 * full scan. visit_rows hands each row that passes the WHERE to a visitor until the visitor
 * returns false. The plan names recorded last are kept per thread for reports.
 */
#include "sql/select_plan.h"

#include "sql/engine_log.h"
#include "sql/limits.h"

namespace vok::sql {

namespace {

// One per thread, so last_select_plan() returns what the calling thread last recorded.
thread_local SelectPlanReport last_plan;

// Whether an "=" on the field can be looked up by key without missing a
// row the WHERE would match. Dates compare by their date keys, which
// differently written texts share, and a floating-point zero matches
// both signed zeros, whose keys differ.
bool key_finds_every_match(const FieldDef& field, const WhereLiteral& literal) {
    switch (field.type) {
        case FieldType::Date:
        case FieldType::Time:
        case FieldType::DateTime: return false;
        case FieldType::Float:
        case FieldType::Double:
        // Example: "= 0.0" on a DOUBLE gives false, so that comparison is never used for a key
        // lookup.
        case FieldType::Decimal: return literal_as_double(literal) != 0;
        default: return true;
    }
}

// Stores the value the literal stands for into the field of the row.
void store_literal(RowImage& row, const FieldDef& field, const WhereLiteral& literal) {
    switch (field.type) {
        case FieldType::Int: set_int(row, field, literal_as_int(literal)); break;
        case FieldType::BigInt: set_bigint(row, field, literal_as_bigint(literal)); break;
        case FieldType::Float: set_float(row, field, static_cast<float>(literal_as_double(literal))); break;
        case FieldType::Double:
        case FieldType::Decimal: set_double(row, field, literal_as_double(literal)); break;
        default: set_text(row, field, literal.text); break;
    }
}

// Whether the field's value in the row satisfies the comparison, by the
// rules the WHERE evaluates it with (numbers and texts only).
bool satisfies(const FieldDef& field, const RowImage& row, const FlatComparison& c) {
    // Each type is reduced to an order of -1, 0 or 1, so that one switch applies every operator.
    int order = 0;
    switch (field.type) {
        case FieldType::Int: {
            int32_t a = get_int(row, field), b = literal_as_int(c.literal);
            order = a < b ? -1 : a > b;
            break;
        }
        case FieldType::BigInt: {
            int64_t a = get_bigint(row, field), b = literal_as_bigint(c.literal);
            order = a < b ? -1 : a > b;
            break;
        }
        case FieldType::Float:
        case FieldType::Double:
        case FieldType::Decimal: {
            double a = field.type == FieldType::Float ? get_float(row, field) : get_double(row, field);
            double b = literal_as_double(c.literal);
            // a != a holds only for NaN. With a NaN on either side nothing is ordered, so only
            // "<>" is true.
            if (a != a || b != b) return c.op == CompareOp::Ne;
            order = a < b ? -1 : a > b;
            break;
        }
        default: {
            int k = get_text(row, field).compare(c.literal.text);
            order = k < 0 ? -1 : k > 0;
            break;
        }
    }
    switch (c.op) {
        case CompareOp::Eq: return order == 0;
        case CompareOp::Gt: return order > 0;
        case CompareOp::Lt: return order < 0;
        case CompareOp::Ge: return order >= 0;
        case CompareOp::Le: return order <= 0;
        case CompareOp::Ne: return order != 0;
    }
    return false;
}

// The start key and end bounds of an ordered walk over `field` from the
// comparisons of a one-group WHERE on it.
void bound_walk(const SelectTable& table, size_t field_index, AccessPlan& plan) {
    if (!table.where || table.where->flat.size() != 1) return;
    const FieldDef& field = table.schema.fields[field_index];
    RowImage probe;
    for (const FlatComparison& c : table.where->flat[0]) {
        if (c.field != field_index || c.op == CompareOp::Ne) continue;
        // Walking up, "<", "<=" and "=" end the walk while ">", ">=" and "=" give the start;
        // walking down, the roles swap, and "<>" gives neither. Example: ascending with "a >= 5
        // AND a < 9" starts at the key of 5 and stops at the first row with a >= 9.
        bool lower = c.op == CompareOp::Gt || c.op == CompareOp::Ge || c.op == CompareOp::Eq;
        bool upper = c.op == CompareOp::Lt || c.op == CompareOp::Le || c.op == CompareOp::Eq;
        if (plan.descending ? lower : upper) plan.end_bounds.push_back(c);
        // A start key is taken only from a literal whose key finds every match, since starting
        // past a matching row would lose it. End bounds are checked on the row itself, so they
        // need no key.
        if (!(plan.descending ? upper : lower) || !key_finds_every_match(field, c.literal)) continue;
        // The probe is cleared for each literal so that no earlier value stays in the row.
        probe.reset(table.schema.row_size);
        store_literal(probe, field, c.literal);
        IndexKey key = index_key_of(field, probe);
        key.text_hash = 0;
        // The tightest start: the largest lower bound, or the smallest
        // upper bound when walking down.
        bool tighter = !plan.start || (plan.descending ? key.bytes < plan.start->bytes : key.bytes > plan.start->bytes);
        if (tighter) plan.start = key;
    }
}

// The mode name written into the read-skip and read-stop log lines.
const char* access_mode(const AccessPlan& plan) {
    switch (plan.kind) {
        case AccessKind::WhereIndex: return "where-index";
        case AccessKind::OrderIndex: return "order-index";
        default: return "full-scan";
    }
}

}  // namespace

// The label used in plan reports. A full scan is marked where-expr when a WHERE exists but has no
// flat comparison groups.
std::string AccessPlan::name() const {
    switch (kind) {
        case AccessKind::WhereIndex: return "where-index(" + index_field + ")";
        case AccessKind::OrderIndex: return "order-index(" + index_field + ")";
        default: return where_expression ? "full-scan(where-expr)" : "full-scan";
    }
}

const SelectPlanReport& last_select_plan() { return last_plan; }

void record_select_plan(std::string access, std::string sort) {
    last_plan.access = std::move(access);
    last_plan.sort = std::move(sort);
}

// Returns false only after the error has been logged and sent to the client, so the caller just
// stops. A statement without a WHERE leaves table.where empty and succeeds.
bool prepare_where(SqlSession& session, const Statement& s, SelectTable& table) {
    WhereCompilation compiled = compile_where(s.text);
    if (compiled.code == kWhereAbsent) return true;
    if (compiled.code != kWhereCompiled) {
        log_error(session, s.text, "SELECT invalid WHERE " + compiled.detail);
        send_error(session, where_error_line(compiled.code));
        return false;
    }
    if (!bind_where(table.schema, compiled.where)) {
        log_error(session, s.text, "SELECT where field not found");
        send_error(session, "ERROR: where field not found\n");
        return false;
    }
    table.where = std::move(compiled.where);
    return true;
}

// Every open failure reaches the client as "table not found", with the real message in the log.
// The opened value may hold no reader; visit_rows then yields no rows.
bool open_reader(SqlSession& session, const Statement& s, SelectTable& table) {
    Result<std::optional<TableReader>> opened = TableReader::open(table.database, table.table, table.schema);
    if (!opened.ok()) {
        log_error(session, s.text, "SELECT table open failed: " + opened.message());
        send_error(session, "ERROR: table not found\n");
        return false;
    }
    table.reader = std::move(*opened);
    return true;
}

// With no WHERE, no fields need reading for it, so the mask is 0.
FieldMask where_mask(const SelectTable& table) { return table.where ? where_fields(*table.where) : 0; }

// Uses the "=" comparisons of a single AND group. An index name is one field, or two fields joined
// by "~". An index is usable only when every field in it has an "=". Each usable index is probed
// with a cap of kWhereIndexProbeCap hits, and the one with the fewest hits wins. Ties keep the
// earlier index, and an empty result stops the search because no row can match.
std::optional<AccessPlan> plan_where_index(const SelectTable& table) {
    if (!table.where || table.where->flat.size() != 1) return std::nullopt;
    const std::vector<FlatComparison>& group = table.where->flat[0];
    const TableSchema& schema = table.schema;
    // The usable "=" comparison of each field.
    std::vector<const FlatComparison*> equal(schema.fields.size(), nullptr);
    bool any = false;
    for (const FlatComparison& c : group) {
        if (c.op != CompareOp::Eq || c.field >= schema.fields.size()) continue;
        if (!key_finds_every_match(schema.fields[c.field], c.literal)) continue;
        // A later "=" on the same field replaces an earlier one.
        equal[c.field] = &c;
        any = true;
    }
    if (!any) return std::nullopt;
    std::vector<std::string> indexes = table_indexes(table.database, table.table, schema);
    if (indexes.empty()) return std::nullopt;

    // One probe row holds the literals of every field any usable index needs; a field gets the
    // same value each time it is stored.
    RowImage probe(schema.row_size);
    std::vector<std::string> usable;
    for (const std::string& index : indexes) {
        size_t tilde = index.find('~');
        std::vector<std::string_view> names;
        if (tilde == std::string::npos) names = {index};
        else names = {std::string_view(index).substr(0, tilde), std::string_view(index).substr(tilde + 1)};
        bool all = true;
        for (std::string_view name : names) {
            std::optional<size_t> f = schema.find_field(name);
            if (!f || !equal[*f]) {
                all = false;
                break;
            }
            store_literal(probe, schema.fields[*f], equal[*f]->literal);
        }
        if (all) usable.push_back(index);
    }
    if (usable.empty()) return std::nullopt;
    // Pending index changes are written out before the lookups so the hits reflect current data.
    // If that fails, no index is used.
    if (Status s = flush_index_deltas(); !s.ok()) return std::nullopt;

    // The key with the fewest rows, probing each with a small cap.
    std::optional<AccessPlan> best;
    IndexKey best_key;
    for (const std::string& index : usable) {
        std::optional<IndexKey> key = index_key_for(schema, index, probe);
        if (!key) continue;
        Result<std::vector<IndexHit>> hits =
            index_lookup(table.database, table.table, index, *key, kWhereIndexProbeCap);
        if (!hits.ok()) continue;
        if (best && hits->size() >= best->candidates.size()) continue;
        best.emplace();
        best->kind = AccessKind::WhereIndex;
        best->index_field = index;
        best->candidates = std::move(*hits);
        best_key = *key;
        if (best->candidates.empty()) break;
    }
    if (!best) return std::nullopt;
    // Fewer hits than the probe cap means the list is complete. Otherwise the list is fetched
    // again with kWhereIndexCap. Reaching that cap too gives up the index, with a log line, so
    // choose_access falls back to other access.
    if (best->candidates.size() < kWhereIndexProbeCap) return best;
    Result<std::vector<IndexHit>> hits =
        index_lookup(table.database, table.table, best->index_field, best_key, kWhereIndexCap);
    if (!hits.ok()) return std::nullopt;
    if (hits->size() >= kWhereIndexCap) {
        engine_log("select-index-truncated db=%s tbl=%s field=%s cap=%d reason=candidate_offsets_reached_cap",
                   table.database.c_str(), table.table.c_str(), best->index_field.c_str(),
                   static_cast<int>(kWhereIndexCap));
        return std::nullopt;
    }
    best->candidates = std::move(*hits);
    return best;
}

bool index_order_matches_sort(const FieldDef& field) {
    switch (field.type) {
        case FieldType::Int:
        case FieldType::BigInt:
        case FieldType::Float:
        case FieldType::Double:
        case FieldType::Decimal: return true;
        // A text is all in its key only when it has at most 32 bytes.
        case FieldType::String: return field.size <= kIndexKeyBytes + 1;
        default: return false;
    }
}

AccessPlan choose_access(const SelectTable& table, std::optional<size_t> order_field, bool order_descending) {
    // An "=" index lookup wins over any ordering index. Otherwise the plan starts as a full scan.
    // It becomes an ordered index walk only when the ORDER BY field's type keeps index order equal
    // to sort order, its index exists and the pending index changes flush.
    if (std::optional<AccessPlan> plan = plan_where_index(table)) return std::move(*plan);
    AccessPlan plan;
    plan.where_expression = table.where && table.where->flat.empty();
    if (order_field && index_order_matches_sort(table.schema.fields[*order_field])) {
        const std::string& name = table.schema.fields[*order_field].name;
        if (index_exists(table.database, table.table, name) && flush_index_deltas().ok()) {
            plan.kind = AccessKind::OrderIndex;
            plan.index_field = name;
            plan.descending = order_descending;
            bound_walk(table, *order_field, plan);
        }
    }
    return plan;
}

// The visitor returns false to stop. Rows that cannot be read are logged and skipped, never passed
// on.
Status visit_rows(SelectTable& table, const AccessPlan& plan, FieldMask mask, const RowVisitor& visit) {
    if (!table.reader) return Status::success();
    TableReader& reader = *table.reader;
    const TableSchema& schema = table.schema;
    const CompiledWhere* where = table.where ? &*table.where : nullptr;
    auto skip = [&](uint64_t position, const std::string& why) {
        engine_log("select-read-skip db=%s tbl=%s mode=%s pos=%llu err=%s", table.database.c_str(),
                   table.table.c_str(), access_mode(plan), static_cast<unsigned long long>(position), why.c_str());
    };

    if (plan.kind == AccessKind::FullScan) {
        Status scanned = reader.scan(
            mask,
            [&](const ScannedRow& scanned_row) {
                if (where && !eval_where(schema, scanned_row.row, *where)) return true;
                return visit(scanned_row.row, scanned_row.position);
            },
            [&](const SkippedRow& skipped) { skip(skipped.position, skipped.why); });
        // A scan that stops on an error is logged, and the rows already visited stand: the call
        // still returns success.
        if (!scanned.ok())
            engine_log("select-read-stop db=%s tbl=%s mode=%s err=%s", table.database.c_str(), table.table.c_str(),
                       access_mode(plan), scanned.message().c_str());
        return Status::success();
    }

    // One row buffer is reused and overwritten for every index hit.
    RowImage row(schema.row_size);
    auto read_and_visit = [&](const IndexHit& hit) {
        if (Status s = reader.read_at(hit.offset, row, mask); !s.ok()) {
            skip(hit.offset, s.message());
            return true;
        }
        if (where && !eval_where(schema, row, *where)) return true;
        return visit(row, hit.offset);
    };
    if (plan.kind == AccessKind::WhereIndex) {
        for (const IndexHit& hit : plan.candidates)
            if (!read_and_visit(hit)) break;
        return Status::success();
    }
    // Without end bounds the walk runs to the end of the index or until the visitor stops it.
    if (plan.end_bounds.empty())
        return scan_index_in_order(table.database, table.table, plan.index_field, plan.descending,
                                   plan.start ? &*plan.start : nullptr, read_and_visit);
    // Every end bound is on the walked field, because bound_walk only adds that field's
    // comparisons.
    const FieldDef& field = schema.fields[plan.end_bounds[0].field];
    return scan_index_in_order(table.database, table.table, plan.index_field, plan.descending,
                               plan.start ? &*plan.start : nullptr, [&](const IndexHit& hit) {
                                   if (Status s = reader.read_at(hit.offset, row, mask); !s.ok()) {
                                       skip(hit.offset, s.message());
                                       return true;
                                   }
                                   for (const FlatComparison& bound : plan.end_bounds)
                                       if (!satisfies(field, row, bound)) return false;
                                   if (where && !eval_where(schema, row, *where)) return true;
                                   return visit(row, hit.offset);
                               });
}

}  // namespace vok::sql
