// The builtin interface: the core builtins, the argument-count check every
// builtin starts with, and the hook that gives a fresh run state its table.
#pragma once

#include <cstddef>

#include "core/run_state.h"

namespace vok {

// Fills the empty builtin table of a fresh run state, family by family.
using BuiltinInstaller = void (*)(RunState& rs);

// Sets the process-wide installer that the runner, 线程启动 and 渲染 use
// for every run state they start. The program's entry sets it once at
// start-up, before the first run: the language core cannot name the
// families of the layers above it, so the program hands them down this
// way. Until it is set, a run state gets only the core builtins.
void set_builtin_installer(BuiltinInstaller installer);

// Fills rs's builtin table through the installer.
void install_builtins(RunState& rs);

// The fourteen core builtins: printing, length, ranges, types,
// conversions, appending, whole-file read and write, time, memory
// statistics, the executor's name and keys.
void register_core_builtins(RunState& rs);

// Raises the builtin's usage message unless it got least..most arguments.
inline void check_arg_count(RunState& rs, BuiltinArgs args, size_t least, size_t most, const char* usage) {
    if (args.size() < least || args.size() > most) raise_script_error(rs, 0, 0, "%s", usage);
}

}  // namespace vok
