/*
 * Holds a process-wide copy of the admin account name from admin.conf and the name and role of
 * each users.conf line. Both files are read on the first role_of or admin_account_name call, and
 * forget_accounts drops the copy so the next call reads them again. read_lines feeds load_admin
 * and load_others, and loaded_accounts fills the shared Accounts through them. Every public
 * function takes accounts_lock before touching that state. A missing or incomplete file gives an
 * empty admin name or a shorter account list, never an error.
 */
#include "sql/accounts.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "sql/config.h"
#include "sql/engine_log.h"
#include "sql/limits.h"
#include "sql/small_files.h"
#include "sql/statement_text.h"

namespace vok::sql {

namespace {

// One users.conf line after parsing: the name cut to kMaxUserBytes and the role from its third
// field. The digest field must be present but is not kept.
struct Account {
    std::string name;
    int role;
};

// The state that accounts_lock guards. loaded stays false until loaded_accounts has read both
// files, and forget_accounts resets the whole struct to force a reread.
struct Accounts {
    bool loaded = false;
    std::string admin;
    std::vector<Account> others;
};

std::mutex& accounts_lock() {
    static std::mutex lock;
    return lock;
}

Accounts& accounts() {
    static Accounts held;
    return held;
}

// The lines of a small text file, each trimmed and cut to
// kAccountLineBytes; nothing when the file cannot be read.
std::optional<std::vector<std::string>> read_lines(const std::string& path) {
    Result<std::optional<std::string>> read = read_small_file(path, kMaxAccountFileBytes);
    if (!read.ok() || !read.value()) return std::nullopt;
    const std::string& text = *read.value();
    std::vector<std::string> lines;
    size_t start = 0;
    // Splits on '\n'. A final newline adds no empty last line, and an empty file gives an empty
    // list rather than nothing.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line = std::string_view(text).substr(start, end - start);
        // Each line is cut to kAccountLineBytes before trimming, so an overlong line keeps only
        // its head.
        lines.emplace_back(trim_blanks(line.substr(0, std::min(line.size(), kAccountLineBytes))));
        start = end + 1;
    }
    return lines;
}

// Matching ignores case: "Admin" gives kRoleAdmin, "RW" or "write" gives kRoleWrite, and anything
// else gives kRoleRead, including an empty or unknown name.
int role_from_name(std::string_view name) {
    if (equals_ignoring_case(name, "admin")) return kRoleAdmin;
    if (equals_ignoring_case(name, "write") || equals_ignoring_case(name, "rw")) return kRoleWrite;
    return kRoleRead;
}

std::string load_admin(const std::string& path) {
    std::optional<std::vector<std::string>> lines = read_lines(path);
    if (!lines) {
        std::fprintf(stderr,
                     "WARN: 未找到管理员凭据文件 %s，主账号登录已禁用（不会退回内置账号）；"
                     "请照 admin.conf.example 建好该文件后重启\n",
                     path.c_str());
        log_engine_text("admin-cred-missing: 未找到 " + path + "，主账号登录已禁用");
        return {};
    }
    std::string user;
    bool has_password = false;
    for (const std::string& line : *lines) {
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string_view key = trim_blanks(std::string_view(line).substr(0, eq));
        std::string_view value = trim_blanks(std::string_view(line).substr(eq + 1));
        // A later user= line replaces an earlier one. A password line counts only when its value
        // is not blank.
        if (key == "user") user = value;
        if ((key == "password_sha256" || key == "password") && !value.empty()) has_password = true;
    }
    if (user.empty() || !has_password) {
        std::fprintf(stderr, "WARN: admin.conf 存在但缺少 user= / password= 行，主账号登录已禁用；请补全 %s 后重启\n",
                     path.c_str());
        log_engine_text("admin-cred-missing: " + path + " 缺少 user/password 行，主账号登录已禁用");
        return {};
    }
    return user.substr(0, kMaxUserBytes);
}

std::vector<Account> load_others(const std::string& path) {
    std::vector<Account> found;
    std::optional<std::vector<std::string>> lines = read_lines(path);
    if (!lines) return found;
    for (const std::string& line : *lines) {
        if (line.empty() || line[0] == '#') continue;
        // Lines after the kMaxAccounts-th account are ignored rather than rejected.
        if (found.size() >= kMaxAccounts) break;
        std::string_view rest = line;
        size_t bar = rest.find('|');
        if (bar == std::string_view::npos) continue;
        std::string_view name = trim_blanks(rest.substr(0, bar));
        rest.remove_prefix(bar + 1);
        bar = rest.find('|');
        std::string_view digest = trim_blanks(rest.substr(0, bar));
        // "ann | x1f | rw" gives ann with kRoleWrite. "ann | x1f" has no role field and gets
        // kRoleRead. "ann || rw" has an empty digest and is skipped.
        std::string_view role = bar == std::string_view::npos ? std::string_view() : trim_blanks(rest.substr(bar + 1));
        if (name.empty() || digest.empty()) continue;
        found.push_back(Account{std::string(name.substr(0, std::min(name.size(), kMaxUserBytes))), role_from_name(role)});
    }
    return found;
}

// The caller must hold accounts_lock. The files are read only while loaded is false, using the
// paths engine_config gives at that moment.
const Accounts& loaded_accounts() {
    Accounts& held = accounts();
    if (!held.loaded) {
        EngineConfig config = engine_config();
        held.admin = load_admin(config.admin_conf_path);
        held.others = load_others(config.data_dir + "/users.conf");
        held.loaded = true;
    }
    return held;
}

}  // namespace

int role_of(std::string_view user) {
    if (user.empty()) return -1;
    std::lock_guard<std::mutex> hold(accounts_lock());
    const Accounts& held = loaded_accounts();
    // The admin name is matched before users.conf, so a users.conf account with the same name gets
    // kRoleAdmin.
    if (!held.admin.empty() && user == held.admin) return kRoleAdmin;
    for (const Account& account : held.others)
        if (account.name == user) return account.role;
    return -1;
}

std::string admin_account_name() {
    std::lock_guard<std::mutex> hold(accounts_lock());
    return loaded_accounts().admin;
}

void forget_accounts() {
    std::lock_guard<std::mutex> hold(accounts_lock());
    accounts() = Accounts{};
}

}  // namespace vok::sql
