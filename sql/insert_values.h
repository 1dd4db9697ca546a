// The rows of an INSERT's VALUES list turned into row images: the text of
// each row found, split into values, and every value converted to its
// field's type, with defaults and snowflake ids for the fields not given.
// Pure functions of the statement text and the table (apart from the clock
// of now() and snowflake defaults), so they are tested and fuzzed without
// writing anything.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/default_values.h"
#include "sql/limits.h"
#include "sql/row_codec.h"
#include "sql/schema.h"
#include "sql/table_defaults.h"
#include "sql/value_expression.h"

namespace vok::sql {

// Why a row (or the statement) was refused: the line answered and the
// reason the engine log gets.
struct InsertFailure {
    std::string line;
    std::string_view reason;
};

// The index of the ")" that closes the "(" at text[open], skipping quoted
// text ('...' by the literal rules, "..." with backslash escapes); npos
// when it is not closed.
size_t closing_parenthesis(std::string_view text, size_t open, const LiteralRules& rules);

// The values of a row: the pieces of `inside` between commas outside
// quotes and parentheses, trimmed. Values past kMaxFields are counted but
// not kept; the count is at most kMaxFields + 1.
struct RowValues {
    std::array<std::string_view, kMaxFields> values;
    size_t count = 0;
};
void split_row_values(std::string_view inside, const LiteralRules& rules, RowValues& out);

// A bare NULL (any case, not quoted).
bool is_null_literal(std::string_view value);

// Converts the values of one row at a time into a row image. Made once
// per statement: the default clauses are read then, and the values of
// literal defaults computed once.
class RowConverter {
public:
    // `columns` are the field indexes of the column list in statement
    // order; empty when the statement has none (values map to the fields in
    // schema order).
    RowConverter(const TableSchema& schema, const TableDefaults& defaults, std::vector<size_t> columns,
                 LiteralRules rules, DefaultClock clock);

    // Fills `row` from the values; false with `failure` set when a count
    // or a value is refused or a default cannot be applied.
    bool convert(const RowValues& values, RowImage& row, InsertFailure& failure);

    // Whether field i got a value from the row last converted (NULL
    // counts as given).
    bool given(size_t field) const { return given_[field] != 0; }

private:
    enum class Fill : uint8_t { None, Literal, Computed, Failed, Snowflake };

    bool set_value(const FieldDef& field, std::string_view value, RowImage& row, InsertFailure& failure);
    bool fill_missing(size_t field, RowImage& row, InsertFailure& failure);

    const TableSchema& schema_;
    const TableDefaults& defaults_;
    std::vector<size_t> columns_;
    LiteralRules rules_;
    DefaultClock clock_;
    ValueExpression default_expression_;
    std::vector<Fill> fill_;
    // The values of literal defaults, computed once.
    RowImage literal_defaults_;
    std::vector<uint8_t> given_;
    std::string scratch_;
};

// The value of a unique field as a statement compares it with the values
// its other rows give; nothing for the empty text, which any number of
// rows may hold.
std::optional<std::string_view> unique_value_key(const FieldDef& field, const RowImage& row);

// Converted rows kept compactly until they are written: each is a var-v2
// record with every text inline (no t.lob yet), after its u32 length.
class PackedRows {
public:
    void add(const TableSchema& schema, const RowImage& row);
    size_t count() const { return count_; }
    // Visits the rows in order, each decoded into `row`; stops at the
    // first visit that answers false.
    template <typename Visit>
    bool for_each(const TableSchema& schema, RowImage& row, Visit visit) const;

    // Decodes the row at `at` (0 for the first) into `row` and moves `at`
    // to the next one; false past the last.
    bool next(const TableSchema& schema, size_t& at, RowImage& row) const;

private:
    std::string bytes_;
    size_t count_ = 0;
};

template <typename Visit>
bool PackedRows::for_each(const TableSchema& schema, RowImage& row, Visit visit) const {
    size_t at = 0;
    for (size_t i = 0; i < count_; ++i) {
        if (!next(schema, at, row)) return false;
        if (!visit(row)) return false;
    }
    return true;
}

}  // namespace vok::sql
