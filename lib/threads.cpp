// Script threads: each runs one script file in a run state of its own and
// reports only whether the run succeeded. A thread prints where the run
// state that started it prints when that output is shared (a web
// request's); otherwise to standard output, or to standard error while
// standard output carries a web server's answers.
#include "lib/threads.h"

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "core/builtins.h"
#include "core/run_state.h"
#include "core/runner.h"
#include "core/shared_output.h"
#include "lib/handles.h"
#include "platform/process.h"

namespace vok {

namespace {

// What a script thread and its handle share. The thread keeps its own
// reference, so the handle may be released (or its run state destroyed)
// while the thread still runs; the thread then stores into a record
// nobody reads any more, and the last owner frees it.
struct ScriptThread {
    std::string path;
    // The output of the run state that started the thread, when that is
    // shared (a web request's): the thread prints into it.
    std::shared_ptr<SharedOutput> output;
    std::atomic<int32_t> result{1};
    // Set once, as the thread's very last step.
    std::atomic<bool> finished{false};
};

struct ThreadRecord {
    static constexpr uint32_t kTag = kThreadTag;
    uint32_t tag = kTag;
    std::shared_ptr<ScriptThread> shared;
    std::thread thread;

    ~ThreadRecord() {
        // Releasing the handle never stops the thread.
        if (thread.joinable()) thread.detach();
    }
};

// The thread body: the script runs in a run state of its own, exactly as
// the command-line runner runs a file, and its error text stays there.
void run_script_thread(std::shared_ptr<ScriptThread> shared) {
    int32_t result = 1;
    try {
        RunStatePtr rs = new_run_state();
        if (rs) {
            if (shared->output) {
                rs->out = shared->output->stream();
                rs->shared_output = shared->output;
            } else if (platform::standard_streams_reserved()) {
                // Standard output carries a web server's answers.
                rs->out = stderr;
            }
            result = run_file(*rs, shared->path.c_str(), false) == 0 ? 0 : 1;
            rs.reset();
        }
    } catch (...) {
        result = 1;
    }
    shared->result.store(result, std::memory_order_relaxed);
    shared->finished.store(true, std::memory_order_release);
}

}  // namespace

Value* builtin_thread_start(RunState& rs, BuiltinArgs args) {
    constexpr const char* kName = "线程启动";
    check_arg_count(rs, args, 1, 1, "线程启动 需要 1 个参数：脚本路径");
    std::string_view path = string_arg(rs, args, 0, kName);
    std::unique_ptr<ThreadRecord> record;
    try {
        record = std::make_unique<ThreadRecord>();
        record->shared = std::make_shared<ScriptThread>();
        record->shared->path.assign(path);
        record->shared->output = rs.shared_output;
    } catch (const std::bad_alloc&) {
        record.reset();
    }
    if (!record) raise_script_error(rs, 0, 0, "线程启动：内存不足");
    ThreadRecord* held = record.get();
    int h = add_record(rs, std::move(record));
    if (!h) raise_script_error(rs, 0, 0, "线程启动：句柄表已满");
    try {
        held->thread = std::thread(run_script_thread, held->shared);
    } catch (const std::system_error&) {
        release_handle(rs, h);
        return new_int(rs, 0);
    }
    return new_int(rs, h);
}

Value* builtin_thread_wait(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "线程等待 需要 1 个参数");
    int64_t h;
    auto* record = record_arg<ThreadRecord>(rs, args, 0, "线程等待", kWrongHandleKind, &h);
    if (record->thread.joinable()) record->thread.join();
    int32_t result = record->shared->result.load(std::memory_order_acquire);
    release_handle(rs, h);
    return new_int(rs, result);
}

Value* builtin_thread_running(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "线程在跑 需要 1 个参数");
    auto* record = record_arg<ThreadRecord>(rs, args, 0, "线程在跑", kWrongHandleKind);
    return bool_value(!record->shared->finished.load(std::memory_order_acquire));
}

Value* builtin_thread_id(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 0, 0, "线程编号 不接受参数");
    return new_int(rs, platform::current_thread_id());
}

}  // namespace vok
