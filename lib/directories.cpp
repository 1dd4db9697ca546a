// Files and directories by path: the directory family (文件存在 … 追加文件)
// and the builtins of the first file family that reach the file system
// (文件信息 … 已打包). What the system refuses is a result, never an error:
// 假, -1, 空 or an empty list. Only wrong arguments raise, and a root of
// 遍历目录 that the system could not be handed at all.
#include "lib/directories.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins.h"
#include "core/run_state.h"
#include "lib/families.h"
#include "lib/handles.h"
#include "lib/payload.h"
#include "platform/filesystem.h"
#include "platform/platform.h"

namespace vok {

namespace {

// Copies move this many bytes per block.
constexpr size_t kCopyBlock = 65536;
// 列目录 leaves out names longer than this many bytes.
constexpr size_t kMaxListedName = 599;
// Candidates 临时文件 and 临时目录 try before giving up.
constexpr int kTempAttempts = 1000;
// 修改时间 counts 100-nanosecond steps from 1601-01-01 00:00:00 UTC; this
// many seconds lie between that day and the Unix epoch.
constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kNanosecondsPerTick = 100;

constexpr const char* kWantPath = "第 %d 个参数应为路径字符串";
constexpr const char* kWalkBadRoot = "遍历目录：路径转换失败";

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The path argument of the directory family, always its first.
std::string_view path_arg(RunState& rs, BuiltinArgs args) {
    if (args[0]->kind != Kind::String) raise_script_error(rs, 0, 0, kWantPath, 1);
    return text_view(args[0]);
}

// Copies the bytes of one file into another, replacing it. A short write
// stops the copy and leaves the partial target. A file is never copied
// onto itself: opening the target would empty the source first.
bool copy_file(std::string_view from, std::string_view to) {
    if (!platform::path_fits(to)) return false;
    FilePtr in(platform::open_existing_file(from));
    if (!in || platform::is_same_file(in.get(), to)) return false;
    FilePtr out(platform::open_file(to, "wb"));
    if (!out) return false;
    std::vector<char> block(kCopyBlock);
    size_t n;
    while ((n = std::fread(block.data(), 1, block.size(), in.get())) > 0)
        if (std::fwrite(block.data(), 1, n, out.get()) != n) return false;
    if (std::ferror(in.get())) return false;
    return std::fclose(out.release()) == 0;
}

// Lists the entries under `full` (shown as `relative`, "" at the top)
// into the two lists, entering each directory as soon as it is listed.
// Linked directories are listed but not entered, so the walk stays inside
// the tree it was given and never runs in a circle. An entry whose full
// path the system could not be handed is skipped rather than cut short,
// which might name some other directory.
void walk(RunState& rs, const std::string& full, const std::string& relative, Value* files, Value* dirs) {
    platform::DirectoryReader reader(full);
    platform::DirectoryEntry entry;
    while (reader.next(entry)) {
        std::string child = full + "/" + entry.name;
        if (!platform::path_fits(child)) continue;
        std::string shown = relative.empty() ? entry.name : relative + "/" + entry.name;
        if (!entry.is_directory) {
            list_append(rs, files, new_string(rs, shown));
            continue;
        }
        list_append(rs, dirs, new_string(rs, shown));
        if (!entry.is_link) walk(rs, child, shown, files, dirs);
    }
}

// A new file or directory named base/vok_<time>_<i>[suffix], created so
// that no other process can have made or be given the same one.
Value* make_temp(RunState& rs, const char* suffix, platform::CreateResult (*create)(std::string_view)) {
    std::string base = platform::temp_base();
    for (int i = 0; i < kTempAttempts; ++i) {
        std::string candidate = base + "/vok_" + std::to_string(platform::unix_time()) + "_" + std::to_string(i) + suffix;
        if (create(candidate) == platform::CreateResult::Created) return new_string(rs, candidate);
    }
    return null_value();
}

platform::CreateResult create_private_directory(std::string_view path) {
    return platform::create_directory(path, true);
}

// --- 文件存在 … 追加文件 ------------------------------------------------------

Value* b_file_exists(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "文件存在 需要 1 个参数");
    std::optional<platform::PathInfo> info = platform::examine_path(path_arg(rs, args));
    return bool_value(info && !info->is_directory);
}

Value* b_directory_exists(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "目录存在 需要 1 个参数");
    std::optional<platform::PathInfo> info = platform::examine_path(path_arg(rs, args));
    return bool_value(info && info->is_directory);
}

Value* b_file_size(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "文件大小 需要 1 个参数");
    std::optional<platform::PathInfo> info = platform::examine_path(path_arg(rs, args));
    return new_int(rs, info && !info->is_directory ? info->size : -1);
}

Value* b_list_directory(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "列目录 需要 1 个参数");
    platform::DirectoryReader reader(path_arg(rs, args));
    Value* names = new_list(rs);
    platform::DirectoryEntry entry;
    while (reader.next(entry))
        if (entry.name.size() <= kMaxListedName) list_append(rs, names, new_string(rs, entry.name));
    return names;
}

Value* b_make_directory(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "建目录 需要 1 个参数");
    return bool_value(platform::create_directory(path_arg(rs, args)) != platform::CreateResult::Failed);
}

Value* b_delete_file(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "删文件 需要 1 个参数");
    return bool_value(platform::remove_file(path_arg(rs, args)));
}

Value* b_delete_directory(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "删目录 需要 1 个参数");
    return bool_value(platform::remove_directory(path_arg(rs, args)));
}

Value* b_append_file(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 2, 2, "追加文件 需要 2 个参数：路径, 内容");
    std::string_view path = path_arg(rs, args);
    if (args[1]->kind != Kind::String) raise_script_error(rs, 0, 0, "追加文件 的第 2 个参数应为字符串");
    std::string_view content = text_view(args[1]);
    if (!platform::path_fits(path)) return bool_value(false);
    FilePtr f(platform::open_file(path, "ab"));
    if (!f) return bool_value(false);
    bool written = std::fwrite(content.data(), 1, content.size(), f.get()) == content.size();
    bool closed = std::fclose(f.release()) == 0;
    return bool_value(written && closed);
}

}  // namespace

// --- 文件信息 … 已打包 ---------------------------------------------------------

Value* builtin_file_info(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "文件信息 需要 1 个参数：路径");
    std::optional<platform::PathInfo> info = platform::examine_path(string_arg(rs, args, 0, "文件信息"));
    if (!info) return null_value();
    int64_t ticks = (info->modified_seconds + kSecondsFrom1601To1970) * kTicksPerSecond +
                    info->modified_nanoseconds / kNanosecondsPerTick;
    Value* d = new_dict(rs);
    dict_set(rs, d, "大小", new_int(rs, info->size));
    dict_set(rs, d, "是文件", bool_value(!info->is_directory));
    dict_set(rs, d, "是目录", bool_value(info->is_directory));
    dict_set(rs, d, "修改时间", new_int(rs, ticks));
    return d;
}

Value* builtin_walk_directory(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "遍历目录 需要 1 个参数：路径");
    std::string_view root = string_arg(rs, args, 0, "遍历目录");
    if (!platform::path_fits(root)) raise_script_error(rs, 0, 0, kWalkBadRoot);
    Value* files = new_list(rs);
    Value* dirs = new_list(rs);
    walk(rs, std::string(root), "", files, dirs);
    Value* d = new_dict(rs);
    dict_set(rs, d, "文件", files);
    dict_set(rs, d, "目录", dirs);
    return d;
}

Value* builtin_copy_file(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 2, 2, "复制文件 需要 2 个参数：源, 目标");
    std::string_view from = string_arg(rs, args, 0, "复制文件");
    std::string_view to = string_arg(rs, args, 1, "复制文件");
    return bool_value(copy_file(from, to));
}

Value* builtin_move_file(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 2, 2, "移动文件 需要 2 个参数：源, 目标");
    std::string_view from = string_arg(rs, args, 0, "移动文件");
    std::string_view to = string_arg(rs, args, 1, "移动文件");
    if (platform::rename_path(from, to)) return bool_value(true);
    // Across volumes a rename cannot work; copy, then let the source go.
    if (!copy_file(from, to)) return bool_value(false);
    platform::remove_file(from);
    return bool_value(true);
}

Value* builtin_temp_file(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 0, 0, "临时文件 不接受参数");
    return make_temp(rs, ".tmp", platform::create_new_file);
}

Value* builtin_temp_directory(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 0, 0, "临时目录 不接受参数");
    return make_temp(rs, "", create_private_directory);
}

Value* builtin_program_directory(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 0, 0, "程序目录 不接受参数");
    std::optional<std::string> program = platform::program_path();
    if (!program) return null_value();
    size_t cut = program->find_last_of("\\/");
    if (cut == std::string::npos) return null_value();
    // A root keeps its separator: "C:\" for a drive, "/" on its own.
    bool drive = cut == 2 && (*program)[1] == ':';
    if (drive || cut == 0) ++cut;
    return new_string(rs, std::string_view(*program).substr(0, cut));
}

Value* builtin_is_packed(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 0, 0, "已打包 不接受参数");
    return bool_value(has_site_payload());
}

void register_directory_builtins(RunState& rs) {
    register_builtin(rs, "文件存在", b_file_exists);
    register_builtin(rs, "目录存在", b_directory_exists);
    register_builtin(rs, "文件大小", b_file_size);
    register_builtin(rs, "列目录", b_list_directory);
    register_builtin(rs, "建目录", b_make_directory);
    register_builtin(rs, "删文件", b_delete_file);
    register_builtin(rs, "删目录", b_delete_directory);
    register_builtin(rs, "追加文件", b_append_file);
}

}  // namespace vok
