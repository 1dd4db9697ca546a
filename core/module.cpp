/*
 * Finds the file a 导入 name stands for and runs it in the importing scope. resolve_module tries an
 * absolute name only in the absolute forms. Other names are tried in the importing file's
 * directory, then in each ';'-separated VOK_PATH entry, and last as that directory joined with the
 * name in the absolute forms. A candidate must be at most kMaxModulePath bytes and readable.
 * import_module skips paths it has already run, and ModuleRun keeps import_depth and file_name
 * right for the time execute_text runs the module.
 */
#include "core/module.h"

#include <cstring>
#include <string_view>

#include "core/run_state.h"
#include "core/runner.h"
#include "platform/platform.h"

namespace vok {

namespace {

// Candidates longer than this many bytes never qualify.
constexpr size_t kMaxModulePath = 519;
// Only this many leading bytes of VOK_PATH are searched.
constexpr size_t kMaxSearchPathValue = 1023;
// Search pieces of this many bytes or more are skipped.
constexpr size_t kMaxSearchPiece = 598;
// Modules importing modules nest native calls; a chain this deep is a
// mistake (a cycle through modules past the remembered ones), not a program.
constexpr int kMaxImportDepth = 200;

bool ends_with_separator(std::string_view s) { return !s.empty() && (s.back() == '/' || s.back() == '\\'); }

// Only a candidate short enough and naming a readable file is written to out; on failure out is
// left as it was.
bool qualifies(const std::string& candidate, std::string& out) {
    if (candidate.size() > kMaxModulePath || !platform::is_readable_file(candidate)) return false;
    out = candidate;
    return true;
}

// The forms tried for an absolute name (or for dir + name, last of all).
bool try_absolute_forms(const std::string& n, std::string& out) {
    if (qualifies(n, out)) return true;
    if (ends_with_separator(n)) return qualifies(n + "主.vok", out) || qualifies(n + "index.vok", out);
    // For "/a/b" the order is "/a/b", "/a/b.vok", "/a/b/主.vok", "/a/b/index.vok"; the first that
    // qualifies wins.
    return qualifies(n + ".vok", out) || qualifies(n + "/主.vok", out) || qualifies(n + "/index.vok", out);
}

// The forms tried in one directory of the search.
bool try_in_directory(const std::string& dir, std::string_view name, std::string& out) {
    std::string base = dir + std::string(name);
    // A name already ending in ".vok" is tried only as given: "a.vok" in "d/" gives just
    // "d/a.vok". The name ".vok" alone is too short and is treated as a bare name.
    if (name.size() > 4 && name.substr(name.size() - 4) == ".vok") return qualifies(base, out);
    return qualifies(base + ".vok", out) || qualifies(base + "/主.vok", out) || qualifies(base + "/index.vok", out);
}

// Keeps the trailing separator, so "src/main.vok" gives "src/"; a null name or one without a
// separator gives the empty string, leaving candidates as given.
std::string directory_of(const char* file) {
    std::string_view f(file ? file : "");
    size_t cut = f.find_last_of("/\\");
    return cut == std::string_view::npos ? std::string() : std::string(f.substr(0, cut + 1));
}

// Counts the nesting of imports and gives the importing code its file name
// back when the module ends, also when an error leaves it.
class ModuleRun {
public:
    ModuleRun(RunState& rs, const std::string& path) : rs_(rs), saved_name_(rs.file_name) {
        ++rs.import_depth;
        // The arena copy stays valid after the local std::string is gone; the destructor puts the
        // saved pointer back, which is why copying is deleted.
        rs.file_name = rs.arena.copy(path.data(), path.size());
    }
    ~ModuleRun() {
        --rs_.import_depth;
        rs_.file_name = saved_name_;
    }
    ModuleRun(const ModuleRun&) = delete;
    ModuleRun& operator=(const ModuleRun&) = delete;

private:
    RunState& rs_;
    const char* saved_name_;
};

}  // namespace

bool resolve_module(RunState& rs, const char* name, std::string& path) {
    std::string_view n(name);
    // Absolute means a leading '/' or '\\', or a drive form such as "C:", where the second byte is
    // ':'.
    bool absolute = (!n.empty() && (n[0] == '/' || n[0] == '\\')) || (n.size() > 1 && n[1] == ':');
    if (absolute) return try_absolute_forms(std::string(n), path);
    std::string dir = directory_of(rs.file_name);
    if (try_in_directory(dir, n, path)) return true;
    // Pieces are split at ';', empty ones are skipped and a missing separator is added, so
    // "lib;/opt/vok" searches "lib/" and then "/opt/vok/".
    if (auto search = platform::env_value("VOK_PATH"); search && !search->empty()) {
        std::string_view value(*search);
        if (value.size() > kMaxSearchPathValue) value = value.substr(0, kMaxSearchPathValue);
        while (!value.empty()) {
            size_t cut = value.find(';');
            std::string_view piece = value.substr(0, cut);
            // A last piece with no ';' after it empties value, which ends the loop.
            value = cut == std::string_view::npos ? std::string_view() : value.substr(cut + 1);
            if (piece.empty() || piece.size() >= kMaxSearchPiece) continue;
            std::string p(piece);
            if (!ends_with_separator(p)) p += '/';
            if (try_in_directory(p, n, path)) return true;
        }
    }
    // Besides the forms already tried in dir, this mainly adds the joined name exactly as given,
    // such as a file without the .vok suffix.
    return try_absolute_forms(dir + std::string(n), path);
}

void import_module(RunState& rs, const char* name, Scope* scope, int line, int column) {
    std::string path;
    if (!resolve_module(rs, name, path))
        raise_script_error(rs, line, column,
                           "找不到模块「%s」：已在脚本目录与 VOK_PATH 里查找（可写 \"名字.vok\" 或绝对路径）", name);
    // Resolved path texts are compared, so a module already run returns at once; two different
    // texts for one file count as two modules.
    for (int32_t i = 0; i < rs.imported_count; ++i)
        if (path == rs.imported_modules[i]) return;
    // Past the limit the path is not remembered, so the module runs on each 导入; the depth check
    // below then stops an endless cycle.
    if (rs.imported_count < kMaxImportedModules)
        rs.imported_modules[rs.imported_count++] = rs.arena.copy(path.data(), path.size());
    if (rs.import_depth >= kMaxImportDepth)
        raise_script_error(rs, line, column, "导入嵌套过深（上限 %d）", kMaxImportDepth);
    std::string text;
    if (!read_script_file(path, text)) raise_script_error(rs, line, column, "无法打开导入文件：%s", path.c_str());

    // The guard must outlive execute_text, so an error leaving the module still restores file_name
    // and import_depth.
    ModuleRun run(rs, path);
    execute_text(rs, text.c_str(), scope);
}

}  // namespace vok
