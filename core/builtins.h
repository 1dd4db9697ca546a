// The builtin table: every family of native functions, registered in a
// fixed order so that a name's first registration wins.
#pragma once

namespace vok {

struct RunState;

// Fills the builtin table of a run state, family by family.
void register_all_builtins(RunState& rs);

// The fourteen core builtins: printing, length, ranges, types,
// conversions, appending, whole-file read and write, time, memory
// statistics, the executor's name and keys.
void register_core_builtins(RunState& rs);

}  // namespace vok
