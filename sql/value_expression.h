// SQL value expressions: the text a statement gives as the value of a
// field, turned into the text that is stored. INSERT uses them for text
// and BIGINT values, UPDATE's SET for every value, and default clauses for
// texts.
//
// An expression is, after leading blanks:
//   load_file('path')      the file's bytes
//   append_file('path')    the field's current value, then the file's bytes
//   append_text('text')    the field's current value, then the text
//   'literal'              its unescaped content
//   name + number          (UPDATE only) arithmetic on a field's value;
//   name - number          also a number in place of the name
//   anything else          the text itself, without trailing blanks and ";"
//
// Single-quoted literals end at the first quote that is neither doubled
// nor preceded by a backslash. Inside, "''" is a quote and, unless the
// backslash rules are off, "\'" a quote, "\\" a backslash, "\n" a line
// feed and "\r" a carriage return; a backslash before any other byte stays.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sql/status.h"

namespace vok::sql {

struct LiteralRules {
    // Off (QXDB_LITERAL_BACKSLASH set): only "''" is special.
    bool backslash_escapes = true;
};

// The rules the configuration asks for.
LiteralRules configured_literal_rules();

// The index of the quote that closes the single-quoted literal opened at
// text[open]; npos when it is not closed.
size_t literal_end(std::string_view text, size_t open, const LiteralRules& rules);

// Appends the unescaped content of a literal (the bytes between its
// quotes) to `out`.
void append_unescaped(std::string_view inside, const LiteralRules& rules, std::string& out);

// The fields of the row an UPDATE changes, for the arithmetic form: the
// value of a field as text, or nothing when the table has no such field.
class FieldValueSource {
public:
    virtual ~FieldValueSource() = default;
    virtual std::optional<std::string> field_text(std::string_view name) const = 0;
};

struct ValueContext {
    LiteralRules rules;
    // The value of the field being assigned (UPDATE); INSERT has none, and
    // append_* then append to the empty text.
    std::optional<std::string_view> current;
    // Where the arithmetic form reads the field it names; without it the
    // form uses `current`. The form is only recognised with a current value.
    const FieldValueSource* fields = nullptr;
};

// Messages the parser fails with (INSERT answers them as "ERROR: %s\n",
// SET as "ERROR: field %s: %s\n" without the trailing line feed). A
// failure with an empty message has no message of its own.
inline constexpr std::string_view kArithmeticNeedsNumber = "ERROR: arithmetic assignment requires a numeric field\n";
inline constexpr std::string_view kArithmeticBadOperand = "ERROR: invalid numeric operand in arithmetic assignment\n";
// "value too long: %d > %d bytes"
std::string value_too_long_message(size_t length, size_t max_bytes);
// The arithmetic form named something that is neither a field nor a number.
std::string unknown_arithmetic_field_message(std::string_view name);

// Evaluates `text` into `out` (replacing what it held), at most max_bytes
// long.
Status parse_sql_value_expr(std::string_view text, size_t max_bytes, const ValueContext& context, std::string& out);

// A number as the arithmetic form writes it: "%lld" for a whole number
// within +-9e14, otherwise "%.15g", or "%.17g" when that does not read
// back to the same value.
std::string arithmetic_result_text(double value);

}  // namespace vok::sql
