// Default clause values.
#include "sql/default_values.h"

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "sql/limits.h"
#include "sql/stamps.h"

namespace vok::sql {

namespace {

// The longest value a BIGINT literal's expression may give.
constexpr size_t kBigIntTextBytes = 32;

// Only text is lower-cased, so prefix must already be lower case, as every caller passes it.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != prefix[i]) return false;
    }
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Strips one pair of matching quotes, single or double: 'x' becomes x, but a lone or mismatched
// quote is kept as it is.
std::string_view unquoted(std::string_view s) {
    if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front())
        return s.substr(1, s.size() - 2);
    return s;
}

// Copied so strtoll sees a terminating NUL. Leading blanks are skipped and reading stops at the
// first non-digit: "12abc" gives 12 and "abc" gives 0. Values past the int64 range clamp to its
// ends, as strtoll does.
int64_t integer_prefix(std::string_view text) {
    std::string s(text);
    long long v = std::strtoll(s.c_str(), nullptr, 10);
    return static_cast<int64_t>(v);
}

// Same prefix rule through strtod: "3.5kg" gives 3.5, and text with no number gives 0.
double decimal_prefix(std::string_view text) {
    std::string s(text);
    return std::strtod(s.c_str(), nullptr);
}

// Stores a literal's text in the field the way its type reads text.
Status store_literal(const FieldDef& field, std::string_view text, RowImage& row, const ValueExpression& value) {
    switch (field.type) {
        case FieldType::Int: {
            // Clamped into the int32 range before the cast, so "3000000000" stores 2147483647
            // rather than wrapping.
            int64_t v = integer_prefix(unquoted(text));
            if (v > INT32_MAX) v = INT32_MAX;
            if (v < INT32_MIN) v = INT32_MIN;
            set_int(row, field, static_cast<int32_t>(v));
            return Status::success();
        }
        case FieldType::Float: set_float(row, field, static_cast<float>(decimal_prefix(unquoted(text)))); return Status::success();
        case FieldType::Double: set_double(row, field, decimal_prefix(unquoted(text))); return Status::success();
        case FieldType::Decimal: set_decimal(row, field, decimal_prefix(unquoted(text))); return Status::success();
        // Unlike the other numeric types, BIGINT first goes through the value expression, limited
        // to 32 bytes, and the integer prefix is read from its result.
        case FieldType::BigInt: {
            Result<std::string> v = value(text, kBigIntTextBytes);
            if (!v.ok()) return v.status();
            set_bigint(row, field, integer_prefix(*v));
            return Status::success();
        }
        default: {
            // The value is cut to the field rather than refused.
            Result<std::string> v = value(text, kMaxDefaultClauseBytes);
            if (!v.ok()) return v.status();
            set_text(row, field, *v);
            return Status::success();
        }
    }
}

}  // namespace

// Snowflake is tested before "default " is stripped, and by prefix, so "auto_snowflake" followed
// by anything still counts, while a bare "snowflake()" is a literal. now() must be the whole
// remaining value: "DEFAULT NOW()" is Now, but "now()+1" is a literal. The literal views the
// caller's clause and is valid only as long as the clause is.
DefaultClause classify_default(std::string_view clause) {
    clause = trim(clause);
    if (starts_with_ignoring_case(clause, "auto_snowflake") || starts_with_ignoring_case(clause, "default snowflake()"))
        return DefaultClause{DefaultKind::Snowflake, {}};
    std::string_view value = clause;
    if (starts_with_ignoring_case(value, "default ")) value = trim(value.substr(8));
    if (value.size() == 5 && starts_with_ignoring_case(value, "now()")) return DefaultClause{DefaultKind::Now, {}};
    return DefaultClause{DefaultKind::Literal, value};
}

DefaultClock process_default_clock() {
    return DefaultClock{platform::unix_time, next_snowflake_id};
}

std::string local_time_text(FieldType type, int64_t unix_seconds) {
    platform::LocalTime t{};
    // If the system cannot convert the time, the fields of the Unix epoch are used instead of
    // failing.
    if (!platform::local_time(unix_seconds, t)) t = platform::LocalTime{1970, 1, 1, 0, 0, 0};
    char text[64];
    if (type == FieldType::Date)
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.year, t.month, t.day);
    else if (type == FieldType::Time)
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.hour, t.minute, t.second);
    else
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
    return text;
}

Status apply_default(const FieldDef& field, std::string_view clause, RowImage& row, const ValueExpression& value,
                     const DefaultClock& clock) {
    DefaultClause d = classify_default(clause);
    switch (d.kind) {
        case DefaultKind::Snowflake: {
            if (field.type != FieldType::BigInt) return Status::failure("snowflake default on a column that is not BIGINT");
            int64_t id = clock.snowflake_id();
            // The generator's sentinel becomes a failure, so the sentinel itself is never stored
            // as an id.
            if (id == kSnowflakeClockWentBack) return Status::failure("clock went backwards");
            set_bigint(row, field, id);
            return Status::success();
        }
        case DefaultKind::Now: {
            // The time text goes through the column's type like any literal. A DATE or TIME column
            // gets its own form, while an INT or BIGINT column keeps only the leading year digits.
            std::string now = local_time_text(field.type, clock.unix_seconds());
            // The time is plain text: texts take it as it is.
            ValueExpression as_is = [](std::string_view text, size_t) -> Result<std::string> { return std::string(text); };
            return store_literal(field, now, row, as_is);
        }
        case DefaultKind::Literal: return store_literal(field, d.literal, row, value);
    }
    return Status::failure("unknown default");
}

}  // namespace vok::sql
