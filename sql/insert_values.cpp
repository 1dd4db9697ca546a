// VALUES rows into row images.
#include "sql/insert_values.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sql/byte_order.h"
#include "sql/engine_log.h"
#include "sql/stamps.h"
#include "sql/statement_text.h"

namespace vok::sql {

namespace {

// The lines answered to the client when a row or the statement is refused; fail() copies one of
// them into InsertFailure::line, and each ends in a newline.
constexpr std::string_view kInvalidInteger = "ERROR: invalid integer value\n";
constexpr std::string_view kInvalidFloat = "ERROR: invalid float value\n";
constexpr std::string_view kInvalidDouble = "ERROR: invalid double value\n";
constexpr std::string_view kInvalidBigint = "ERROR: invalid bigint value\n";
constexpr std::string_view kInvalidDecimal = "ERROR: invalid decimal value\n";
constexpr std::string_view kInvalidText = "ERROR: invalid text value\n";
constexpr std::string_view kTooManyValues = "ERROR: too many values\n";
constexpr std::string_view kMissingRequired = "ERROR: missing required values\n";
constexpr std::string_view kCountMismatch = "ERROR: field/value count mismatch\n";
constexpr std::string_view kDefaultFailed = "ERROR: apply default value failed\n";
constexpr std::string_view kSnowflakeFailed = "ERROR: generate snowflake id failed\n";

// Copies the answer line into the failure, because it may be a temporary built by format_text.
// Keeps the reason only as a view, so every reason passed here is a string literal. Returning
// false lets callers write "return fail(...)".
bool fail(InsertFailure& failure, std::string_view line, std::string_view reason) {
    failure.line.assign(line);
    failure.reason = reason;
    return false;
}

// The content of a value in matching single or double quotes, when it is
// at most `max_inside` bytes; the value itself otherwise.
std::string_view unquoted(std::string_view value, size_t max_inside) {
    // Strips the quotes only when the first and last bytes are the same quote character. Example:
    // "'42'" becomes "42", and "''" becomes empty. A lone "'" (size 1) is kept as it is. So is
    // content longer than max_inside, and the conversion then fails on the quote character.
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front() &&
        value.size() - 2 <= max_inside)
        return value.substr(1, value.size() - 2);
    return value;
}

// The text as a C string in `buffer`; false when it does not fit.
bool c_text(std::string_view text, std::array<char, kMaxNumberTextBytes + 1>& buffer) {
    // The strto* calls read a C string, so the text is copied and terminated here. Empty text and
    // text over kMaxNumberTextBytes are refused, so an empty value is an invalid number.
    if (text.empty() || text.size() > kMaxNumberTextBytes) return false;
    text.copy(buffer.data(), text.size());
    buffer[text.size()] = '\0';
    return true;
}

// Whole-text conversions in the way C reads numbers, refusing a text with
// anything left over and (for the integers and FLOAT) a range error.
std::optional<int64_t> whole_integer(std::string_view text, int64_t min, int64_t max) {
    std::array<char, kMaxNumberTextBytes + 1> buffer;
    if (!c_text(text, buffer)) return std::nullopt;
    char* end = nullptr;
    // errno is cleared first because strtoll sets it only on error; a stale ERANGE would otherwise
    // refuse a good value.
    errno = 0;
    long long v = std::strtoll(buffer.data(), &end, 10);
    // A value is refused when end falls short of the text's end. For "12abc", end stops after 2 of
    // 5 bytes. It is also refused when the value lies outside [min, max]. For INT, "3000000000"
    // fits a long long but exceeds INT32_MAX. For BIGINT, overflow shows up only as ERANGE.
    if (end != buffer.data() + text.size() || errno == ERANGE || v < min || v > max) return std::nullopt;
    return static_cast<int64_t>(v);
}

std::optional<float> whole_float(std::string_view text) {
    std::array<char, kMaxNumberTextBytes + 1> buffer;
    if (!c_text(text, buffer)) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    float v = std::strtof(buffer.data(), &end);
    // Text beyond float range, such as "1e39", makes strtof report ERANGE and is refused.
    if (end != buffer.data() + text.size() || errno == ERANGE) return std::nullopt;
    return v;
}

std::optional<double> whole_double(std::string_view text) {
    std::array<char, kMaxNumberTextBytes + 1> buffer;
    if (!c_text(text, buffer)) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(buffer.data(), &end);
    // Only leftover characters refuse the text here; errno is neither cleared nor checked, so
    // strtod's result is kept as it comes.
    if (end != buffer.data() + text.size()) return std::nullopt;
    return v;
}

// Skips the quoted text that begins at text[i]; the index of its closing
// quote, or npos.
size_t quoted_end(std::string_view text, size_t i, const LiteralRules& rules) {
    // Single-quoted text follows the statement's literal rules. Double-quoted text treats a
    // backslash as escaping the next byte. A backslash in the last position steps k past the end,
    // and the result is npos.
    if (text[i] == '\'') return literal_end(text, i, rules);
    for (size_t k = i + 1; k < text.size(); ++k) {
        if (text[k] == '\\') ++k;
        else if (text[k] == '"') return k;
    }
    return std::string_view::npos;
}

}  // namespace

size_t closing_parenthesis(std::string_view text, size_t open, const LiteralRules& rules) {
    // The "(" at text[open] raises depth to 1, so the match is the ")" that brings it back to 0.
    // Example: in "(a,(b),c)" the inner pair nets out and the last index is returned. Parentheses
    // inside quotes are skipped, and an unclosed quote ends the search with npos.
    int depth = 0;
    for (size_t i = open; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\'' || c == '"') {
            i = quoted_end(text, i, rules);
            if (i == std::string_view::npos) return i;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth == 0) return i;
        }
    }
    return std::string_view::npos;
}

void split_row_values(std::string_view inside, const LiteralRules& rules, RowValues& out) {
    out.count = 0;
    // Stores at most kMaxFields values but counts one more. With 65 values, 64 are kept and count
    // is 65, which convert refuses as too many or as a count mismatch.
    auto keep = [&](std::string_view piece) {
        if (out.count < kMaxFields) out.values[out.count] = trim_blanks(piece);
        if (out.count <= kMaxFields) ++out.count;
    };
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < inside.size(); ++i) {
        char c = inside[i];
        if (c == '\'' || c == '"') {
            size_t end = quoted_end(inside, i, rules);
            // With no closing quote the scan stops, and the final keep() takes everything from
            // start as one value.
            if (end == std::string_view::npos) break;  // the rest is one value
            i = end;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            // A stray ")" at depth 0 is ignored rather than driving depth negative, so later
            // commas still split.
            if (depth > 0) --depth;
        } else if (c == ',' && depth == 0) {
            keep(inside.substr(start, i - start));
            // Once the count has passed kMaxFields, nothing further is kept, so splitting stops
            // early.
            if (out.count > kMaxFields) return;
            start = i + 1;
        }
    }
    // The last piece is always kept. Empty inside therefore gives one empty value, and "a," gives
    // two values, the second one empty.
    keep(inside.substr(start));
}

// Only the bare word matches: a quoted 'null' still carries its quotes and is converted as an
// ordinary value.
bool is_null_literal(std::string_view value) { return equals_ignoring_case(value, "null"); }

RowConverter::RowConverter(const TableSchema& schema, const TableDefaults& defaults, std::vector<size_t> columns,
                           LiteralRules rules, DefaultClock clock)
    : schema_(schema),
      defaults_(defaults),
      columns_(std::move(columns)),
      rules_(rules),
      clock_(std::move(clock)),
      fill_(schema.fields.size(), Fill::None),
      literal_defaults_(schema.row_size),
      given_(schema.fields.size(), 0) {
    // Evaluates default expressions with this converter's literal rules; the lambda holds this, so
    // it refers to the object it was built in.
    default_expression_ = [this](std::string_view expression, size_t max_bytes) -> Result<std::string> {
        std::string value;
        Status s = parse_sql_value_expr(expression, max_bytes, ValueContext{rules_, std::nullopt, nullptr}, value);
        if (!s.ok()) return s;
        return value;
    };
    // Classifies each field's missing-value handling once. A non-literal default is Computed per
    // row, for example through the clock. A literal default is evaluated now into
    // literal_defaults_. A literal that fails becomes Failed, so the error surfaces only when a
    // row omits that field. A default clause takes precedence over auto_snowflake. Fields beyond
    // defaults.fields have no clause.
    for (size_t i = 0; i < schema.fields.size(); ++i) {
        const FieldDef& field = schema.fields[i];
        std::string_view clause = i < defaults.fields.size() ? defaults.fields[i].default_clause : std::string_view();
        if (!clause.empty()) {
            DefaultClause kind = classify_default(clause);
            if (kind.kind != DefaultKind::Literal) {
                fill_[i] = Fill::Computed;
            } else {
                // A literal's value is the same for every row.
                bool applied = apply_default(field, clause, literal_defaults_, default_expression_, clock_).ok();
                fill_[i] = applied ? Fill::Literal : Fill::Failed;
            }
        } else if (field.auto_snowflake) {
            fill_[i] = Fill::Snowflake;
        }
    }
}

bool RowConverter::set_value(const FieldDef& field, std::string_view value, RowImage& row, InsertFailure& failure) {
    switch (field.type) {
        case FieldType::Int: {
            // INT accepts an optionally quoted whole number in int32 range: "'42'" stores 42,
            // "2147483648" is refused.
            std::optional<int64_t> v = whole_integer(unquoted(value, kMaxQuotedIntBytes), INT32_MIN, INT32_MAX);
            if (!v) return fail(failure, kInvalidInteger, "INSERT parse int failed");
            set_int(row, field, static_cast<int32_t>(*v));
            return true;
        }
        case FieldType::Float: {
            std::optional<float> v = whole_float(unquoted(value, kMaxQuotedFloatBytes));
            if (!v) return fail(failure, kInvalidFloat, "INSERT parse float failed");
            set_float(row, field, *v);
            return true;
        }
        case FieldType::Double: {
            std::optional<double> v = whole_double(unquoted(value, kMaxQuotedDoubleBytes));
            if (!v) return fail(failure, kInvalidDouble, "INSERT parse double failed");
            set_double(row, field, *v);
            return true;
        }
        case FieldType::Decimal: {
            // DECIMAL is read as a double; set_decimal is left to apply the precision and scale.
            std::optional<double> v = whole_double(unquoted(value, kMaxQuotedDecimalBytes));
            if (!v) return fail(failure, kInvalidDecimal, "INSERT parse decimal failed");
            set_decimal(row, field, *v);
            return true;
        }
        case FieldType::BigInt: {
            // BIGINT goes through the value expression first, limited to kMaxBigIntExpressionBytes
            // of output in scratch_. Its output must then read as a whole int64, so an expression
            // that yields "1.5" is refused at the second step.
            Status s = parse_sql_value_expr(unquoted(value, kMaxQuotedBigIntBytes), kMaxBigIntExpressionBytes,
                                            ValueContext{rules_, std::nullopt, nullptr}, scratch_);
            if (!s.ok()) return fail(failure, kInvalidBigint, "INSERT invalid bigint literal");
            std::optional<int64_t> v = whole_integer(scratch_, INT64_MIN, INT64_MAX);
            if (!v) return fail(failure, kInvalidBigint, "INSERT parse bigint failed");
            set_bigint(row, field, *v);
            return true;
        }
        default: {
            // One byte of the field is kept for the terminator; a zero-size field leaves no room
            // at all.
            size_t room = field.size > 0 ? field.size - 1 : 0;
            Status s = parse_sql_value_expr(value, room, ValueContext{rules_, std::nullopt, nullptr}, scratch_);
            if (!s.ok()) {
                if (s.message().empty()) return fail(failure, kInvalidText, "INSERT parse value failed");
                // Expression errors without the "ERROR" prefix are wrapped as "ERROR: <message>\n"
                // so every answer line has the same shape.
                std::string line = s.message().starts_with("ERROR") ? s.message() : "ERROR: " + s.message() + "\n";
                return fail(failure, line, "INSERT parse value failed");
            }
            // For example, STRING(10) has size 11 and room 10. An 11-byte value is refused here
            // with "(11 > 10 bytes)".
            if (scratch_.size() >= field.size)
                return fail(failure,
                            format_text("ERROR: value too long for field %s (%zu > %zu bytes)\n", field.name.c_str(),
                                        scratch_.size(), room),
                            "INSERT value exceeds field storage");
            set_text(row, field, scratch_);
            return true;
        }
    }
}

bool RowConverter::fill_missing(size_t i, RowImage& row, InsertFailure& failure) {
    const FieldDef& field = schema_.fields[i];
    switch (fill_[i]) {
        case Fill::None: return true;
        case Fill::Literal:
            // Text defaults go through get_text/set_text. Other types copy the field's raw bytes
            // from the precomputed image at the same offset and size.
            if (is_text_type(field.type)) {
                set_text(row, field, get_text(literal_defaults_, field));
            } else {
                std::span<char> dest = row.writable(field.offset, field.size);
                std::memcpy(dest.data(), literal_defaults_.bytes().data() + field.offset, dest.size());
            }
            return true;
        case Fill::Computed:
            // Computed defaults are re-evaluated for every row, so clock-based values can differ
            // between rows of one statement.
            if (!apply_default(field, defaults_.fields[i].default_clause, row, default_expression_, clock_).ok())
                return fail(failure, kDefaultFailed, "INSERT apply default attr failed");
            return true;
        case Fill::Failed: return fail(failure, kDefaultFailed, "INSERT apply default attr failed");
        case Fill::Snowflake: {
            int64_t id = clock_.snowflake_id();
            // The clock answers kSnowflakeClockWentBack instead of an id when it cannot produce
            // one; that refuses the row.
            if (id == kSnowflakeClockWentBack) return fail(failure, kSnowflakeFailed, "INSERT snowflake id failed");
            set_bigint(row, field, id);
            return true;
        }
    }
    // Reached only for a Fill value outside the enumerators.
    return true;
}

bool RowConverter::convert(const RowValues& values, RowImage& row, InsertFailure& failure) {
    const size_t field_count = schema_.fields.size();
    // Without a column list, fewer values than fields are allowed when every trailing field has a
    // fill. With 3 fields and 2 values, field 2 must not be Fill::None. With a list, counts must
    // match exactly.
    if (columns_.empty()) {
        if (values.count > field_count) return fail(failure, kTooManyValues, "INSERT too many values");
        for (size_t i = values.count; i < field_count; ++i)
            if (fill_[i] == Fill::None) return fail(failure, kMissingRequired, "INSERT missing required values");
    } else if (values.count != columns_.size()) {
        return fail(failure, kCountMismatch, "INSERT field/value count mismatch");
    }
    // The row is reset to the schema size before any value is written; NULL relies on the zeroed
    // field.
    row.reset(schema_.row_size);
    // given_ is cleared per row, so given() answers for the last converted row only.
    std::fill(given_.begin(), given_.end(), 0);
    for (size_t k = 0; k < values.count; ++k) {
        size_t i = columns_.empty() ? k : columns_[k];
        given_[i] = 1;
        // NULL leaves the field zero: the empty text or 0.
        if (is_null_literal(values.values[k])) continue;
        if (!set_value(schema_.fields[i], values.values[k], row, failure)) return false;
    }
    for (size_t i = 0; i < field_count; ++i)
        if (!given_[i] && !fill_missing(i, row, failure)) return false;
    return true;
}

// The returned view points into row and is valid only while row is unchanged. Non-text fields
// compare by their raw bytes.
std::optional<std::string_view> unique_value_key(const FieldDef& field, const RowImage& row) {
    if (is_text_type(field.type)) {
        std::string_view text = get_text(row, field);
        if (text.empty()) return std::nullopt;
        return text;
    }
    return row.bytes().substr(field.offset, field.size);
}

void PackedRows::add(const TableSchema& schema, const RowImage& row) {
    // A zero length word is written first and back-filled at the end, once the record's size is
    // known.
    size_t start = bytes_.size();
    append_u32(bytes_, 0);
    for (const FieldDef& field : schema.fields) {
        if (is_text_type(field.type)) {
            std::string_view text = get_text(row, field);
            append_u32(bytes_, static_cast<uint32_t>(text.size()));
            bytes_.append(text);
        } else {
            // INT and FLOAT take 4 bytes, other non-text types 8. A field narrower than that is
            // copied whole and padded with zero bytes up to the fixed width.
            size_t width = field.type == FieldType::Int || field.type == FieldType::Float ? 4 : 8;
            width = std::min<size_t>(width, field.size);
            bytes_.append(row.bytes().substr(field.offset, width));
            if (width < 4 && (field.type == FieldType::Int || field.type == FieldType::Float))
                bytes_.append(4 - width, '\0');
            else if (width < 8 && field.type != FieldType::Int && field.type != FieldType::Float)
                bytes_.append(8 - width, '\0');
        }
    }
    // The length excludes its own 4 bytes. Example: an INT field plus the text "ab" give a record
    // of 4 + (4 + 2) = 10 bytes, 14 in all.
    store_u32(bytes_.data() + start, static_cast<uint32_t>(bytes_.size() - start - 4));
    ++count_;
}

bool PackedRows::next(const TableSchema& schema, size_t& at, RowImage& row) const {
    // Past the end, or fewer than 4 bytes left for a length word, ends the walk.
    if (at > bytes_.size() || bytes_.size() - at < 4) return false;
    uint32_t length = load_u32(bytes_.data() + at);
    std::string_view record(bytes_.data() + at + 4, length);
    // at moves to the next record before decoding, so it advances even when the decode fails.
    at += 4 + length;
    return decode_var_v2(schema, record, row, nullptr).ok();
}

}  // namespace vok::sql
