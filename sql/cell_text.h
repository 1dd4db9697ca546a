// The text of a field's value as every result shows it: the cells of the
// text tables, the rows scripts receive, and the comparisons that work on
// formatted values (LIKE, DISTINCT, field against field).
#pragma once

#include <string>
#include <string_view>

#include "sql/row_codec.h"
#include "sql/schema.h"

namespace vok::sql {

// INT "%d", FLOAT "%.6f", DOUBLE "%.12g", BIGINT "%lld", DECIMAL with its
// scale (at most 9 decimals, no "-" before a value of only zeros), texts
// as stored.
std::string cell_text(const FieldDef& field, const RowImage& row);

// The same, appended to `out` (no allocation for numbers).
void append_cell_text(const FieldDef& field, const RowImage& row, std::string& out);

// A DECIMAL value as shown with `scale` decimals.
std::string decimal_text(double value, int scale);

}  // namespace vok::sql
