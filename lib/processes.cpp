// The process family: commands run through the system's command
// interpreter, child processes held as handles, and sleeping. The script
// thread builtins (lib/threads.cpp) are registered here, in the family's
// order.
//
// A command's output must follow what the script printed before it, so
// every builtin that runs one flushes the run state's output first. The
// child writes to the process's own standard streams, never into the run
// state's redirection, except while those streams carry a web server's
// requests and answers: then 执行 prints what the command wrote into the
// script's output, and other children write to standard error.
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "core/builtins.h"
#include "core/run_state.h"
#include "lib/families.h"
#include "lib/handles.h"
#include "lib/threads.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace vok {

namespace {

// 结束进程 waits this long for a terminated child to be gone.
constexpr int64_t kTerminateWait = 2000;

struct ProcessRecord {
    static constexpr uint32_t kTag = kProcessTag;
    explicit ProcessRecord(platform::ChildProcess started) : child(std::move(started)) {}

    uint32_t tag = kTag;
    platform::ChildProcess child;
};

void flush_output(RunState& rs) {
    if (rs.out) std::fflush(rs.out);
    if (rs.out != stdout) std::fflush(stdout);
}

Value* b_run(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "执行 需要 1 个参数：命令");
    std::string_view command = string_arg(rs, args, 0, "执行");
    flush_output(rs);
    if (!platform::standard_streams_reserved()) return new_int(rs, platform::run_command(command));
    // Standard output carries a web server's answers: what the command
    // prints goes into the script's output instead, where it would have
    // shown.
    std::optional<platform::CapturedCommand> run = platform::capture_command(command, false);
    if (!run) return new_int(rs, platform::kCommandNotRun);
    std::fwrite(run->output.data(), 1, run->output.size(), rs.out);
    return new_int(rs, run->status);
}

Value* b_run_capture(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "执行取输出 需要 1 个参数：命令");
    std::string_view command = string_arg(rs, args, 0, "执行取输出");
    flush_output(rs);
    std::optional<platform::CapturedCommand> run = platform::capture_command(command, false);
    if (!run) return null_value();
    Value* result = new_dict(rs);
    dict_set(rs, result, "码", new_int(rs, run->status));
    dict_set(rs, result, "出", new_string(rs, run->output));
    return result;
}

// One run with standard error merged into the captured output: the file
// gets what the command wrote to either stream, and the command's side
// effects happen once.
Value* b_run_to_file(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 2, 2, "执行到文件 需要 2 个参数：命令, 输出路径");
    std::string_view command = string_arg(rs, args, 0, "执行到文件");
    std::string_view path = string_arg(rs, args, 1, "执行到文件");
    flush_output(rs);
    std::optional<platform::CapturedCommand> run = platform::capture_command(command, true);
    if (!run) return new_int(rs, platform::kCommandNotRun);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(platform::open_file(path, "wb"), std::fclose);
    if (file && !run->output.empty()) std::fwrite(run->output.data(), 1, run->output.size(), file.get());
    return new_int(rs, run->status);
}

Value* b_start_process(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "启动进程 需要 1 个参数：命令");
    std::string_view command = string_arg(rs, args, 0, "启动进程");
    flush_output(rs);
    std::optional<platform::ChildProcess> child = platform::ChildProcess::start(command);
    if (!child) return new_int(rs, 0);
    std::unique_ptr<ProcessRecord> record;
    try {
        record = std::make_unique<ProcessRecord>(std::move(*child));
    } catch (const std::bad_alloc&) {
        record.reset();
    }
    if (!record) raise_script_error(rs, 0, 0, "启动进程：内存不足");
    // A full table destroys the record; the child keeps running.
    int h = add_record(rs, std::move(record));
    if (!h) raise_script_error(rs, 0, 0, "启动进程：句柄表已满");
    return new_int(rs, h);
}

Value* b_wait_process(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "等待进程 需要 1 个参数");
    int64_t h;
    auto* record = record_arg<ProcessRecord>(rs, args, 0, "等待进程", kWrongHandleKind, &h);
    uint32_t code = record->child.wait();
    release_handle(rs, h);
    return new_int(rs, code);
}

Value* b_process_running(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "进程在跑 需要 1 个参数");
    auto* record = record_arg<ProcessRecord>(rs, args, 0, "进程在跑", kWrongHandleKind);
    return bool_value(record->child.running());
}

// The child is killed outright; a Linux process cannot be given an exit
// code from outside, so the code argument is checked but has no effect.
Value* b_end_process(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 2, "结束进程 需要 1 或 2 个参数：句柄[, 退出码]");
    int64_t h;
    auto* record = record_arg<ProcessRecord>(rs, args, 0, "结束进程", kWrongHandleKind, &h);
    if (args.size() == 2) integer_arg(rs, args, 1, "结束进程");
    record->child.terminate();
    record->child.wait_for(kTerminateWait);
    release_handle(rs, h);
    return bool_value(true);
}

Value* b_process_id(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "进程编号 需要 1 个参数");
    auto* record = record_arg<ProcessRecord>(rs, args, 0, "进程编号", kWrongHandleKind);
    return new_int(rs, record->child.id());
}

Value* b_sleep(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "睡眠 需要 1 个参数：毫秒");
    platform::sleep_milliseconds(integer_arg(rs, args, 0, "睡眠"));
    return null_value();
}

}  // namespace

void register_process_builtins(RunState& rs) {
    register_builtin(rs, "执行", b_run);
    register_builtin(rs, "执行取输出", b_run_capture);
    register_builtin(rs, "执行到文件", b_run_to_file);
    register_builtin(rs, "启动进程", b_start_process);
    register_builtin(rs, "等待进程", b_wait_process);
    register_builtin(rs, "进程在跑", b_process_running);
    register_builtin(rs, "结束进程", b_end_process);
    register_builtin(rs, "进程编号", b_process_id);
    register_builtin(rs, "线程启动", builtin_thread_start);
    register_builtin(rs, "线程等待", builtin_thread_wait);
    register_builtin(rs, "线程在跑", builtin_thread_running);
    register_builtin(rs, "线程编号", builtin_thread_id);
    register_builtin(rs, "睡眠", b_sleep);
}

}  // namespace vok
