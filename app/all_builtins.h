// The program's builtin table: every family of native functions of every
// layer, registered in a fixed order so that a name's first registration
// wins. The entry hands it to the core with
// set_builtin_installer(register_all_builtins).
#pragma once

namespace vok {

struct RunState;

// Fills the builtin table of a run state, family by family.
void register_all_builtins(RunState& rs);

}  // namespace vok
