// 导入: module resolution and running a module once per run state.
#pragma once

#include <string>

namespace vok {

struct RunState;
struct Scope;

// The path a 导入 name resolves to, or false when no candidate qualifies.
bool resolve_module(RunState& rs, const char* name, std::string& path);

// Executes 导入 name in scope; errors are raised at line/column.
void import_module(RunState& rs, const char* name, Scope* scope, int line, int column);

}  // namespace vok
