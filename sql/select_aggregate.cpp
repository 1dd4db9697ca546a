// The aggregate answer: one boxed row of COUNT, SUM, AVG, MAX and MIN
// values over the rows passing the WHERE.
#include "sql/select_aggregate.h"

#include <charconv>
#include <cstdio>

#include "platform/file_io.h"
#include "sql/cell_text.h"
#include "sql/engine_log.h"
#include "sql/limits.h"
#include "sql/select_output.h"
#include "sql/statement_text.h"
#include "sql/table_files.h"
#include "sql/table_paths.h"

namespace vok::sql {

namespace {

// name is matched, ignoring case, at the start of a select item; label is how the function appears
// in a column header.
struct FunctionName {
    std::string_view name;  // lower case
    std::string_view label;
    AggregateFunction function;
};

constexpr FunctionName kFunctions[] = {
    {"count", "COUNT", AggregateFunction::Count}, {"sum", "SUM", AggregateFunction::Sum},
    {"avg", "AVG", AggregateFunction::Avg},       {"max", "MAX", AggregateFunction::Max},
    {"min", "MIN", AggregateFunction::Min},
};

// SUM and AVG show two decimals unless the field is a DECIMAL.
constexpr int kDefaultSumDecimals = 2;
// t.off entries counted at once.
constexpr size_t kCountChunkEntries = 4096;

// Matches when the item starts with a function name, ignoring case, followed by optional blanks
// and "(". "count (*)" sets *open to 6, while "counter(x)" and a bare "count" do not match. *open
// is written only on a match.
const FunctionName* function_of(std::string_view item, size_t* open) {
    for (const FunctionName& f : kFunctions) {
        if (item.size() <= f.name.size() || !starts_with_ignoring_case(item, f.name)) continue;
        size_t at = f.name.size();
        while (at < item.size() && is_blank(item[at])) ++at;
        if (at < item.size() && item[at] == '(') {
            *open = at;
            return &f;
        }
    }
    return nullptr;
}

std::string label_text(AggregateFunction function) {
    for (const FunctionName& f : kFunctions)
        if (f.function == function) return std::string(f.label);
    return {};
}

bool is_number_type(FieldType type) {
    return type == FieldType::Int || type == FieldType::BigInt || type == FieldType::Float ||
           type == FieldType::Double || type == FieldType::Decimal;
}

// Without a field, or for any type but DECIMAL, the result shows 2 decimals; a DECIMAL shows its
// own scale.
int sum_decimals(const FieldDef* field) {
    return field && field->type == FieldType::Decimal ? field->scale : kDefaultSumDecimals;
}

double numeric_value(const FieldDef& field, const RowImage& row) {
    switch (field.type) {
        case FieldType::Int: return get_int(row, field);
        case FieldType::BigInt: return static_cast<double>(get_bigint(row, field));
        case FieldType::Float: return get_float(row, field);
        case FieldType::Double:
        case FieldType::Decimal: return get_double(row, field);
        // Text fields go through text_as_number, so a text that does not start with a number adds
        // 0.
        default: return text_as_number(get_text(row, field));
    }
}

// Live entries of t.off: the row count without reading a row. Nothing
// when t.off cannot be read.
std::optional<uint64_t> count_live_entries(const SelectTable& table) {
    platform::File off = platform::File::open(table_file_path(table.database, table.table, kOffExt),
                                              platform::FileMode::Read);
    if (!off.is_open()) return std::nullopt;
    // In the fixed format, every entry not marked deleted is a row. In other formats, an entry
    // with offset 0 holds no row either.
    bool fixed = table.reader->format() == kFormatFixedV1;
    std::vector<char> entries(kCountChunkEntries * kOffEntryBytes);
    uint64_t live = 0;
    for (uint64_t offset = 0;;) {
        // t.off is read 4096 entries at a time. A read failure gives nothing, and
        // run_aggregate_query then counts by scanning rows.
        std::optional<size_t> n = off.read_at(offset, entries);
        if (!n) return std::nullopt;
        // Only whole entries are counted; a trailing partial entry is ignored.
        size_t whole = *n / kOffEntryBytes;
        for (size_t i = 0; i < whole; ++i) {
            OffEntry entry = decode_off_entry(std::string_view(entries.data() + i * kOffEntryBytes, kOffEntryBytes));
            if (!entry.deleted && (fixed || entry.offset != 0)) ++live;
        }
        // A read shorter than the buffer marks the end. A file that is an exact multiple of the
        // buffer ends with one more read that returns 0 bytes.
        if (*n < entries.size()) return live;
        offset += *n;
    }
}

// The index count of a WHERE that is one "=" on an indexed field whose
// whole value is its key; nothing when that does not apply.
std::optional<uint64_t> index_counted(const SelectTable& table) {
    const CompiledWhere& where = *table.where;
    // Only a WHERE made of exactly one group holding exactly one comparison qualifies.
    if (where.flat.size() != 1 || where.flat[0].size() != 1) return std::nullopt;
    const FlatComparison& c = where.flat[0][0];
    if (c.op != CompareOp::Eq || c.field >= table.schema.fields.size()) return std::nullopt;
    const FieldDef& field = table.schema.fields[c.field];
    // The field must fit in kIndexKeyBytes, so its key holds the whole value and equal keys mean
    // equal values.
    if (field.size > kIndexKeyBytes) return std::nullopt;
    // A scratch row with only the literal set in the field, so index_key_of can build the key from
    // it as from a stored row.
    RowImage probe(table.schema.row_size);
    switch (field.type) {
        case FieldType::Int: set_int(probe, field, literal_as_int(c.literal)); break;
        case FieldType::BigInt: set_bigint(probe, field, literal_as_bigint(c.literal)); break;
        case FieldType::String: set_text(probe, field, c.literal.text); break;
        // Only INT, BIGINT and STRING fields use the index count; any other type falls back to
        // scanning.
        default: return std::nullopt;
    }
    // A longer literal equals no stored text, but its cut key would.
    if (field.type == FieldType::String && c.literal.text.size() >= field.size) return uint64_t{0};
    if (!index_exists(table.database, table.table, field.name)) return std::nullopt;
    // Pending deltas are written first, so the count includes changes made earlier in the batch.
    // If writing fails, the caller scans instead.
    if (!flush_index_deltas().ok()) return std::nullopt;
    Result<uint64_t> counted = index_count(table.database, table.table, field.name, index_key_of(field, probe));
    if (!counted.ok()) return std::nullopt;
    return *counted;
}

void send_boxed(SqlSession& session, const std::vector<AggregateItem>& items, const std::vector<std::string>& values,
                const std::vector<ColumnKind>* kinds) {
    // The labels become the column headers of the one-row box. The text is always sent, but the
    // collector gets the row only when kinds are given.
    std::vector<std::string> labels;
    for (const AggregateItem& item : items) labels.push_back(item.label());
    if (kinds && session.collector) {
        ResultCollector& collector = *session.collector;
        // A row joins the rows of an aggregate answer with the same
        // columns; after any other result it starts its own, so that its
        // values are never read under another answer's column names.
        if (collector.columns != labels || collector.kinds != *kinds) collector.start(labels, *kinds);
        ResultCollector::Row row;
        row.cells = values;
        row.nulls.resize(values.size(), 0);
        bool any_null = false;
        for (size_t i = 0; i < values.size(); ++i)
            if (values[i] == "NULL") row.nulls[i] = 1, any_null = true;
        if (!any_null) row.nulls.clear();
        collector.rows.push_back(std::move(row));
    }
    send_text(session, boxed_table(labels, values));
}

}  // namespace

std::string AggregateItem::label() const {
    // An alias replaces the whole label; otherwise the label looks like COUNT(*) or SUM(DISTINCT
    // price).
    if (!alias.empty()) return alias;
    std::string out = label_text(function) + "(";
    if (distinct) out += "DISTINCT ";
    out += star ? "*" : field_name;
    out += ")";
    return out;
}

bool is_aggregate_call(std::string_view item) {
    size_t open = 0;
    return function_of(item, &open) != nullptr;
}

std::optional<AggregateItem> parse_aggregate_item(std::string_view item) {
    item = trim_blanks(item);
    size_t open = 0;
    const FunctionName* f = function_of(item, &open);
    if (!f) return std::nullopt;
    // The first ")" after "(" closes the call, and the text between them must be a single name or
    // "*".
    size_t close = item.find(')', open);
    if (close == std::string_view::npos) return std::nullopt;
    AggregateItem out;
    out.function = f->function;
    std::string_view inner = trim_blanks(item.substr(open + 1, close - open - 1));
    // DISTINCT needs a blank after it and more text, so "sum(distinct)" keeps "distinct" as the
    // field name. Example: "sum(DISTINCT price) AS total" gives SUM, distinct, field price and
    // alias total.
    if (inner.size() > 9 && starts_with_ignoring_case(inner, "distinct") && is_blank(inner[8])) {
        out.distinct = true;
        inner = trim_blanks(inner.substr(9));
    }
    if (inner == "*") {
        if (out.function != AggregateFunction::Count || out.distinct) return std::nullopt;
        out.star = true;
    } else {
        inner = strip_backticks(inner);
        if (inner.empty() || inner.size() > kMaxAggregateFieldBytes) return std::nullopt;
        for (char c : inner)
            if (!is_word_byte(c) && c != '$') return std::nullopt;
        out.field_name = inner;
    }
    std::string_view rest = trim_blanks(item.substr(close + 1));
    if (!rest.empty()) {
        std::vector<std::string_view> words = split_words(rest);
        // After the call, only "AS alias" may follow, as exactly two words, with AS in any case.
        if (words.size() != 2 || !equals_ignoring_case(words[0], "as")) return std::nullopt;
        std::string_view alias = words[1];
        // Matching backticks or quotes around the alias are removed. An alias made of just two
        // quotes becomes empty and is refused.
        if (alias.size() >= 2 && (alias.front() == '`' || alias.front() == '\'' || alias.front() == '"') &&
            alias.back() == alias.front())
            alias = alias.substr(1, alias.size() - 2);
        if (alias.empty()) return std::nullopt;
        out.alias = alias;
    }
    return out;
}

double text_as_number(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    // from_chars accepts no leading "+", so one is skipped first. Parsing stops at the first byte
    // that is not part of a number: "12abc" gives 12, while "abc" or an out-of-range value gives
    // 0.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() ? value : 0;
}

Accumulator::Accumulator(const AggregateItem& item, const FieldDef* field)
    : function_(item.function), distinct_(item.distinct && field), field_(field) {}

bool Accumulator::seen_before(const RowImage& row, std::string& scratch) {
    scratch.clear();
    // Rows count as the same for DISTINCT when append_cell_text writes the same text for them.
    // scratch is the caller's buffer, reused for every row.
    append_cell_text(*field_, row, scratch);
    if (distinct_texts_.find(scratch) != distinct_texts_.end()) return true;
    distinct_texts_.insert(scratch);
    return false;
}

void Accumulator::add(const RowImage& row, std::string& scratch) {
    // With DISTINCT, a repeated value changes nothing for COUNT, SUM, AVG, MAX and MIN alike.
    if (distinct_ && seen_before(row, scratch)) return;
    switch (function_) {
        case AggregateFunction::Count: ++count_; return;
        case AggregateFunction::Sum:
        case AggregateFunction::Avg:
            if (field_) sum_ += numeric_value(*field_, row);
            ++added_;
            return;
        case AggregateFunction::Max:
        case AggregateFunction::Min: break;
    }
    if (!field_) return;
    bool max = function_ == AggregateFunction::Max;
    switch (field_->type) {
        case FieldType::Int:
        case FieldType::BigInt: {
            // INT and BIGINT compare as int64_t, so BIGINT extremes keep every digit that a double
            // would round away.
            int64_t v = field_->type == FieldType::Int ? get_int(row, *field_) : get_bigint(row, *field_);
            if (!has_extreme_ || (max ? v > extreme_int_ : v < extreme_int_)) extreme_int_ = v;
            break;
        }
        case FieldType::Float:
        case FieldType::Double:
        case FieldType::Decimal: {
            double v = numeric_value(*field_, row);
            if (!has_extreme_ || (max ? v > extreme_double_ : v < extreme_double_)) extreme_double_ = v;
            break;
        }
        default: {
            std::string_view v = get_text(row, *field_);
            if (!has_extreme_ || (max ? v > std::string_view(extreme_text_) : v < std::string_view(extreme_text_)))
                extreme_text_.assign(v);
            break;
        }
    }
    // Set after the first value, so the comparisons above start from the first row rather than
    // from zero.
    has_extreme_ = true;
}

bool Accumulator::is_null() const {
    // Only MAX and MIN over no rows are null; COUNT, SUM and AVG show 0 in that case.
    return (function_ == AggregateFunction::Max || function_ == AggregateFunction::Min) && !has_extreme_;
}

bool Accumulator::is_numeric() const {
    if (function_ != AggregateFunction::Max && function_ != AggregateFunction::Min) return true;
    return field_ && is_number_type(field_->type);
}

double Accumulator::number() const {
    switch (function_) {
        case AggregateFunction::Count: return static_cast<double>(count_);
        case AggregateFunction::Sum: return sum_;
        case AggregateFunction::Avg: return added_ ? sum_ / static_cast<double>(added_) : 0;
        default: break;
    }
    if (!field_) return 0;
    if (field_->type == FieldType::Int || field_->type == FieldType::BigInt) return static_cast<double>(extreme_int_);
    if (is_number_type(field_->type)) return extreme_double_;
    return text_as_number(extreme_text_);
}

ColumnKind Accumulator::kind() const {
    switch (function_) {
        case AggregateFunction::Count: return ColumnKind::Integer;
        case AggregateFunction::Sum:
        case AggregateFunction::Avg: return ColumnKind::Real;
        default: return field_ ? column_kind(field_->type) : ColumnKind::Text;
    }
}

// DECIMAL results keep the field's scale, while FLOAT and DOUBLE extremes always show two
// decimals.
std::string Accumulator::text() const {
    char buffer[64];
    switch (function_) {
        case AggregateFunction::Count:
            std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(count_));
            return buffer;
        case AggregateFunction::Sum:
        case AggregateFunction::Avg: return decimal_text(number(), sum_decimals(field_));
        default: break;
    }
    if (!has_extreme_ || !field_) return "NULL";
    switch (field_->type) {
        case FieldType::Int:
        case FieldType::BigInt:
            std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(extreme_int_));
            return buffer;
        case FieldType::Float:
        case FieldType::Double: {
            // %f prints every integer digit, and the largest double has a few hundred of them, so
            // 512 bytes hold it. The string is then cut to the printed length, giving "3.14" for
            // 3.14159.
            std::string out(512, '\0');
            int n = std::snprintf(out.data(), out.size(), "%.2f", extreme_double_);
            out.resize(static_cast<size_t>(std::max(n, 0)));
            return out;
        }
        case FieldType::Decimal: return decimal_text(extreme_double_, field_->scale);
        default: return extreme_text_;
    }
}

void run_aggregate_query(SqlSession& session, const Statement&, SelectTable& table,
                         const std::vector<AggregateItem>& items) {
    // Without a reader no row is read: MAX and MIN show NULL and the rest show 0. With no kinds
    // passed, the collector receives nothing.
    if (!table.reader) {
        std::vector<std::string> values;
        for (const AggregateItem& item : items)
            values.push_back(item.function == AggregateFunction::Max || item.function == AggregateFunction::Min
                                 ? "NULL"
                                 : "0");
        record_select_plan("full-scan", "");
        return send_boxed(session, items, values, nullptr);
    }
    std::vector<const FieldDef*> fields;
    FieldMask mask = where_mask(table);
    for (const AggregateItem& item : items) {
        const FieldDef* field = nullptr;
        if (!item.star) {
            // The result of find_field is used without a check, so every non-star item must name a
            // field of the schema.
            size_t at = *table.schema.find_field(item.field_name);
            field = &table.schema.fields[at];
            // Each aggregated field among the first 64 adds its bit to the mask that where_mask
            // started.
            if (at < 64) mask |= FieldMask{1} << at;
        }
        fields.push_back(field);
    }
    std::vector<Accumulator> accumulators;
    for (size_t i = 0; i < items.size(); ++i) accumulators.emplace_back(items[i], fields[i]);
    std::vector<ColumnKind> kinds;
    for (const Accumulator& a : accumulators) kinds.push_back(a.kind());

    // The shortcuts apply only to a lone COUNT without DISTINCT. Without a WHERE the live t.off
    // entries are counted, and with one the index is tried. When neither gives a number, the rows
    // are scanned below.
    if (items.size() == 1 && items[0].function == AggregateFunction::Count && !items[0].distinct) {
        std::optional<uint64_t> counted;
        if (!table.where) {
            counted = count_live_entries(table);
            if (counted) record_select_plan("row-count", "");
        } else {
            counted = index_counted(table);
            if (counted) record_select_plan("index-count(" + table.schema.fields[table.where->flat[0][0].field].name + ")", "");
        }
        if (counted) {
            std::vector<std::string> values = {std::to_string(*counted)};
            return send_boxed(session, items, values, &kinds);
        }
    }

    AccessPlan plan = choose_access(table, std::nullopt, false);
    record_select_plan(plan.name(), "");
    std::string scratch;
    Status visited = visit_rows(table, plan, mask, [&](const RowImage& row, uint64_t) {
        for (Accumulator& a : accumulators) a.add(row, scratch);
        return true;
    });
    (void)visited;  // only an order-index scan can fail, and none is used here
    std::vector<std::string> values;
    for (const Accumulator& a : accumulators) values.push_back(a.text());
    send_boxed(session, items, values, &kinds);
}

}  // namespace vok::sql
