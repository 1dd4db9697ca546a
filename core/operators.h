// Operator and indexing semantics shared by both executors.
#pragma once

#include <span>

#include "core/value.h"

namespace vok {

enum class BinaryOp { Add, Sub, Mul, Div, Mod, Eq, Ne, Lt, Le, Gt, Ge, And, Or };

// The operator for its source text; false for an unknown text.
bool binary_op_from_text(const char* text, BinaryOp& op);
const char* binary_op_text(BinaryOp op);

// Errors are raised at line/column.
Value* binary_operation(RunState& rs, BinaryOp op, Value* left, Value* right, int line, int column);
// "+" of a heap string that nothing but the running "+" and the place its
// result goes to can see (a temporary, or the string a variable or entry
// holds alone when the sum is stored back there) with anything: appends
// the text of right inside left's own buffer, which grows geometrically.
void append_in_place(RunState& rs, Value* left, const Value* right);
// x + a + b + … when x is a string: a new string of the texts in order.
Value* concat_all(RunState& rs, std::span<Value* const> pieces);
Value* negate_value(RunState& rs, Value* v, int line, int column);
Value* index_value(RunState& rs, Value* object, Value* index, int line, int column);
void store_index(RunState& rs, Value* object, Value* index, Value* v, int line, int column);
void store_member(RunState& rs, Value* object, const char* name, Value* v, int line, int column);
Value* member_value(RunState& rs, Value* object, const char* name, int line, int column);

}  // namespace vok
