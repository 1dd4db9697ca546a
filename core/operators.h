// Operator and indexing semantics shared by both executors.
#pragma once

#include "core/value.h"

namespace vok {

enum class BinaryOp { Add, Sub, Mul, Div, Mod, Eq, Ne, Lt, Le, Gt, Ge, And, Or };

// The operator for its source text; false for an unknown text.
bool binary_op_from_text(const char* text, BinaryOp& op);
const char* binary_op_text(BinaryOp op);

// Errors are raised at line/column.
Value* binary_operation(RunState& rs, BinaryOp op, Value* left, Value* right, int line, int column);
// "+" of a temporary heap string (counted and held by nothing, so only the
// operand slot of the running "+" sees it) with anything: appends the text
// of right inside left's own buffer when it fits, leaving the capacity a
// new result would get, and returns false when it does not fit.
bool append_to_temporary(RunState& rs, Value* left, const Value* right);
Value* negate_value(RunState& rs, Value* v, int line, int column);
Value* index_value(RunState& rs, Value* object, Value* index, int line, int column);
void store_index(RunState& rs, Value* object, Value* index, Value* v, int line, int column);
void store_member(RunState& rs, Value* object, const char* name, Value* v, int line, int column);
Value* member_value(RunState& rs, Value* object, const char* name, int line, int column);

}  // namespace vok
