// Script threads: 线程启动 runs a script file on a thread of its own with
// a fresh run state; the other builtins wait for it, ask whether it still
// runs and name the calling thread. They belong to the process family and
// are registered by it.
#pragma once

#include "core/value.h"

namespace vok {

Value* builtin_thread_start(RunState& rs, BuiltinArgs args);    // 线程启动
Value* builtin_thread_wait(RunState& rs, BuiltinArgs args);     // 线程等待
Value* builtin_thread_running(RunState& rs, BuiltinArgs args);  // 线程在跑
Value* builtin_thread_id(RunState& rs, BuiltinArgs args);       // 线程编号

}  // namespace vok
