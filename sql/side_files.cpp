/*
 * Writes three side files under data_directory(): a throttled breadcrumb log, a flag file that
 * exists only while a DirtyFlag object lives, and an audit log. Both logs go through append_line,
 * which opens the file in append mode on every call. Each log writer holds its own function-local
 * mutex, so lines within one log never interleave. DirtyFlag writes its file in the constructor
 * and removes it in the destructor, so a flag left after a crash points at the batch that did not
 * finish.
 */
#include "sql/side_files.h"

#include <cstdio>
#include <mutex>

#include "platform/filesystem.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "sql/config.h"
#include "sql/engine_log.h"
#include "sql/limits.h"

namespace vok::sql {

namespace {

// Opens, writes and closes on each call, so no handle stays open between lines; when the open
// fails, nothing is written and nothing is reported.
void append_line(const std::string& path, const std::string& line) {
    if (std::FILE* f = platform::open_file(path, "ab")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
}

}  // namespace

void write_breadcrumb(std::string_view phase, std::string_view detail) {
    static std::mutex lock;
    // Time of the last written breadcrumb; 0 means none yet, so the first call always writes.
    static int64_t last_ms = 0;
    std::lock_guard<std::mutex> hold(lock);
    int64_t now = platform::tick_milliseconds();
    bool urgent = !detail.empty() && detail[0] == '!';
    // Example: if kBreadcrumbIntervalMs were 1000, a call 400 ms after the last write is dropped
    // unless its detail starts with "!"; an urgent line also restarts the window.
    if (!urgent && last_ms != 0 && now - last_ms < kBreadcrumbIntervalMs) return;
    last_ms = now;
    append_line(data_directory() + "/_crash_breadcrumbs.log",
                "[" + log_time_stamp(platform::unix_time()) + "] phase=" + std::string(phase) + " detail=" + std::string(detail) + "\n");
}

DirtyFlag::DirtyFlag(std::string_view database, std::string_view sql)
    : path_(data_directory() + "/_idx_dirty.flag") {
    std::string text = "db=" + std::string(database) + "\nsql=" +
                       std::string(sql.substr(0, std::min(sql.size(), kDirtyFlagSqlBytes))) + "\n";
    platform::write_file(path_, text);
}

// Runs when the object leaves scope, including during stack unwinding; only a crash or kill leaves
// the flag behind.
DirtyFlag::~DirtyFlag() { platform::remove_file(path_); }

void write_audit_line(const SqlSession& session, std::string_view sql) {
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    std::string directory = data_directory() + "/audit";
    // Created on every call before the append, so the audit directory may be deleted while the
    // engine runs.
    platform::create_directory(directory);
    append_line(directory + "/audit.log", "[" + log_time_stamp(platform::unix_time()) + "] user=" + session.user + " db=" +
                                              session.database + " result=" +
                                              (session.error_code == kSessionOk ? "ok" : "error") +
                                              " sql=" + std::string(sql) + "\n");
}

}  // namespace vok::sql
