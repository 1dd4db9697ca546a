// The SET clause of UPDATE.
#include "sql/set_clause.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sql/cell_text.h"
#include "sql/engine_log.h"
#include "sql/limits.h"
#include "sql/statement_text.h"

namespace vok::sql {

namespace {

// The most a value expression may give for a numeric field.
constexpr size_t kIntValueBytes = 16;
constexpr size_t kBigIntValueBytes = 32;
constexpr size_t kRealValueBytes = 64;

// Caps the text a value expression may give. Numbers get fixed sizes, and other fields get one
// byte less than their stored size, so a 32-byte text field takes at most 31 bytes and a zero-size
// field takes 0.
size_t max_value_bytes(const FieldDef& field) {
    switch (field.type) {
        case FieldType::Int: return kIntValueBytes;
        case FieldType::BigInt: return kBigIntValueBytes;
        case FieldType::Float:
        case FieldType::Double:
        case FieldType::Decimal: return kRealValueBytes;
        default: return field.size > 0 ? field.size - 1 : 0;
    }
}

// The fields of the row being changed, for "name + number"; remembers a
// name that is no field.
class RowFields : public FieldValueSource {
public:
    // Holds references only, so schema and row must outlive it; apply_set builds one per
    // assignment, and lookups then see the row as earlier assignments left it.
    RowFields(const TableSchema& schema, const RowImage& row) : schema_(schema), row_(row) {}
    // Each field the expression names is rendered with set_value_text. A name that is no field is
    // remembered, so apply_set can report it instead of the expression's own message.
    std::optional<std::string> field_text(std::string_view name) const override {
        std::optional<size_t> field = schema_.find_field(name);
        if (!field) {
            unknown_ = name;
            return std::nullopt;
        }
        return set_value_text(schema_.fields[*field], row_);
    }
    std::string_view unknown() const { return unknown_; }

private:
    const TableSchema& schema_;
    const RowImage& row_;
    // Mutable because field_text is const; it views the name it was passed rather than a copy, and
    // holds the last unknown name seen.
    mutable std::string_view unknown_;
};

// A whole text as a base-10 integer within [min, max].
std::optional<int64_t> whole_integer(const std::string& text, int64_t min, int64_t max) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // errno is reset so an ERANGE left by earlier code is not taken as overflow here.
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be used: "12" passes, while "12 " and "12a" fail, and " 12" passes
    // because strtoll skips leading blanks. For INT, "2147483648" fits a long long but is above
    // INT32_MAX, so it fails.
    if (end != text.c_str() + text.size() || errno == ERANGE || v < min || v > max) return std::nullopt;
    return static_cast<int64_t>(v);
}

// A whole text as a finite double within +-1e308.
std::optional<double> whole_real(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // Overflow gives infinity and fails isfinite. NaN, values beyond kDecimalValueLimit and
    // trailing text fail too.
    if (end != text.c_str() + text.size() || !std::isfinite(v) || std::fabs(v) > kDecimalValueLimit)
        return std::nullopt;
    return v;
}

std::string without_trailing_line_breaks(std::string_view message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
    return std::string(message);
}

}  // namespace

std::string set_value_text(const FieldDef& field, const RowImage& row) {
    // 64 bytes hold the longest "%.17g" double or "%lld" value.
    char buffer[64];
    switch (field.type) {
        case FieldType::Int: std::snprintf(buffer, sizeof buffer, "%d", get_int(row, field)); return buffer;
        case FieldType::Float:
            // Nine significant digits for a float and seventeen for a double read back as the same
            // value, so "n = n" leaves a number unchanged.
            std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(get_float(row, field)));
            return buffer;
        case FieldType::Double: std::snprintf(buffer, sizeof buffer, "%.17g", get_double(row, field)); return buffer;
        case FieldType::BigInt:
            std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(get_bigint(row, field)));
            return buffer;
        case FieldType::Decimal: return decimal_text(get_double(row, field), field.scale);
        default: return std::string(get_text(row, field));
    }
}

bool parse_set_clause(const TableSchema& schema, std::string_view text, SetClause& clause, std::string& error) {
    // Cleared first so assignments never carry over from an earlier call; after a failure it may
    // still hold the ones parsed before the error.
    clause.assignments.clear();
    std::vector<std::string_view> pieces;
    bool quoted = false;
    size_t start = 0;
    // Splits at commas outside single quotes: "a='x,y', b=2" gives "a='x,y'" and " b=2". Inside
    // quotes, a backslash or a doubled quote skips the next byte so that byte cannot end the
    // string.
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '\\') ++i;
            else if (c == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
            else if (c == '\'') quoted = false;
        } else if (c == '\'') {
            quoted = true;
        } else if (c == ',') {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (quoted) {
        error = "ERROR: unterminated string in SET clause\n";
        return false;
    }
    // Takes the piece after the last comma. A trailing comma leaves an empty piece, which is
    // skipped below, as are the empty pieces from ",,".
    pieces.push_back(text.substr(std::min(start, text.size())));
    for (std::string_view piece : pieces) {
        piece = trim_blanks(piece);
        if (piece.empty()) continue;
        // The first '=' splits name from value, so "a = b = c" hands "b = c" to the expression
        // parser.
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            error = "ERROR: invalid SET assignment\n";
            return false;
        }
        std::string_view name = trim_blanks(piece.substr(0, eq));
        // Backticks come off after trimming, so "`col` = 1" resolves to col, and the length limit
        // applies to the bare name.
        name = strip_backticks(name);
        if (name.empty() || name.size() > kMaxSetFieldNameBytes) {
            error = "ERROR: invalid field name in SET clause\n";
            return false;
        }
        std::optional<size_t> field = schema.find_field(name);
        if (!field) {
            error = "ERROR: field not found in SET clause: " + std::string(name) + "\n";
            return false;
        }
        SetAssignment assignment;
        assignment.field = *field;
        // The value views the caller's text, which must outlive the clause.
        assignment.value = trim_blanks(piece.substr(eq + 1));
        // Only a bare NULL, in any case, zeroes the field; "NULL + 1" or "'null'" goes to the
        // expression parser.
        assignment.null = equals_ignoring_case(assignment.value, "null");
        // A field named twice gets two assignments, applied in order, and the later one wins.
        clause.assignments.push_back(assignment);
    }
    // Reached for a clause made only of blanks and commas.
    if (clause.assignments.empty()) {
        error = "ERROR: empty SET clause\n";
        return false;
    }
    return true;
}

bool apply_set(const TableSchema& schema, const SetClause& clause, const LiteralRules& rules, RowImage& row,
               std::string& scratch, std::string& error) {
    for (const SetAssignment& a : clause.assignments) {
        const FieldDef& field = schema.fields[a.field];
        if (a.null) {
            // Every byte of the field is zeroed, whatever its type.
            std::span<char> bytes = row.writable(field.offset, field.size);
            std::memset(bytes.data(), 0, bytes.size());
            continue;
        }
        // Rendered for each assignment from the row as it now stands, so "n = n + 1, n = n * 2" on
        // 5 gives 12.
        std::string current = set_value_text(field, row);
        RowFields fields(schema, row);
        Status s = parse_sql_value_expr(a.value, max_value_bytes(field), ValueContext{rules, current, &fields},
                                        scratch);
        // An unknown field name takes precedence over the expression's own message, and a generic
        // line covers an empty message.
        if (!s.ok()) {
            if (!fields.unknown().empty())
                error = "ERROR: field not found in SET clause: " + std::string(fields.unknown()) + "\n";
            else if (s.message().empty())
                error = "ERROR: invalid value for field " + field.name + "\n";
            else
                error = "ERROR: field " + field.name + ": " + without_trailing_line_breaks(s.message()) + "\n";
            return false;
        }
        switch (field.type) {
            case FieldType::Int: {
                // The expression's text is checked against the field's type and range here, so
                // "3.5" or "5000000000" for an INT field fails.
                std::optional<int64_t> v = whole_integer(scratch, INT32_MIN, INT32_MAX);
                if (!v) {
                    error = "ERROR: invalid integer value for field " + field.name + "\n";
                    return false;
                }
                set_int(row, field, static_cast<int32_t>(*v));
                break;
            }
            case FieldType::BigInt: {
                std::optional<int64_t> v = whole_integer(scratch, INT64_MIN, INT64_MAX);
                if (!v) {
                    error = "ERROR: invalid bigint value for field " + field.name + "\n";
                    return false;
                }
                set_bigint(row, field, *v);
                break;
            }
            case FieldType::Float:
            case FieldType::Double:
            case FieldType::Decimal: {
                std::optional<double> v = whole_real(scratch);
                if (!v) {
                    error = "ERROR: invalid numeric value for field " + field.name + "\n";
                    return false;
                }
                // FLOAT narrows the double, losing digits beyond float precision.
                if (field.type == FieldType::Float) set_float(row, field, static_cast<float>(*v));
                else if (field.type == FieldType::Double) set_double(row, field, *v);
                else set_decimal(row, field, *v);
                break;
            }
            // Other types take scratch as text, whose length max_value_bytes already capped.
            default: set_text(row, field, scratch); break;
        }
    }
    return true;
}

}  // namespace vok::sql
