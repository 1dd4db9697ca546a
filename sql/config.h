// The engine's process-wide settings: where the data directory is, how
// hard writes are pushed to the disk, how the engine log rotates, and the
// numbers the network server and the statement layer read. They come from
// the environment (QXDB_X, or the older WVDB_X) and from an env file,
// qxdb.env or wvdb.env, beside the program or in the current directory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vok::sql {

// How far sync_stream pushes a written file: nowhere, to the system, or
// onto the disk.
enum class SyncMode { Off, Normal, Full };

struct EngineConfig {
    std::string data_dir;
    bool safe_updates = true;
    SyncMode sync_mode = SyncMode::Full;
    int64_t sync_full_every = 1;
    int64_t snowflake_node_id = 1;
    int64_t slow_sql_ms = 200;
    int64_t orderby_topn_threshold = 256;
    int64_t order_sort_mem_mb = 8;
    int64_t err_log_max_bytes = 8388608;
    int64_t err_log_keep = 5;
    int64_t port = 8819;
    int64_t client_recv_idle_timeout_ms = 300000;
    int64_t client_line_timeout_ms = 15000;
    int64_t banju_deng_ms = 1000;
    std::string pipe_name = "\\\\.\\pipe\\qxdb";
    // QXDB_LITERAL_BACKSLASH: quoted literals treat a backslash as a plain
    // byte (only '' is special).
    bool literal_backslash = false;

    // Secondary indexes: deltas batched per statement batch (off only for
    // "0"), memory for builds and ordered scans in MiB, trace lines.
    bool index_delta_batch = true;
    int64_t idx_build_mem_mb = 64;
    int64_t idx_scan_mem_mb = 64;
    bool idx_trace = false;

    // Derived from data_dir by derive_engine_paths.
    std::string err_log_path;
    std::string admin_conf_path;
    std::string dict_text_path;
    std::string dict_binary_path;
};

// Everything the settings are read from, so that reading them is a pure
// function of its inputs.
struct ConfigSources {
    // The value of an environment variable; nothing when it is not set.
    std::function<std::optional<std::string>(std::string_view name)> environment;
    // The text of the env file that was found (empty when none).
    std::string env_file_text;
    // The directory relative data directories are joined to; empty or "."
    // when relative paths stay as they are.
    std::string base_dir;
    // Whether a directory exists (for the legacy data directory fallback).
    std::function<bool(std::string_view path)> is_directory;
};

// Reads every setting from the sources and derives the file paths. When
// the legacy data directory is chosen, `notice` receives the line to show
// the user.
EngineConfig read_engine_config(const ConfigSources& sources, std::string* notice);

// The sources of this process: its environment, the env file found beside
// the program or in the current directory, and the base directory that
// search decides.
ConfigSources process_config_sources();

// Sets err_log_path, admin_conf_path, dict_text_path and dict_binary_path
// from data_dir.
void derive_engine_paths(EngineConfig& config);

// True for "/..." and "\..." paths and for drive-letter forms ("C:...").
bool is_absolute_directory(std::string_view path);

// The directory holding the running program, or nothing when the system
// will not tell.
std::optional<std::string> program_directory();

// A data directory named when a database is opened: an absolute path as
// it is, anything else joined to the program's directory.
std::string resolve_open_directory(std::string_view directory, const std::optional<std::string>& program_dir);

// --- The process-wide configuration ---
// Until something installs one, the configuration is read from the
// process sources on first use.

// Reads the configuration from the process sources again and installs it;
// the legacy-directory notice goes to standard output.
void reload_engine_config();
// Installs a configuration as it is (with its paths derived again).
void install_engine_config(EngineConfig config);
// Replaces the data directory, as opening a database with a directory
// does (see resolve_open_directory), and derives the paths again. Does
// nothing for an empty directory.
void use_data_directory(std::string_view directory);
// A copy of the current configuration.
EngineConfig engine_config();
// Single settings, for the paths that read them on every call.
std::string data_directory();
SyncMode sync_mode();
int64_t sync_full_every();
int64_t snowflake_node_id();
// Megabytes an ORDER BY without LIMIT sorts in memory before it spills.
int64_t order_sort_mem_mb();
bool literal_backslash();

}  // namespace vok::sql
