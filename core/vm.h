// The stack virtual machine that runs compiled instruction lists. Script
// calls run on the machine's own frame stack, so recursion depth is bounded
// by the call-depth limit, not by the native stack.
#pragma once

#include <cstdint>

#include "core/compiler.h"

namespace vok {

struct RunState;
struct Scope;
struct Value;

// Runs code with scope as the current scope and returns the value of the
// 返回 that ends it. Script errors leave through raise_script_error.
Value* run_code(RunState& rs, const Instruction* code, int32_t length, Scope* scope);

}  // namespace vok
