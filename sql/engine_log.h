// The engine log, D/err.log: one line per event, "[YYYYmmdd_HHMMSS] "
// in local time, the message and a line feed, appended under a
// process-wide lock. The log rotates by size into err.log.1 ... err.log.N.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vok::sql {

// Where the log goes and when it rotates (from the configuration).
struct LogSettings {
    std::string path;
    int64_t max_bytes = 0;  // rotate at this size; 0 never
    int64_t keep = 1;       // rotated files kept
};

class EngineLog {
public:
    // Appends one line stamped with the local time of `unix_seconds`.
    // `tick_ms` is a monotonic clock: the size is checked at most every
    // 2000 ms of it, and not for 60 s after a rotation that failed.
    void write(const LogSettings& settings, std::string_view message, int64_t tick_ms, int64_t unix_seconds);

private:
    void rotate_if_due(const LogSettings& settings, int64_t tick_ms);

    std::mutex lock_;
    std::optional<int64_t> next_check_ms_;
};

// The log of this process.
EngineLog& process_engine_log();

// Formats a message printf-style and writes it to the process log with
// the current configuration's settings, clock and local time.
void engine_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf-style formatting into a string, for messages built from the
// format constants.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes a message that is already whole (no formatting) to the process
// log.
void log_engine_text(std::string_view message);

// "%Y%m%d_%H%M%S" of a Unix time in the local time zone.
std::string log_time_stamp(int64_t unix_seconds);

}  // namespace vok::sql
