// The builtin table: every family of native functions, registered in a
// fixed order so that a name's first registration wins.
#pragma once

#include <cstddef>

#include "core/run_state.h"

namespace vok {

// Fills the builtin table of a run state, family by family.
void register_all_builtins(RunState& rs);

// The fourteen core builtins: printing, length, ranges, types,
// conversions, appending, whole-file read and write, time, memory
// statistics, the executor's name and keys.
void register_core_builtins(RunState& rs);

// Raises the builtin's usage message unless it got least..most arguments.
inline void check_arg_count(RunState& rs, BuiltinArgs args, size_t least, size_t most, const char* usage) {
    if (args.size() < least || args.size() > most) raise_script_error(rs, 0, 0, "%s", usage);
}

}  // namespace vok
