// The SET clause of UPDATE: "name = value, ..." applied to a row image.
//
// The clause is split at commas outside single quotes ('' inside quotes
// is a quote, a backslash keeps the next byte); every assignment names a
// field and gives a value expression (value_expression.h) that sees the
// field's current value, so that "n = n + 1" and "body =
// append_text('...')" work on what the row holds. Assignments apply in
// order, each to the row as the ones before it left it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sql/row_codec.h"
#include "sql/schema.h"
#include "sql/value_expression.h"

namespace vok::sql {

struct SetAssignment {
    size_t field = 0;
    std::string_view value;  // as written, trimmed
    bool null = false;       // a bare NULL: the field becomes zero bytes
};

struct SetClause {
    std::vector<SetAssignment> assignments;
};

// Splits and resolves the clause; false with the line to answer
// ("ERROR: unterminated string in SET clause\n", "ERROR: invalid SET
// assignment\n", "ERROR: invalid field name in SET clause\n", "ERROR: field
// not found in SET clause: %s\n", "ERROR: empty SET clause\n").
bool parse_set_clause(const TableSchema& schema, std::string_view text, SetClause& clause, std::string& error);

// Applies the clause to `row`; false with the line to answer ("ERROR:
// field %s: %s\n" with the value expression's message, "ERROR: invalid
// value for field %s\n", "ERROR: invalid %s value for field %s\n" with
// integer, bigint or numeric). The row may be partly changed then.
// `scratch` is reused between calls.
bool apply_set(const TableSchema& schema, const SetClause& clause, const LiteralRules& rules, RowImage& row,
               std::string& scratch, std::string& error);

// The value of a field as the value expressions of SET see it: INT "%d",
// FLOAT "%.9g", DOUBLE "%.17g", BIGINT "%lld", DECIMAL with its scale,
// texts as stored.
std::string set_value_text(const FieldDef& field, const RowImage& row);

}  // namespace vok::sql
