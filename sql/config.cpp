// Reading the engine settings.
#include "sql/config.h"

#include <charconv>
#include <cstdio>
#include <mutex>

#include "platform/filesystem.h"
#include "platform/platform.h"
#include "sql/engine_log.h"
#include "sql/limits.h"

namespace vok::sql {

namespace {

// Printed when the legacy data directory is chosen because the new default is missing.
constexpr const char* kLegacyDirectoryNotice = "[qxdb] 新默认目录未建，沿用旧数据目录：%s\n";

constexpr std::string_view kDefaultDataDir = "./qxDB_data";
constexpr std::string_view kDataDirName = "qxDB_data";
constexpr std::string_view kLegacyDataDirName = "wvDB_data";

// Env files in the order they are looked for, in each directory.
constexpr std::string_view kEnvFileNames[] = {"qxdb.env", "wvdb.env"};

// The numeric settings: name without prefix, field, range. Defaults are
// the member initialisers of EngineConfig.
struct NumberSetting {
    std::string_view name;
    int64_t EngineConfig::*field;
    int64_t min;
    int64_t max;
    bool environment_only;
};

// read_engine_config reads each entry in turn. A value that is missing, not a whole number or
// outside [min, max] leaves the default. Only BANJU_DENG_MS is environment_only, so the env file
// is never consulted for it.
constexpr NumberSetting kNumberSettings[] = {
    {"SYNC_FULL_EVERY", &EngineConfig::sync_full_every, 1, 1000000, false},
    {"SNOWFLAKE_NODE_ID", &EngineConfig::snowflake_node_id, 0, 1023, false},
    {"SLOW_SQL_MS", &EngineConfig::slow_sql_ms, 0, 3600000, false},
    {"ORDERBY_TOPN_THRESHOLD", &EngineConfig::orderby_topn_threshold, 0, 1000000, false},
    {"ORDER_SORT_MEM_MB", &EngineConfig::order_sort_mem_mb, 1, kMaxOrderSortMemMb, false},
    {"ERR_LOG_MAX_BYTES", &EngineConfig::err_log_max_bytes, 0, 10737418240, false},
    {"ERR_LOG_KEEP", &EngineConfig::err_log_keep, 1, 50, false},
    {"PORT", &EngineConfig::port, 1, 65535, false},
    {"CLIENT_RECV_IDLE_TIMEOUT_MS", &EngineConfig::client_recv_idle_timeout_ms, 0, 86400000, false},
    {"CLIENT_LINE_TIMEOUT_MS", &EngineConfig::client_line_timeout_ms, 0, 86400000, false},
    {"BANJU_DENG_MS", &EngineConfig::banju_deng_ms, 0, 60000, true},
    {"IDX_BUILD_MEM_MB", &EngineConfig::idx_build_mem_mb, 1, kMaxIndexMemoryMb, false},
    {"IDX_SCAN_MEM_MB", &EngineConfig::idx_scan_mem_mb, 1, kMaxIndexMemoryMb, false},
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Folds only ASCII A-Z, so "OFF" equals "off" but other bytes must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y) return false;
    }
    return true;
}

// The value of the first env-file line whose key is QXDB_<name> or
// WVDB_<name>. A line whose first non-blank character is "#" is a comment.
std::optional<std::string> env_file_value(std::string_view text, std::string_view name) {
    // Example: the line "  QXDB_PORT = 8080" trims to key "QXDB_PORT", which is nine bytes for
    // name "PORT", and returns "8080". The first matching line wins, whichever prefix it uses.
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A line that is too long is skipped whole before trimming, not cut down.
        if (line.size() > kMaxEnvLineBytes) continue;
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, eq));
        if (key.size() != name.size() + 5 || key.substr(5) != name) continue;
        std::string_view prefix = key.substr(0, 5);
        if (prefix != "QXDB_" && prefix != "WVDB_") continue;
        return std::string(trim(line.substr(eq + 1)));
    }
    return std::nullopt;
}

// A setting's text: the environment when set and not empty (QXDB_ first,
// WVDB_ only when QXDB_ is not set at all), else the env file.
std::optional<std::string> setting_text(const ConfigSources& sources, std::string_view name, bool environment_only) {
    // A QXDB_ variable set to an empty string still blocks the WVDB_ lookup; because it is empty,
    // the lookup then falls through to the env file.
    if (sources.environment) {
        std::optional<std::string> v = sources.environment("QXDB_" + std::string(name));
        if (!v) v = sources.environment("WVDB_" + std::string(name));
        if (v && !v->empty()) return v;
    }
    if (environment_only) return std::nullopt;
    return env_file_value(sources.env_file_text, name);
}

// A base-10 integer that uses the whole text and lies in [min, max].
std::optional<int64_t> parse_number(std::string_view text, int64_t min, int64_t max) {
    // A leading "+" is accepted only before a digit, because from_chars rejects it: "+42" gives
    // 42, while "+" and "+-1" fail.
    if (text.size() > 1 && text[0] == '+' && text[1] >= '0' && text[1] <= '9') text.remove_prefix(1);
    int64_t v = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    if (text.empty() || err != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (v < min || v > max) return std::nullopt;
    return v;
}

std::string join_base(std::string_view base, std::string_view relative) {
    // join_base(".", "d") is "d", and join_base("/opt", "d") is "/opt/d".
    if (base.empty() || base == ".") return std::string(relative);
    std::string p(base);
    p += '/';
    p += relative;
    return p;
}

std::optional<std::string> read_small_file(const std::string& path) {
    std::optional<platform::PathInfo> info = platform::examine_path(path);
    // Directories and files larger than kMaxEnvFileBytes are treated as absent.
    if (!info || info->is_directory || info->size > static_cast<int64_t>(kMaxEnvFileBytes)) return std::nullopt;
    std::string text;
    if (!platform::read_file(path, text)) return std::nullopt;
    return text;
}

// The process-wide configuration and its lock.
struct CurrentConfig {
    std::mutex lock;
    std::optional<EngineConfig> config;
};

// A function-local static created on first use; config stays empty until with_config loads it or
// install_engine_config sets it.
CurrentConfig& current() {
    static CurrentConfig state;
    return state;
}

EngineConfig load_process_config(std::string* notice) {
    return read_engine_config(process_config_sources(), notice);
}

// Runs `use` on the current configuration under its lock, loading it first
// when nothing was installed yet.
template <typename F>
auto with_config(F use) {
    // The lock is held across the load, so concurrent first callers load only once and all see the
    // same configuration. Only the call that loads prints the notice.
    CurrentConfig& state = current();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.config) {
        std::string notice;
        state.config = load_process_config(&notice);
        if (!notice.empty()) {
            std::fputs(notice.c_str(), stdout);
            std::fflush(stdout);
        }
    }
    return use(*state.config);
}

}  // namespace

// Starts from EngineConfig's defaults and overwrites a setting only when its text is usable, so a
// bad value never raises an error.
EngineConfig read_engine_config(const ConfigSources& sources, std::string* notice) {
    EngineConfig config;
    for (const NumberSetting& s : kNumberSettings) {
        std::optional<std::string> text = setting_text(sources, s.name, s.environment_only);
        if (!text) continue;
        if (std::optional<int64_t> v = parse_number(*text, s.min, s.max)) config.*s.field = *v;
    }

    // Any non-empty value is on unless it starts with '0' or is off, false or no in any case:
    // "yes" and "2" turn it on, while "0x" and "OFF" turn it off.
    if (std::optional<std::string> text = setting_text(sources, "SAFE_UPDATES", false); text && !text->empty()) {
        config.safe_updates = !((*text)[0] == '0' || equals_ignoring_case(*text, "off") ||
                                equals_ignoring_case(*text, "false") || equals_ignoring_case(*text, "no"));
    }
    // Matched case-sensitively; "FULL" or any other text keeps the default.
    if (std::optional<std::string> text = setting_text(sources, "SYNC_MODE", false)) {
        if (*text == "full") config.sync_mode = SyncMode::Full;
        else if (*text == "normal") config.sync_mode = SyncMode::Normal;
        else if (*text == "off") config.sync_mode = SyncMode::Off;
    }
    // Any text but "0" turns it on, including an empty value from the env file.
    if (std::optional<std::string> text = setting_text(sources, "INDEX_DELTA_BATCH", false))
        config.index_delta_batch = *text != "0";
    if (std::optional<std::string> text = setting_text(sources, "IDX_TRACE", false))
        config.idx_trace = !text->empty() && *text != "0";
    // An empty name keeps the default; a longer one is cut to kMaxPipeNameBytes.
    if (std::optional<std::string> text = setting_text(sources, "PIPE_NAME", false); text && !text->empty()) {
        config.pipe_name = text->substr(0, kMaxPipeNameBytes);
    }

    if (std::optional<std::string> text = setting_text(sources, "LITERAL_BACKSLASH", false); text && !text->empty()) {
        // On when the first character is 1, T, t, y or Y, so "true" and "yes" count and "on" does
        // not.
        config.literal_backslash = std::string_view("1TtyY").find((*text)[0]) != std::string_view::npos;
    }

    std::optional<std::string> dir = setting_text(sources, "DATA_DIR", false);
    if (dir && !dir->empty()) {
        // A relative DATA_DIR is joined to base_dir. That is the program's folder, or "." when the
        // folder is unknown or the env file came from the current directory.
        config.data_dir = is_absolute_directory(*dir) ? *dir : join_base(sources.base_dir, *dir);
    } else {
        config.data_dir = join_base(sources.base_dir, kDefaultDataDir);
        // Data directories of older versions are still found when the new
        // default was never made.
        std::string_view d = config.data_dir;
        // Runs only when a directory test was supplied. Example: base /opt/vok gives
        // /opt/vok/./qxDB_data. If that is missing and /opt/vok/./wvDB_data exists, the latter is
        // used and the notice is filled.
        if (sources.is_directory && d.ends_with(kDataDirName) && !sources.is_directory(d)) {
            std::string legacy(d.substr(0, d.size() - kDataDirName.size()));
            legacy += kLegacyDataDirName;
            if (sources.is_directory(legacy)) {
                config.data_dir = legacy;
                if (notice) *notice = format_text(kLegacyDirectoryNotice, legacy.c_str());
            }
        }
    }
    // Paths under the data directory are derived last, once data_dir is final.
    derive_engine_paths(config);
    return config;
}

ConfigSources process_config_sources() {
    ConfigSources sources;
    sources.environment = [](std::string_view name) { return platform::env_value(std::string(name).c_str()); };
    sources.is_directory = [](std::string_view path) {
        std::optional<platform::PathInfo> info = platform::examine_path(path);
        return info && info->is_directory;
    };
    // The program's folder is searched before the current directory, and qxdb.env before wvdb.env
    // in each; the first file read ends the search.
    std::optional<std::string> program_dir = program_directory();
    sources.base_dir = program_dir ? *program_dir : ".";
    if (program_dir) {
        for (std::string_view name : kEnvFileNames) {
            if (std::optional<std::string> text = read_small_file(*program_dir + "/" + std::string(name))) {
                sources.env_file_text = std::move(*text);
                return sources;
            }
        }
    }
    for (std::string_view name : kEnvFileNames) {
        if (std::optional<std::string> text = read_small_file(std::string(name))) {
            sources.env_file_text = std::move(*text);
            // An env file found in the current directory makes "." the base for a relative
            // DATA_DIR.
            sources.base_dir = ".";
            return sources;
        }
    }
    return sources;
}

void derive_engine_paths(EngineConfig& config) {
    // Every call rewrites all four paths from data_dir, so they follow any change to it.
    config.err_log_path = config.data_dir + "/err.log";
    config.admin_conf_path = config.data_dir + "/admin.conf";
    config.dict_text_path = config.data_dir + "/dict.txt";
    config.dict_binary_path = config.data_dir + "/dict.fdict";
}

bool is_absolute_directory(std::string_view path) {
    // Accepts a leading slash or backslash, or a drive letter and colon such as "C:\data" or
    // "d:x".
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

std::optional<std::string> program_directory() {
    std::optional<std::string> program = platform::program_path();
    if (!program) return std::nullopt;
    // Example: "/usr/bin/vok" gives "/usr/bin", "/vok" gives "/", and a path without any separator
    // gives nothing.
    size_t slash = program->find_last_of("/\\");
    if (slash == std::string::npos) return std::nullopt;
    if (slash == 0) return std::string("/");
    return program->substr(0, slash);
}

std::string resolve_open_directory(std::string_view directory, const std::optional<std::string>& program_dir) {
    // A relative directory is resolved against the program's folder when that is known; otherwise
    // it is kept as given.
    if (is_absolute_directory(directory) || !program_dir) return std::string(directory);
    return join_base(*program_dir, directory);
}

void reload_engine_config() {
    std::string notice;
    // Reads the sources afresh and replaces the current configuration, whether or not one was
    // loaded before.
    EngineConfig config = load_process_config(&notice);
    if (!notice.empty()) {
        std::fputs(notice.c_str(), stdout);
        std::fflush(stdout);
    }
    install_engine_config(std::move(config));
}

void install_engine_config(EngineConfig config) {
    // Paths are derived again here, so a caller that changed data_dir need not derive them itself.
    derive_engine_paths(config);
    CurrentConfig& state = current();
    std::lock_guard<std::mutex> guard(state.lock);
    state.config = std::move(config);
}

void use_data_directory(std::string_view directory) {
    // An empty directory changes nothing. Otherwise data_dir is changed in the current
    // configuration, which is loaded first if needed, and its paths are derived again.
    if (directory.empty()) return;
    std::string resolved = resolve_open_directory(directory, program_directory());
    with_config([&](EngineConfig& config) {
        config.data_dir = resolved;
        derive_engine_paths(config);
        return 0;
    });
}

EngineConfig engine_config() {
    // Returns a copy taken under the lock, so later reloads do not change it.
    return with_config([](const EngineConfig& config) { return config; });
}

std::string data_directory() {
    // This accessor and those below load the configuration on first use and read one field under
    // the lock.
    return with_config([](const EngineConfig& config) { return config.data_dir; });
}

SyncMode sync_mode() {
    return with_config([](const EngineConfig& config) { return config.sync_mode; });
}

int64_t sync_full_every() {
    return with_config([](const EngineConfig& config) { return config.sync_full_every; });
}

int64_t snowflake_node_id() {
    return with_config([](const EngineConfig& config) { return config.snowflake_node_id; });
}

int64_t order_sort_mem_mb() {
    return with_config([](const EngineConfig& config) { return config.order_sort_mem_mb; });
}

bool literal_backslash() {
    return with_config([](const EngineConfig& config) { return config.literal_backslash; });
}

}  // namespace vok::sql
