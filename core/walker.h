// The tree walker: the second executor, chosen by VOK_SHUBIAN. It runs the
// syntax tree directly, sharing values, scopes, operators, builtins and
// imports with the virtual machine, and calls script functions on the
// native stack, which is why it has its own, much lower call-depth limit.
#pragma once

#include <cstdint>

namespace vok {

struct Node;
struct RunState;
struct Scope;

// Runs the statements of a program's root block (a script or a module) in
// scope. Script errors leave through raise_script_error.
void walk_program(RunState& rs, Node* root, Scope* scope);

// Whether a tree walk is in progress on this run state (a module imported
// by it runs with the same executor).
bool walker_running(const RunState& rs);

}  // namespace vok
