// Testing rows against a bound WHERE clause, and the value conversions the
// tests use.
//
// eval_where runs once per row of a scan, so nothing here allocates for
// comparisons, IN lists, IS NULL or LIKE on texts; numbers that LIKE or a
// field-to-field comparison needs as text are formatted into a buffer
// each thread keeps.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "sql/cell_text.h"
#include "sql/statement_text.h"
#include "sql/where_tree.h"

namespace vok::sql {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_numeric_type(FieldType type) {
    return type == FieldType::Int || type == FieldType::Float || type == FieldType::Double ||
           type == FieldType::BigInt || type == FieldType::Decimal;
}

// Reads text as sscanf would with a format of %d conversions ('d'),
// blanks (any run of blanks, none included) and literal bytes: the numbers
// read before the first mismatch, the rest 0. Numbers are held to the
// 32-bit range.
template <size_t N>
std::array<int64_t, N> scan_numbers(std::string_view text, std::string_view format) {
    std::array<int64_t, N> numbers{};
    size_t count = 0;
    size_t i = 0;
    for (char f : format) {
        if (f == 'd') {
            while (i < text.size() && is_blank(text[i])) ++i;
            bool negative = false;
            if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
            if (i >= text.size() || !is_digit(text[i]) || count == N) break;
            int64_t value = 0;
            for (; i < text.size() && is_digit(text[i]); ++i)
                value = std::min<int64_t>(value * 10 + (text[i] - '0'), std::numeric_limits<int32_t>::max());
            numbers[count++] = negative ? -value : value;
        } else if (f == ' ') {
            while (i < text.size() && is_blank(text[i])) ++i;
        } else if (i < text.size() && text[i] == f) {
            ++i;
        } else {
            break;
        }
    }
    return numbers;
}

// The sum of parts times their scales, wrapping instead of overflowing on
// texts with absurd numbers.
int64_t scaled_sum(std::initializer_list<std::pair<int64_t, uint64_t>> parts) {
    uint64_t sum = 0;
    for (auto [value, scale] : parts) sum += static_cast<uint64_t>(value) * scale;
    return static_cast<int64_t>(sum);
}

// --- Row values ---

double numeric_value(const FieldDef& field, const RowImage& row) {
    switch (field.type) {
        case FieldType::Int: return get_int(row, field);
        case FieldType::Float: return get_float(row, field);
        case FieldType::Double:
        case FieldType::Decimal: return get_double(row, field);
        case FieldType::BigInt: return static_cast<double>(get_bigint(row, field));
        default: return read_number(get_text(row, field));
    }
}

// The field's value as results show it. Texts are read in place; numbers
// are formatted into `scratch`, which keeps its buffer from row to row.
std::string_view shown_text(const FieldDef& field, const RowImage& row, std::string& scratch) {
    if (is_text_type(field.type)) return get_text(row, field);
    scratch.clear();
    append_cell_text(field, row, scratch);
    return scratch;
}

std::string& scratch_text(int which) {
    thread_local std::array<std::string, 2> buffers;
    return buffers[which];
}

bool is_zero(const FieldDef& field, const RowImage& row) {
    switch (field.type) {
        case FieldType::Int: return get_int(row, field) == 0;
        case FieldType::Float: return get_float(row, field) == 0.0f;
        case FieldType::Double:
        case FieldType::Decimal: return get_double(row, field) == 0.0;
        case FieldType::BigInt: return get_bigint(row, field) == 0;
        default: return get_text(row, field).empty();
    }
}

const FieldDef* bound_field(const TableSchema& schema, size_t index) {
    return index < schema.fields.size() ? &schema.fields[index] : nullptr;
}

// Field against literal, by the field's type.
bool compare_with_literal(const FieldDef& field, const RowImage& row, CompareOp op, const WhereLiteral& literal) {
    switch (field.type) {
        case FieldType::Int: return compare_values<int32_t>(get_int(row, field), literal.as_int, op);
        case FieldType::BigInt: return compare_values<int64_t>(get_bigint(row, field), literal.as_bigint, op);
        case FieldType::Float:
        case FieldType::Double:
        case FieldType::Decimal: return compare_values(numeric_value(field, row), literal.as_double, op);
        case FieldType::Date:
        case FieldType::Time:
        case FieldType::DateTime:
            return compare_values(date_key(field.type, get_text(row, field)), literal.date_key, op);
        default: return compare_order(get_text(row, field).compare(literal.text), op);
    }
}

bool compare_fields(const FieldDef& a, const FieldDef& b, const RowImage& row, CompareOp op) {
    if (is_numeric_type(a.type) && is_numeric_type(b.type))
        return compare_values(numeric_value(a, row), numeric_value(b, row), op);
    if (a.type == b.type && (a.type == FieldType::Time || a.type == FieldType::DateTime))
        return compare_values(date_key(a.type, get_text(row, a)), date_key(b.type, get_text(row, b)), op);
    std::string_view left = shown_text(a, row, scratch_text(0));
    std::string_view right = shown_text(b, row, scratch_text(1));
    return compare_order(left.compare(right), op);
}

bool contains_ignoring_case(std::string_view text, std::string_view word) {
    auto same = [](char x, char y) { return fold_ascii(x) == fold_ascii(y); };
    return std::search(text.begin(), text.end(), word.begin(), word.end(), same) != text.end();
}

// Every blank-separated keyword occurs in the text.
bool matches_keywords(std::string_view text, std::string_view keywords) {
    size_t i = 0;
    while (i < keywords.size()) {
        while (i < keywords.size() && is_blank(keywords[i])) ++i;
        size_t end = i;
        while (end < keywords.size() && !is_blank(keywords[end])) ++end;
        if (end > i && !contains_ignoring_case(text, keywords.substr(i, end - i))) return false;
        i = end;
    }
    return true;
}

class TreeEvaluator {
public:
    TreeEvaluator(const TableSchema& schema, const RowImage& row, const WhereTree& tree)
        : schema_(schema), row_(row), tree_(tree) {}

    bool condition(uint16_t index) const;

private:
    std::optional<double> number(uint16_t index) const;

    const TableSchema& schema_;
    const RowImage& row_;
    const WhereTree& tree_;
};

bool TreeEvaluator::condition(uint16_t index) const {
    const WhereNode& node = tree_.nodes[index];
    const FieldDef* field = bound_field(schema_, node.field.index);
    switch (node.kind) {
        case WhereKind::And: return condition(node.left) && condition(node.right);
        case WhereKind::Or: return condition(node.left) || condition(node.right);
        case WhereKind::Not: return !condition(node.left);
        case WhereKind::Constant: return node.value != node.negated;
        case WhereKind::Compare: return field && compare_with_literal(*field, row_, node.op, node.literal);
        case WhereKind::Like: {
            if (!field) return false;
            std::string_view text = shown_text(*field, row_, scratch_text(0));
            return like_match(text, node.literal.text, node.escape) != node.negated;
        }
        case WhereKind::Match:
            return field && matches_keywords(shown_text(*field, row_, scratch_text(0)), node.literal.text);
        case WhereKind::IsNull: return field && is_zero(*field, row_) != node.negated;
        case WhereKind::In: {
            // A list still naming a subquery has no values to match.
            if (!field || node.values.empty()) return false;
            bool found = std::any_of(node.values.begin(), node.values.end(), [&](const WhereLiteral& value) {
                return compare_with_literal(*field, row_, CompareOp::Eq, value);
            });
            return found != node.negated;
        }
        case WhereKind::FieldCompare: {
            const FieldDef* other = bound_field(schema_, node.other.index);
            return field && other && compare_fields(*field, *other, row_, node.op);
        }
        case WhereKind::NumericCompare: {
            std::optional<double> left = number(node.left);
            std::optional<double> right = number(node.right);
            return left && right && compare_values(*left, *right, node.op);
        }
        case WhereKind::Function: {
            // A call's value is true unless it is 0; CAST is the only
            // call with a value, every other one fails.
            std::optional<double> value = number(node.left);
            return value && *value != 0;
        }
        // A text comparison has a function call on one side, and calls
        // fail: no function-evaluation hook is installed.
        case WhereKind::TextCompare: return false;
        // Subqueries are resolved to constants before rows are tested.
        case WhereKind::Exists:
        case WhereKind::SubqueryCompare: return false;
    }
    return false;
}

// The value of an arithmetic expression; nothing when it fails (a missing
// field, a division by zero, a function call).
std::optional<double> TreeEvaluator::number(uint16_t index) const {
    const WhereExpr& expr = tree_.exprs[index];
    switch (expr.kind) {
        case ExprKind::Number:
        case ExprKind::Text: return expr.number;
        case ExprKind::Field: {
            const FieldDef* field = bound_field(schema_, expr.field.index);
            if (!field) return std::nullopt;
            return numeric_value(*field, row_);
        }
        case ExprKind::Cast: {
            std::optional<double> value = number(expr.left);
            if (value && expr.truncate) return std::trunc(*value);
            return value;
        }
        case ExprKind::Function: return std::nullopt;
        default: break;
    }
    std::optional<double> left = number(expr.left);
    std::optional<double> right = number(expr.right);
    if (!left || !right) return std::nullopt;
    switch (expr.kind) {
        case ExprKind::Add: return *left + *right;
        case ExprKind::Subtract: return *left - *right;
        case ExprKind::Multiply: return *left * *right;
        default: break;
    }
    if (*right == 0) return std::nullopt;
    return *left / *right;
}

}  // namespace

// --- Conversions ---

int64_t read_integer(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && is_blank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulate towards the sign so that the most negative value fits.
    int64_t value = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        int digit = text[i] - '0';
        if (negative) {
            if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::numeric_limits<int64_t>::min();
            value = value * 10 - digit;
        } else {
            if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::numeric_limits<int64_t>::max();
            value = value * 10 + digit;
        }
    }
    return value;
}

double read_number(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && is_blank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const char* first = text.data() + i;
    const char* last = text.data() + text.size();
    if (first == last || *first == '+' || *first == '-') return 0;
    double value = 0;
    auto [end, error] = std::from_chars(first, last, value);
    if (error == std::errc::result_out_of_range) {
        // from_chars leaves the value alone; strtod gives infinity or 0.
        value = std::strtod(std::string(first, end).c_str(), nullptr);
    } else if (error != std::errc()) {
        return 0;
    }
    return negative ? -value : value;
}

int32_t literal_as_int(const WhereLiteral& literal) {
    int64_t value = literal.is_string ? read_integer(literal.text) : literal.integer;
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int64_t literal_as_bigint(const WhereLiteral& literal) {
    return literal.is_string ? read_integer(literal.text) : literal.integer;
}

double literal_as_double(const WhereLiteral& literal) { return read_number(literal.text); }

void prepare_literal(WhereLiteral& literal) {
    literal.as_int = literal_as_int(literal);
    literal.as_bigint = literal_as_bigint(literal);
    literal.as_double = literal_as_double(literal);
}

// Texts in the exact forms (2024-01-31, 23:59:00, both with a blank
// between) read the same way, so one reader serves both.
int64_t date_key(FieldType type, std::string_view text) {
    switch (type) {
        case FieldType::Date: {
            auto [y, m, d] = scan_numbers<3>(text, "d-d-d");
            return scaled_sum({{y, 10000}, {m, 100}, {d, 1}});
        }
        case FieldType::Time: {
            auto [h, mi, s] = scan_numbers<3>(text, "d:d:d");
            return scaled_sum({{h, 10000}, {mi, 100}, {s, 1}});
        }
        case FieldType::DateTime: {
            auto [y, m, d, h, mi, s] = scan_numbers<6>(text, "d-d-d d:d:d");
            return scaled_sum({{y, 10000000000}, {m, 100000000}, {d, 1000000}, {h, 10000}, {mi, 100}, {s, 1}});
        }
        default: return 0;
    }
}

// "%" remembers where it stood; a mismatch later retries from one byte
// further after the last "%". That is enough: every other pattern item
// matches exactly one byte.
bool like_match(std::string_view text, std::string_view pattern, char escape) {
    size_t t = 0;
    size_t p = 0;
    size_t star = std::string_view::npos;
    size_t star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size()) {
            char c = pattern[p];
            if (escape != 0 && c == escape) {
                bool has_next = p + 1 < pattern.size();
                char literal = has_next ? pattern[p + 1] : escape;
                if (fold_ascii(literal) == fold_ascii(text[t])) {
                    p += has_next ? 2 : 1;
                    ++t;
                    continue;
                }
            } else if (c == '%') {
                star = ++p;
                star_text = t;
                continue;
            } else if (c == '_' || fold_ascii(c) == fold_ascii(text[t])) {
                ++p;
                ++t;
                continue;
            }
        }
        if (star == std::string_view::npos) return false;
        p = star;
        t = ++star_text;
    }
    while (p < pattern.size() && pattern[p] == '%' && escape != '%') ++p;
    return p == pattern.size();
}

// --- Evaluation ---

bool eval_where_tree(const TableSchema& schema, const RowImage& row, const WhereTree& tree) {
    if (tree.root == kNoIndex) return true;
    return TreeEvaluator(schema, row, tree).condition(tree.root);
}

bool eval_where_flat(const TableSchema& schema, const RowImage& row,
                     const std::vector<std::vector<FlatComparison>>& flat) {
    for (const std::vector<FlatComparison>& group : flat) {
        bool all = std::all_of(group.begin(), group.end(), [&](const FlatComparison& c) {
            const FieldDef* field = bound_field(schema, c.field);
            return field && compare_with_literal(*field, row, c.op, c.literal);
        });
        if (all) return true;
    }
    return false;
}

bool eval_where(const TableSchema& schema, const RowImage& row, const CompiledWhere& where) {
    if (!where.tree) return true;
    if (!where.flat.empty()) return eval_where_flat(schema, row, where.flat);
    return eval_where_tree(schema, row, *where.tree);
}

}  // namespace vok::sql
