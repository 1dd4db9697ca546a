// Standard input and standard error for scripts, and the stack of output
// redirections. 打印 and every other writer of the script's output write
// to rs.out; 输出到文件 swaps a file in and keeps the stream it replaced,
// 还原输出 closes the file and brings that stream back. The files of
// redirections still in force are closed when the run state goes.
#include "lib/streams.h"

#include <cstdint>
#include <new>
#include <string_view>

#include "core/builtins.h"
#include "core/limits.h"
#include "core/run_state.h"
#include "lib/handles.h"
#include "platform/filesystem.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace vok {

namespace {

// A string value holds at most this many bytes; readers stop one byte
// past it and let new_string refuse the result.
constexpr size_t kMaxStringBytes = INT32_MAX - 1;
// First buffer sizes of the unbounded readers; both grow by doubling.
constexpr size_t kLineBufferStart = 256;
constexpr size_t kStreamBufferStart = 4096;

}  // namespace

void raise_out_of_memory(RunState& rs, const char* builtin) {
    raise_script_error(rs, 0, 0, "%s：内存不足", builtin);
}

bool read_stream_line(std::FILE* stream, std::string& line) {
    line.clear();
    line.reserve(kLineBufferStart);
    int c = std::getc(stream);
    if (c == EOF) return false;
    while (c != EOF && c != '\n') {
        line.push_back(static_cast<char>(c));
        if (line.size() > kMaxStringBytes) return true;
        c = std::getc(stream);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

void read_stream_rest(std::FILE* stream, std::string& out) {
    size_t used = 0;
    size_t size = kStreamBufferStart;
    for (;;) {
        out.resize(size);
        used += std::fread(out.data() + used, 1, size - used, stream);
        // A short read means the end of the stream (or a read error).
        if (used < size || used > kMaxStringBytes) break;
        size *= 2;
    }
    out.resize(used);
}

Value* builtin_read_input(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 0, 1, "读输入 最多 1 个参数（提示语）");
    if (args.size() == 1) {
        if (args[0]->kind != Kind::String) raise_script_error(rs, 0, 0, "读输入 的提示语应为字符串");
        std::string_view prompt = text_view(args[0]);
        std::fwrite(prompt.data(), 1, prompt.size(), rs.out);
        std::fflush(rs.out);
    }
    // Standard input carrying a web server's requests is not the script's.
    if (platform::standard_streams_reserved()) return null_value();
    std::string line;
    try {
        if (!read_stream_line(stdin, line)) return null_value();
    } catch (const std::bad_alloc&) {
        raise_out_of_memory(rs, "读输入");
    }
    return new_string(rs, line);
}

Value* builtin_read_all_input(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 0, 0, "读输入全部 不接受参数");
    std::string text;
    if (platform::standard_streams_reserved()) return new_string(rs, text);
    try {
        read_stream_rest(stdin, text);
    } catch (const std::bad_alloc&) {
        raise_out_of_memory(rs, "读输入全部");
    }
    return new_string(rs, text);
}

Value* builtin_write_error(RunState& rs, BuiltinArgs args) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) std::fputc(' ', stderr);
        print_value(rs, stderr, args[i]);
    }
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return null_value();
}

Value* builtin_output_to_file(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "输出到文件 需要 1 个参数：路径");
    std::string_view path = string_arg(rs, args, 0, "输出到文件");
    if (rs.redirect_depth >= kMaxRedirects) raise_script_error(rs, 0, 0, "输出到文件：最多嵌套 8 层");
    // A path the system boundary cannot hold (a NUL byte in it, or too
    // long) opens nothing.
    if (!platform::path_fits(path)) return bool_value(false);
    std::FILE* file = platform::open_file(path, "wb");
    if (!file) return bool_value(false);
    rs.redirects[rs.redirect_depth++] = rs.out;
    rs.out = file;
    return bool_value(true);
}

Value* builtin_restore_output(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 0, 0, "还原输出 不接受参数");
    if (rs.redirect_depth == 0) return bool_value(false);
    if (rs.out != stdout) std::fclose(rs.out);
    rs.out = rs.redirects[--rs.redirect_depth];
    rs.redirects[rs.redirect_depth] = nullptr;
    return bool_value(true);
}

}  // namespace vok
