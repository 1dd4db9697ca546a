// SQL value expressions.
#include "sql/value_expression.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/file_io.h"
#include "sql/config.h"
#include "sql/engine_log.h"
#include "sql/limits.h"
#include "sql/statement_text.h"

namespace vok::sql {

namespace {

// The functions that take one quoted literal.
enum class ValueFunction { LoadFile, AppendFile, AppendText };

// Pairs each name function_value tries with the function it selects.
struct FunctionName {
    std::string_view name;
    ValueFunction function;
};

// function_value tries these in order. No name is a prefix of another, so the order does not
// change which one matches.
constexpr FunctionName kValueFunctions[] = {
    {"load_file", ValueFunction::LoadFile},
    {"append_file", ValueFunction::AppendFile},
    {"append_text", ValueFunction::AppendText},
};

bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Digits and '.' only, with no sign or exponent. A run like "1.2.3" passes this scan and is
// rejected later by whole_double.
bool is_number_byte(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Only blanks and ";" left.
bool only_blanks_and_semicolons(std::string_view rest) {
    for (char c : rest)
        if (!is_blank(c) && c != ';') return false;
    return true;
}

std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    return text;
}

// A whole text read as a double (strtod rules); nothing when any of it is
// left over or it is empty.
std::optional<double> whole_double(std::string_view text) {
    // The string_view is copied into a NUL-terminated buffer for strtod. Texts longer than
    // kMaxNumberTextBytes are refused rather than cut.
    if (text.empty() || text.size() > kMaxNumberTextBytes) return std::nullopt;
    char buffer[kMaxNumberTextBytes + 1];
    text.copy(buffer, text.size());
    buffer[text.size()] = '\0';
    char* end = nullptr;
    double value = std::strtod(buffer, &end);
    // The parse must use every byte: "12abc" stops at 'a' and is refused. strtod skips leading
    // whitespace, but trailing blanks fail, so callers trim first.
    if (end != buffer + text.size() || end == buffer) return std::nullopt;
    return value;
}

// Reads a file for load_file and append_file: at most `room` bytes.
Status read_value_file(std::string_view path, size_t room, std::string& out) {
    platform::File file = platform::File::open(path, platform::FileMode::Read);
    if (!file.is_open()) {
        engine_log("parse_sql_value_expr: cannot open file path=%.*s", static_cast<int>(path.size()), path.data());
        return Status::failure("");
    }
    // The file's size is checked against room before reading. For example, a 12-byte file with
    // room 10 fails with "value too long: 12 > 10 bytes".
    std::optional<uint64_t> size = file.size();
    if (!size) return Status::failure("");
    if (*size > room) return Status::failure(value_too_long_message(static_cast<size_t>(*size), room));
    // The file is appended after whatever out already holds, which append_file relies on. A failed
    // read shrinks out back to its old length.
    size_t start = out.size();
    out.resize(start + static_cast<size_t>(*size));
    // An empty file skips the read and succeeds, adding nothing.
    if (*size > 0 && !file.read_exact_at(0, std::span<char>(out.data() + start, static_cast<size_t>(*size)))) {
        out.resize(start);
        engine_log("parse_sql_value_expr: cannot read file path=%.*s", static_cast<int>(path.size()), path.data());
        return Status::failure("");
    }
    return Status::success();
}

// The function forms. Nothing when the text does not begin with one of the
// names and "("; otherwise what the function gave.
std::optional<Status> function_value(std::string_view text, size_t max_bytes, const ValueContext& context,
                                     std::string& out) {
    for (const FunctionName& f : kValueFunctions) {
        // The match is case-insensitive on the prefix. Without a "(" after it, the loop moves on,
        // so "load_filex" ends as nullopt and falls to the other forms.
        if (!starts_with_ignoring_case(text, f.name)) continue;
        std::string_view rest = skip_blanks(text.substr(f.name.size()));
        if (rest.empty() || rest.front() != '(') continue;
        rest = skip_blanks(rest.substr(1));
        // Once "name(" is seen, anything but a quoted literal is a failure, not nullopt, so it is
        // never taken as plain text.
        if (rest.empty() || rest.front() != '\'') return Status::failure("");
        size_t close = literal_end(rest, 0, context.rules);
        if (close == std::string_view::npos) {
            engine_log("parse_sql_value_expr: unterminated quoted literal in function argument");
            return Status::failure("");
        }
        std::string argument;
        append_unescaped(rest.substr(1, close - 1), context.rules, argument);
        std::string_view after = skip_blanks(rest.substr(close + 1));
        // Only ")" followed by blanks and ";" may end the call. For example, "append_text('a') x"
        // fails.
        if (after.empty() || after.front() != ')' || !only_blanks_and_semicolons(after.substr(1)))
            return Status::failure("");
        out.clear();
        // append_file and append_text start from the current value, and load_file starts empty.
        // With no current value, all three start empty.
        if (f.function != ValueFunction::LoadFile && context.current) out.assign(*context.current);
        if (out.size() > max_bytes) return Status::failure(value_too_long_message(out.size(), max_bytes));
        // append_text adds its argument unchecked here. parse_sql_value_expr's final size check
        // catches the total.
        if (f.function == ValueFunction::AppendText) {
            out += argument;
            return Status::success();
        }
        // The file gets the room left after the current value: max 100 with 40 bytes already
        // present allows a 60-byte file.
        return read_value_file(argument, max_bytes - out.size(), out);
    }
    return std::nullopt;
}

// The arithmetic form "name + number" or "name - number"; nothing when the
// text does not have that form.
std::optional<Status> arithmetic_value(std::string_view text, const ValueContext& context, std::string& out) {
    size_t i = 0;
    while (i < text.size() && is_name_byte(text[i])) ++i;
    // A leading word longer than kMaxArithmeticWordBytes, or none at all, means the text is not
    // arithmetic and nullopt is returned.
    if (i == 0 || i > kMaxArithmeticWordBytes) return std::nullopt;
    std::string_view word = text.substr(0, i);
    std::string_view rest = skip_blanks(text.substr(i));
    if (rest.empty() || (rest.front() != '+' && rest.front() != '-')) return std::nullopt;
    bool minus = rest.front() == '-';
    rest = skip_blanks(rest.substr(1));
    size_t n = 0;
    while (n < rest.size() && is_number_byte(rest[n])) ++n;
    // After the number only blanks and ";" may follow. For example, "qty + 5 x" is not arithmetic
    // and falls through to plain text.
    if (n == 0 || n > kMaxArithmeticNumberBytes || !only_blanks_and_semicolons(rest.substr(n))) return std::nullopt;

    // The name is a field of the row (its value, not the assigned field's),
    // or a number written in its place.
    std::optional<std::string> named;
    // Dereferences context.current, which the caller checks before calling. Without
    // context.fields, the word is ignored and the current value is the left side.
    std::string_view left = *context.current;
    if (context.fields) {
        named = context.fields->field_text(word);
        if (named) {
            left = *named;
        } else {
            bool numeric = true;
            for (char c : word) numeric = numeric && is_number_byte(c);
            // An unknown word that is not all digits and dots is an error naming the word. A
            // numeric word like "3" in "3 + 4" is used itself.
            if (!numeric) return Status::failure(unknown_arithmetic_field_message(word));
            left = word;
        }
    }
    // A left side that is not wholly a number fails with kArithmeticNeedsNumber. For example,
    // current "10" with "x - 2.5" gives 7.5.
    std::optional<double> base = whole_double(trim_blanks(left));
    if (!base) return Status::failure(std::string(kArithmeticNeedsNumber));
    std::optional<double> operand = whole_double(rest.substr(0, n));
    if (!operand) return Status::failure(std::string(kArithmeticBadOperand));
    out = arithmetic_result_text(minus ? *base - *operand : *base + *operand);
    return Status::success();
}

}  // namespace

// Backslash escapes are on exactly when literal_backslash() returns false.
LiteralRules configured_literal_rules() { return LiteralRules{!literal_backslash()}; }

// Returns the index of the closing quote, skipping doubled quotes and, with escapes on, the byte
// after each backslash. For example, "'it''s'" from 0 jumps the pair at 3 and 4 and returns 6. An
// unterminated literal gives npos.
size_t literal_end(std::string_view text, size_t open, const LiteralRules& rules) {
    for (size_t i = open + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && rules.backslash_escapes) {
            ++i;
        } else if (c == '\'') {
            if (i + 1 < text.size() && text[i + 1] == '\'') {
                ++i;
            } else {
                return i;
            }
        }
    }
    return std::string_view::npos;
}

void append_unescaped(std::string_view inside, const LiteralRules& rules, std::string& out) {
    // Most literals have nothing to unescape.
    if (inside.find('\'') == std::string_view::npos &&
        (!rules.backslash_escapes || inside.find('\\') == std::string_view::npos)) {
        out.append(inside);
        return;
    }
    for (size_t i = 0; i < inside.size(); ++i) {
        char c = inside[i];
        if (c == '\'' && i + 1 < inside.size() && inside[i + 1] == '\'') {
            out += '\'';
            ++i;
        } else if (c == '\\' && rules.backslash_escapes && i + 1 < inside.size()) {
            char next = inside[i + 1];
            switch (next) {
                case '\'': out += '\''; ++i; break;
                case '\\': out += '\\'; ++i; break;
                case 'n': out += '\n'; ++i; break;
                case 'r': out += '\r'; ++i; break;
                // An unknown escape keeps its backslash, and the next byte is copied by the
                // following pass, so "\t" stays two bytes. A trailing lone backslash, or a single
                // quote not doubled, is copied as it is.
                default: out += '\\'; break;  // the next byte comes on its own
            }
        } else {
            out += c;
        }
    }
}

std::string value_too_long_message(size_t length, size_t max_bytes) {
    return format_text("value too long: %zu > %zu bytes", length, max_bytes);
}

std::string unknown_arithmetic_field_message(std::string_view name) {
    return format_text("ERROR: field not found in SET clause: %.*s\n", static_cast<int>(name.size()), name.data());
}

std::string arithmetic_result_text(double value) {
    char text[64];
    // A finite whole value within kArithmeticWholeLimit prints as an integer: 7.0 gives "7".
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) <= kArithmeticWholeLimit) {
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
        return text;
    }
    std::snprintf(text, sizeof text, "%.15g", value);
    // "%.15g" is kept only if it reads back as the same double. Otherwise 17 digits are used, so
    // 0.1 + 0.2 prints "0.30000000000000004" rather than "0.3".
    if (std::strtod(text, nullptr) != value) std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

Status parse_sql_value_expr(std::string_view text, size_t max_bytes, const ValueContext& context, std::string& out) {
    text = skip_blanks(text);
    out.clear();
    Status status = Status::success();
    // Forms are tried in order: quoted literal, function call, arithmetic (only when a current
    // value exists), then the raw text.
    if (!text.empty() && text.front() == '\'') {
        size_t close = literal_end(text, 0, context.rules);
        if (close == std::string_view::npos) {
            engine_log("parse_sql_value_expr: unterminated quoted literal");
            return Status::failure("");
        }
        // Nothing may follow the literal but blanks and ";".
        if (!only_blanks_and_semicolons(text.substr(close + 1))) return Status::failure("");
        append_unescaped(text.substr(1, close - 1), context.rules, out);
    } else if (std::optional<Status> called = function_value(text, max_bytes, context, out)) {
        status = std::move(*called);
    } else if (std::optional<Status> computed =
                   context.current ? arithmetic_value(text, context, out) : std::optional<Status>()) {
        status = std::move(*computed);
    } else {
        while (!text.empty() && (is_blank(text.back()) || text.back() == ';')) text.remove_suffix(1);
        out.assign(text);
    }
    // A failed function or arithmetic status is returned as is, before the size check.
    if (!status.ok()) return status;
    // Texts that are not UTF-8 are kept as they are: there is no system
    // code page here to decode them from.
    if (out.size() > max_bytes) return Status::failure(value_too_long_message(out.size(), max_bytes));
    // Every form passed the max_bytes limit above, including append_text's combined result.
    return Status::success();
}

}  // namespace vok::sql
