/*
 * Answers a SELECT with GROUP BY. GroupQuery first parses the GROUP BY list, then the select list,
 * then HAVING, turning them into group field indexes, answer columns and one shared, deduplicated
 * list of aggregates; it then resolves ORDER BY to a group column. It scans the rows that pass
 * WHERE and keys each row by its group fields' bytes, so rows with equal keys share one Group and
 * its accumulators. Groups that pass HAVING are sorted by their first row's sort key when ordered,
 * then written through a TableWriter with OFFSET and LIMIT. The parse order matters: HAVING and
 * ORDER BY look up the answer columns that parse_select_list builds.
 */
#include "sql/select_group.h"

#include <algorithm>
#include <unordered_map>

#include "sql/cell_text.h"
#include "sql/limits.h"
#include "sql/select_aggregate.h"
#include "sql/select_output.h"
#include "sql/select_sort.h"
#include "sql/statement_text.h"

namespace vok::sql {

namespace {

// One column of the answer: a group column or an aggregate.
struct GroupColumn {
    std::string name;
    // parse_select_list sets exactly one of these two indexes for each column.
    std::optional<size_t> group;      // index into the group columns
    std::optional<size_t> aggregate;  // index into the aggregates
};

struct HavingCondition {
    std::optional<size_t> group;      // a group column ...
    std::optional<size_t> aggregate;  // ... or an aggregate
    CompareOp op = CompareOp::Eq;
    // The quoted text without its quotes, or the number literal as written.
    std::string constant;
    bool constant_is_text = false;
};

// The accumulators follow the order of aggregates_, so aggregate index i is accumulators[i].
struct Group {
    std::string cells;     // the group columns' cell texts as a payload
    std::string sort_key;  // ORDER BY key of its first row
    std::vector<Accumulator> accumulators;
};

// Runs one statement and keeps references to the session, statement, table and parsed SELECT for
// its whole run.
class GroupQuery {
public:
    GroupQuery(SqlSession& session, const Statement& s, SelectTable& table, const SelectStatement& select)
        : session_(session), s_(s), table_(table), select_(select) {}

    void run();

private:
    // Returns false so that each parse step can end with `return refuse(...)` after logging the
    // reason and sending the message.
    bool refuse(std::string_view message, std::string_view reason) {
        log_error(session_, s_.text, reason);
        send_error(session_, "ERROR: " + std::string(message) + "\n");
        return false;
    }
    bool parse_group_list();
    bool parse_select_list();
    bool parse_having();
    std::optional<size_t> add_aggregate(const AggregateItem& item, bool* unknown_field);
    std::optional<size_t> group_column_named(std::string_view name) const;
    bool passes_having(const Group& group) const;
    bool add_row(const RowImage& row);

    SqlSession& session_;
    const Statement& s_;
    SelectTable& table_;
    const SelectStatement& select_;
    // Schema field indexes in GROUP BY order with no repeats; group column index i means
    // group_fields_[i].
    std::vector<size_t> group_fields_;
    std::vector<GroupColumn> columns_;
    std::vector<AggregateItem> aggregates_;
    // Parallel to aggregates_; null for COUNT(*).
    std::vector<const FieldDef*> aggregate_fields_;
    std::vector<HavingCondition> having_;
    // A group column index, not a schema index.
    std::optional<size_t> order_group_;

    std::vector<Group> groups_;
    // Maps a row's group key to the group's position in groups_.
    std::unordered_map<std::string, uint32_t> index_;
    // key_ and scratch_ are reused from row to row.
    std::string key_;
    std::string scratch_;
    // Non-empty once add_row has refused a row; run reports it after the scan.
    std::string failure_;  // a limit the rows passed
};

// Refuses a missing list, a list of only empty items, too many items, names that are not plain and
// unknown fields; a repeated field is kept once, so "a, b, a" gives the two group columns a and b.
bool GroupQuery::parse_group_list() {
    std::string_view text = select_.group_text;
    if (text.empty()) return refuse("GROUP BY requires column list", "SELECT GROUP BY missing list");
    std::vector<std::string_view> items = split_select_items(text);
    bool all_empty = std::all_of(items.begin(), items.end(), [](std::string_view i) { return i.empty(); });
    if (all_empty) return refuse("GROUP BY requires at least one column", "SELECT GROUP BY missing list");
    // The count is checked before repeats are dropped, so repeats count toward kMaxSelectItems.
    if (items.size() > kMaxSelectItems) return refuse("invalid GROUP BY list", "SELECT invalid GROUP BY");
    for (std::string_view item : items) {
        std::string_view name = strip_backticks(item);
        if (!is_plain_name(name)) return refuse("invalid GROUP BY list", "SELECT invalid GROUP BY");
        std::optional<size_t> field = table_.schema.find_field(name);
        if (!field) return refuse("GROUP BY field not found: " + std::string(name), "SELECT GROUP BY field not found");
        if (std::find(group_fields_.begin(), group_fields_.end(), *field) == group_fields_.end())
            group_fields_.push_back(*field);
    }
    return true;
}

// Exact name comparison against the schema names of the group fields; the result is a position in
// group_fields_.
std::optional<size_t> GroupQuery::group_column_named(std::string_view name) const {
    for (size_t i = 0; i < group_fields_.size(); ++i)
        if (table_.schema.fields[group_fields_[i]].name == name) return i;
    return std::nullopt;
}

// Adds an aggregate (or finds the same one already there); nothing when
// its field is not a field (`unknown_field` set) or there are too many.
std::optional<size_t> GroupQuery::add_aggregate(const AggregateItem& item, bool* unknown_field) {
    *unknown_field = false;
    const FieldDef* field = nullptr;
    if (!item.star) {
        std::optional<size_t> at = table_.schema.find_field(item.field_name);
        if (!at) {
            *unknown_field = true;
            return std::nullopt;
        }
        field = &table_.schema.fields[*at];
    }
    // An identical function, DISTINCT flag, star, field name as written and alias reuse one
    // accumulator, so COUNT(x) in both the list and HAVING is counted once. An aliased list
    // aggregate differs from its unaliased HAVING form and gets a separate accumulator.
    for (size_t i = 0; i < aggregates_.size(); ++i) {
        const AggregateItem& a = aggregates_[i];
        if (a.function == item.function && a.distinct == item.distinct && a.star == item.star &&
            a.field_name == item.field_name && a.alias == item.alias)
            return i;
    }
    // Checked only when a new aggregate would be added; nullopt with unknown_field false is what
    // callers report as too many.
    if (aggregates_.size() >= kMaxSelectItems) return std::nullopt;
    aggregates_.push_back(item);
    aggregate_fields_.push_back(field);
    return aggregates_.size() - 1;
}

// Each item is either an aggregate call or a field name with an optional "AS alias"; a field must
// be one of the group columns.
bool GroupQuery::parse_select_list() {
    std::vector<std::string_view> items = split_select_items(select_.list);
    for (std::string_view item : items) {
        if (item.empty()) return refuse("invalid select list", "SELECT invalid select list");
        GroupColumn column;
        if (is_aggregate_call(item)) {
            std::optional<AggregateItem> parsed = parse_aggregate_item(item);
            if (!parsed)
                return refuse("invalid select column: " + std::string(item), "SELECT invalid select column");
            bool unknown = false;
            column.aggregate = add_aggregate(*parsed, &unknown);
            if (unknown)
                return refuse("aggregate field not found: " + parsed->field_name, "SELECT aggregate field not found");
            if (!column.aggregate) return refuse("too many aggregate expressions", "SELECT too many aggregates");
            column.name = parsed->label();
        } else {
            std::vector<std::string_view> words = split_words(item);
            std::string_view name = words[0];
            std::string_view alias;
            // Only "name" or "name AS alias" is accepted; any other word count is refused.
            if (words.size() == 3 && equals_ignoring_case(words[1], "as")) alias = words[2];
            else if (words.size() != 1)
                return refuse("invalid select column: " + std::string(item), "SELECT invalid select column");
            name = strip_backticks(name);
            if (!is_plain_name(name))
                return refuse("invalid select column: " + std::string(item), "SELECT invalid select column");
            // Existence is checked before group membership, so an unknown field gets its own
            // message.
            if (!table_.schema.find_field(name))
                return refuse("field not found: " + std::string(name), "SELECT field not found");
            column.group = group_column_named(name);
            if (!column.group)
                return refuse("select column not in GROUP BY: " + std::string(name),
                              "SELECT column not in GROUP BY");
            column.name = alias.empty() ? std::string(name) : std::string(strip_backticks(alias));
        }
        // The cut name is also what HAVING and ORDER BY compare aliases against.
        column.name = std::string(cut_at_character(column.name, kGroupColumnNameBytes));
        columns_.push_back(std::move(column));
    }
    return true;
}

// Splits at " and " outside quotes and parentheses.
std::vector<std::string_view> split_conditions(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t at = find_outside_quotes(text, " and "); at != std::string_view::npos;
         at = find_outside_quotes(text, " and ", start)) {
        parts.push_back(trim_blanks(text.substr(start, at - start)));
        start = at + 5;
    }
    parts.push_back(trim_blanks(text.substr(start)));
    return parts;
}

// The first comparison operator outside quotes and parentheses.
bool split_comparison(std::string_view condition, std::string_view& left, CompareOp& op, std::string_view& right) {
    struct Operator {
        std::string_view text;
        CompareOp op;
    };
    static constexpr Operator kOperators[] = {{">=", CompareOp::Ge}, {"<=", CompareOp::Le}, {"<>", CompareOp::Ne},
                                              {"!=", CompareOp::Ne}, {"==", CompareOp::Eq}, {"=", CompareOp::Eq},
                                              {">", CompareOp::Gt},  {"<", CompareOp::Lt}};
    // npos is larger than any position, so an operator that is absent never replaces the best one.
    size_t best = std::string_view::npos;
    const Operator* found = nullptr;
    for (const Operator& o : kOperators) {
        size_t at = find_outside_quotes(condition, o.text);
        if (at < best) {
            best = at;
            found = &o;
        }
    }
    if (!found) return false;
    left = trim_blanks(condition.substr(0, best));
    right = trim_blanks(condition.substr(best + found->text.size()));
    op = found->op;
    return true;
}

// Accepts an optional sign, then digits with at most one dot, and needs at least one digit: "-.5"
// passes, while ".", "" and "1.2.3" fail.
bool is_number_literal(std::string_view text) {
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
    bool digits = false, dot = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') digits = true;
        else if (c == '.' && !dot) dot = true;
        else return false;
    }
    return digits;
}

// Conditions are joined by " and ", and OR is refused. Each condition is "left op constant", where
// the constant is quoted text or a number. The left side is an aggregate without alias, a group
// field name or the name of an answer column.
bool GroupQuery::parse_having() {
    if (!select_.has_having) return true;
    std::string_view text = select_.having_text;
    if (text.empty()) return refuse("invalid HAVING clause", "SELECT invalid HAVING");
    if (find_outside_quotes(text, " or ") != std::string_view::npos)
        return refuse("HAVING does not support OR", "SELECT HAVING with OR");
    for (std::string_view condition : split_conditions(text)) {
        if (condition.empty()) return refuse("invalid HAVING clause", "SELECT invalid HAVING");
        HavingCondition h;
        std::string_view left, right;
        if (!split_comparison(condition, left, h.op, right))
            return refuse("HAVING condition needs a comparison: " + std::string(condition),
                          "SELECT invalid HAVING");
        // Needs the same quote at both ends and at least two bytes, so '' gives an empty text
        // constant.
        if (right.size() >= 2 && (right.front() == '\'' || right.front() == '"') && right.back() == right.front()) {
            h.constant = right.substr(1, right.size() - 2);
            h.constant_is_text = true;
        } else if (is_number_literal(right)) {
            h.constant = right;
        } else {
            return refuse("HAVING right side is not a constant: " + std::string(right), "SELECT invalid HAVING");
        }
        if (left.empty()) return refuse("invalid HAVING clause", "SELECT invalid HAVING");
        if (is_aggregate_call(left)) {
            std::optional<AggregateItem> item = parse_aggregate_item(left);
            // Aliases are refused on HAVING aggregates.
            if (!item || !item->alias.empty()) return refuse("invalid HAVING clause", "SELECT invalid HAVING");
            bool unknown = false;
            h.aggregate = add_aggregate(*item, &unknown);
            if (unknown)
                return refuse("HAVING aggregate field not found: " + item->field_name,
                              "SELECT HAVING aggregate field not found");
            if (!h.aggregate) return refuse("too many aggregate expressions", "SELECT too many aggregates");
        } else {
            std::string_view name = strip_backticks(left);
            if (!is_plain_name(name)) return refuse("invalid HAVING clause", "SELECT invalid HAVING");
            // The group field name is tried first; failing that, the first answer column whose cut
            // name matches is used. That column may be an aliased aggregate, as in "COUNT(*) AS n
            // ... HAVING n > 2".
            h.group = group_column_named(name);
            // An alias of a column of the answer names that column.
            for (const GroupColumn& column : columns_) {
                if (h.group || column.name != name) continue;
                h.group = column.group;
                h.aggregate = column.aggregate;
            }
            if (!h.group && !h.aggregate)
                return refuse("HAVING column not in GROUP BY: " + std::string(name),
                              "SELECT HAVING column not in GROUP BY");
        }
        having_.push_back(std::move(h));
    }
    return true;
}

// Turns a three-way result into the truth of the operator; the final return is reached only for a
// value outside the enum.
bool compare(int c, CompareOp op) {
    switch (op) {
        case CompareOp::Eq: return c == 0;
        case CompareOp::Gt: return c > 0;
        case CompareOp::Lt: return c < 0;
        case CompareOp::Ge: return c >= 0;
        case CompareOp::Le: return c <= 0;
        case CompareOp::Ne: return c != 0;
    }
    return false;
}

int three_way(double a, double b) { return a < b ? -1 : a > b ? 1 : 0; }

int three_way(std::string_view a, std::string_view b) { return a < b ? -1 : a > b ? 1 : 0; }

// Every condition must hold. A NULL aggregate (MAX or MIN with no rows) fails any comparison. A
// numeric aggregate compares with text_as_number of the constant, so a quoted '5' compares as 5,
// and a text aggregate compares bytewise. For example, a value of 9.5 with "< 10" gives three_way
// -1, and Lt holds.
bool GroupQuery::passes_having(const Group& group) const {
    std::vector<std::string_view> cells;
    for (const HavingCondition& h : having_) {
        int c = 0;
        if (h.aggregate) {
            const Accumulator& a = group.accumulators[*h.aggregate];
            if (a.is_null()) return false;
            if (a.is_numeric()) c = three_way(a.number(), text_as_number(h.constant));
            else c = three_way(a.text(), h.constant);
        } else {
            // The payload is decoded again for each group-column condition; a group whose payload
            // does not decode fails HAVING.
            if (!decode_payload(group.cells, cells) || *h.group >= cells.size()) return false;
            const FieldDef& field = table_.schema.fields[group_fields_[*h.group]];
            // Text fields compare their cell bytes; all other fields compare the numbers their
            // cell texts stand for.
            if (is_text_type(field.type)) c = three_way(cells[*h.group], h.constant);
            else c = three_way(text_as_number(cells[*h.group]), text_as_number(h.constant));
        }
        if (!compare(c, h.op)) return false;
    }
    return true;
}

// Builds the row's group key, finds or creates its group, and feeds the row to that group's
// accumulators. It returns false only after setting failure_.
bool GroupQuery::add_row(const RowImage& row) {
    key_.clear();
    for (size_t f : group_fields_) {
        const FieldDef& field = table_.schema.fields[f];
        if (is_text_type(field.type)) {
            key_.append(get_text(row, field));
            // The NUL ends each text, so "ab","c" and "a","bc" give different keys.
            key_.push_back('\0');
        } else {
            // Non-text fields add at most 8 raw row bytes from their offset, not their displayed
            // text.
            key_.append(row.bytes().substr(field.offset, std::min<size_t>(field.size, 8)));
        }
    }
    // The length is checked before lookup, so a row with an overlong key never creates a group.
    if (key_.size() > kMaxGroupKeyBytes) {
        failure_ = "GROUP BY key too long (limit " + std::to_string(kMaxGroupKeyBytes) + " bytes)";
        return false;
    }
    auto found = index_.find(key_);
    if (found == index_.end()) {
        // The group limit applies only to new keys; rows of existing groups are still counted.
        if (groups_.size() >= kMaxGroups) {
            failure_ = "too many groups (limit " + std::to_string(kMaxGroups) + ")";
            return false;
        }
        // A group's cells and sort key both come from its first row.
        Group group;
        for (size_t f : group_fields_) {
            scratch_.clear();
            append_cell_text(table_.schema.fields[f], row, scratch_);
            append_payload_cell(group.cells, scratch_);
        }
        if (order_group_) {
            SortColumn column{group_fields_[*order_group_], select_.order_desc};
            // Only the ORDER BY group column and its direction go into the key.
            append_sort_key(group.sort_key, table_.schema, std::span<const SortColumn>(&column, 1), true, row,
                            groups_.size());
        }
        for (size_t i = 0; i < aggregates_.size(); ++i) group.accumulators.emplace_back(aggregates_[i], aggregate_fields_[i]);
        // The index is stored before push_back, so it equals the new group's position.
        found = index_.emplace(key_, static_cast<uint32_t>(groups_.size())).first;
        groups_.push_back(std::move(group));
    }
    // Every row, including the one that created the group, is added here.
    for (Accumulator& a : groups_[found->second].accumulators) a.add(row, scratch_);
    return true;
}

void GroupQuery::run() {
    // Any parse failure has already been reported by refuse.
    if (!parse_group_list() || !parse_select_list() || !parse_having()) return;
    if (select_.has_order) {
        std::string_view name = select_.order_column;
        // ORDER BY names a group field, or else the alias of a group column; aggregate columns are
        // refused.
        order_group_ = group_column_named(name);
        for (const GroupColumn& column : columns_)
            if (!order_group_ && column.group && column.name == name) order_group_ = column.group;
        if (!order_group_) {
            log_error(session_, s_.text, "SELECT ORDER BY not a group column");
            send_error(session_, "ERROR: ORDER BY with GROUP BY only supports group columns\n");
            return;
        }
    }
    // The WHERE filter and reader are set up only after all parsing succeeds.
    if (!prepare_where(session_, s_, table_) || !open_reader(session_, s_, table_)) return;

    // The scan reads the WHERE fields, the group fields and the aggregated fields; a field at
    // index 64 or above gets no bit.
    FieldMask mask = where_mask(table_);
    for (size_t f : group_fields_)
        if (f < 64) mask |= FieldMask{1} << f;
    for (const FieldDef* field : aggregate_fields_)
        if (field) {
            // The schema index is recovered from the pointer's position in schema.fields.
            size_t f = static_cast<size_t>(field - table_.schema.fields.data());
            if (f < 64) mask |= FieldMask{1} << f;
        }
    AccessPlan plan = choose_access(table_, std::nullopt, false);
    // The plan is recorded as "group-sort" when the groups are ordered.
    record_select_plan(plan.name(), order_group_ ? "group-sort" : "");
    Status visited = visit_rows(table_, plan, mask, [&](const RowImage& row, uint64_t) { return add_row(row); });
    (void)visited;  // no order-index scan here
    // failure_ is checked here, not the visit status.
    if (!failure_.empty()) {
        log_error(session_, s_.text, "SELECT GROUP BY limit");
        send_error(session_, "ERROR: " + failure_ + "\n");
        return;
    }

    // Groups that pass HAVING, in first-seen order unless ORDER BY sorts them.
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < groups_.size(); ++i)
        if (passes_having(groups_[i])) order.push_back(i);
    if (order_group_)
        std::sort(order.begin(), order.end(),
                  [&](uint32_t a, uint32_t b) { return groups_[a].sort_key < groups_[b].sort_key; });

    // Group columns take the width and kind of their field. COUNT uses the BigInt width, SUM and
    // AVG the Double width, and MAX and MIN their field's type. The kind comes from a fresh
    // Accumulator's kind().
    std::vector<TableColumn> columns;
    for (const GroupColumn& column : columns_) {
        TableColumn out;
        out.name = column.name;
        if (column.group) {
            const FieldDef& field = table_.schema.fields[group_fields_[*column.group]];
            out.width = column_width(field.type);
            out.kind = column_kind(field.type);
        } else {
            const AggregateItem& item = aggregates_[*column.aggregate];
            const FieldDef* field = aggregate_fields_[*column.aggregate];
            switch (item.function) {
                case AggregateFunction::Count: out.width = column_width(FieldType::BigInt); break;
                case AggregateFunction::Sum:
                case AggregateFunction::Avg: out.width = column_width(FieldType::Double); break;
                default: out.width = column_width(field ? field->type : FieldType::String); break;
            }
            out.kind = Accumulator(item, field).kind();
        }
        columns.push_back(std::move(out));
    }
    TableWriter writer(session_, std::move(columns));
    writer.header();
    std::vector<std::string_view> group_cells;
    std::vector<std::string> values(columns_.size());
    std::vector<std::string_view> cells(columns_.size());
    int64_t skipped = 0, sent = 0;
    // OFFSET and LIMIT count only groups that passed HAVING, and a negative limit means none; with
    // offset 1 and limit 2 over five groups, the second and third are sent.
    for (uint32_t i : order) {
        if (skipped < select_.offset) {
            ++skipped;
            continue;
        }
        if (select_.limit >= 0 && sent >= select_.limit) break;
        const Group& group = groups_[i];
        // A group that does not decode is skipped and not counted as sent.
        if (!decode_payload(group.cells, group_cells)) continue;
        for (size_t c = 0; c < columns_.size(); ++c) {
            if (columns_[c].group) {
                cells[c] = group_cells[*columns_[c].group];
            } else {
                // values keeps each aggregate's text alive while cells points at it for
                // writer.row.
                values[c] = group.accumulators[*columns_[c].aggregate].text();
                cells[c] = values[c];
            }
        }
        writer.row(cells);
        ++sent;
        // A failed write ends the answer without a footer.
        if (writer.failed()) return;
    }
    writer.footer();
}

}  // namespace

// Runs one GROUP BY query from parsing to output; every error is reported on the session.
void run_group_query(SqlSession& session, const Statement& s, SelectTable& table, const SelectStatement& select) {
    GroupQuery(session, s, table, select).run();
}

}  // namespace vok::sql
