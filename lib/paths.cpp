// The path family: 文件信息 … 已打包, which reach the file system and live
// with the directory family, then the path-text builtins 路径拼接,
// 路径规范, 取文件名, 取目录名 and 取扩展名. The text builtins never
// consult the file system; they accept "\" and "/" alike and write "/".
// A drive ("C:") and a share ("//server/share") are roots that text
// operations keep whole.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins.h"
#include "core/run_state.h"
#include "lib/directories.h"
#include "lib/families.h"
#include "lib/handles.h"

namespace vok {

namespace {

constexpr char kSeparator = '/';

bool is_separator(char c) { return c == '\\' || c == '/'; }

// "X:" at the start of a path.
bool has_drive(std::string_view p) { return p.size() >= 2 && p[1] == ':'; }

// The position of the last separator, or npos.
size_t last_separator(std::string_view p) { return p.find_last_of("\\/"); }

// Separators turned into "/", runs of them collapsed, except that two or
// more at the very start stay two (the opening of a share).
std::string unify_separators(std::string_view p) {
    size_t lead = 0;
    while (lead < p.size() && is_separator(p[lead])) ++lead;
    std::string out(lead >= 2 ? 2 : lead, kSeparator);
    for (size_t i = lead; i < p.size(); ++i) {
        if (!is_separator(p[i])) {
            out += p[i];
        } else if (out.back() != kSeparator) {
            out += kSeparator;
        }
    }
    return out;
}

// Length of the root that normalising keeps: a drive, a share with its
// server and share names, a lone leading separator, or nothing.
size_t root_length(std::string_view p) {
    if (has_drive(p)) return 2;
    if (p.starts_with("//")) {
        size_t end = p.find(kSeparator, 2);
        if (end != std::string_view::npos) end = p.find(kSeparator, end + 1);
        return end == std::string_view::npos ? p.size() : end;
    }
    return p.starts_with("/") ? 1 : 0;
}

// Drops empty and "." steps and lets ".." take back the step before it.
// A ".." at the top of a rooted path has nowhere to go and is dropped; in
// a relative path it stays, as do the ".." steps that follow it.
std::string normalise(std::string_view path) {
    std::string unified = unify_separators(path);
    std::string_view p = unified;
    size_t root = root_length(p);
    std::string out(p.substr(0, root));
    // For each step written after the root: where it began (its separator
    // included) and whether it is "..".
    struct Step {
        size_t start;
        bool up;
    };
    std::vector<Step> steps;
    size_t i = root;
    while (i <= p.size()) {
        size_t end = p.find(kSeparator, i);
        if (end == std::string_view::npos) end = p.size();
        std::string_view step = p.substr(i, end - i);
        i = end + 1;
        if (step.empty() || step == ".") continue;
        bool up = step == "..";
        if (up && !steps.empty() && !steps.back().up) {
            out.resize(steps.back().start);
            steps.pop_back();
            continue;
        }
        if (up && steps.empty() && root > 0) continue;
        steps.push_back({out.size(), up});
        if (!out.empty() && out.back() != kSeparator) out += kSeparator;
        out += step;
    }
    if (out.size() == 2 && has_drive(out) && path.size() > 2) out += kSeparator;
    return out;
}

// The usage check and the one string argument of the single-path builtins.
std::string_view one_path(RunState& rs, BuiltinArgs args, const char* builtin, const char* usage) {
    check_arg_count(rs, args, 1, 1, usage);
    return string_arg(rs, args, 0, builtin);
}

Value* b_join_path(RunState& rs, BuiltinArgs args) {
    if (args.empty()) raise_script_error(rs, 0, 0, "路径拼接 至少 1 个参数");
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view part = string_arg(rs, args, i, "路径拼接");
        if (part.empty()) continue;
        if (!out.empty() && !is_separator(out.back())) out += kSeparator;
        out += part;
    }
    return new_string(rs, out);
}

Value* b_normalise_path(RunState& rs, BuiltinArgs args) {
    return new_string(rs, normalise(one_path(rs, args, "路径规范", "路径规范 需要 1 个参数")));
}

Value* b_file_name(RunState& rs, BuiltinArgs args) {
    std::string_view p = one_path(rs, args, "取文件名", "取文件名 需要 1 个参数");
    size_t cut = last_separator(p);
    return new_string(rs, cut == std::string_view::npos ? p : p.substr(cut + 1));
}

Value* b_directory_name(RunState& rs, BuiltinArgs args) {
    std::string_view p = one_path(rs, args, "取目录名", "取目录名 需要 1 个参数");
    size_t cut = last_separator(p);
    if (cut == std::string_view::npos) return new_string(rs, "");
    // The separator of a root stays: "C:\" after a drive, "/" at the start.
    if ((cut == 2 && has_drive(p)) || cut == 0) ++cut;
    return new_string(rs, p.substr(0, cut));
}

Value* b_extension(RunState& rs, BuiltinArgs args) {
    std::string_view p = one_path(rs, args, "取扩展名", "取扩展名 需要 1 个参数");
    size_t dot = p.rfind('.');
    size_t cut = last_separator(p);
    if (dot == std::string_view::npos || (cut != std::string_view::npos && cut > dot)) return new_string(rs, "");
    return new_string(rs, p.substr(dot + 1));
}

}  // namespace

void register_path_builtins(RunState& rs) {
    register_builtin(rs, "文件信息", builtin_file_info);
    register_builtin(rs, "遍历目录", builtin_walk_directory);
    register_builtin(rs, "复制文件", builtin_copy_file);
    register_builtin(rs, "移动文件", builtin_move_file);
    register_builtin(rs, "临时文件", builtin_temp_file);
    register_builtin(rs, "临时目录", builtin_temp_directory);
    register_builtin(rs, "程序目录", builtin_program_directory);
    register_builtin(rs, "已打包", builtin_is_packed);
    register_builtin(rs, "路径拼接", b_join_path);
    register_builtin(rs, "路径规范", b_normalise_path);
    register_builtin(rs, "取文件名", b_file_name);
    register_builtin(rs, "取目录名", b_directory_name);
    register_builtin(rs, "取扩展名", b_extension);
}

}  // namespace vok
