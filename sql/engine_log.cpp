// Writing and rotating the engine log.
#include "sql/engine_log.h"

#include <cstdarg>
#include <cstdio>

#include "platform/file_io.h"
#include "platform/filesystem.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "sql/config.h"
#include "sql/limits.h"

namespace vok::sql {

namespace {

constexpr const char* kRotationFailedNotice =
    "[qxdb] err.log 轮转失败（文件可能被其他程序占用），本轮放弃，60 秒后再试\n";

std::string numbered(const std::string& path, int64_t n) { return path + "." + std::to_string(n); }

}  // namespace

// Measures the output with a null buffer first, then formats again into a string of that size; the
// second pass needs the va_copy because the first one consumed args. The extra byte takes
// vsnprintf's terminating null and is cut off after. A format that yields nothing or fails gives
// an empty string.
std::string format_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return text;
}

std::string log_time_stamp(int64_t unix_seconds) {
    platform::LocalTime t{};
    // When the time cannot be converted, the stamp falls back to 19700101_000000 instead of
    // printing unset fields.
    if (!platform::local_time(unix_seconds, t)) t = platform::LocalTime{1970, 1, 1, 0, 0, 0};
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

void EngineLog::rotate_if_due(const LogSettings& settings, int64_t tick_ms) {
    // The first call checks at once, since next_check_ms_ starts empty.
    if (next_check_ms_ && tick_ms < *next_check_ms_) return;
    next_check_ms_ = tick_ms + kLogCheckIntervalMs;
    if (settings.max_bytes <= 0) return;
    std::optional<platform::PathInfo> info = platform::examine_path(settings.path);
    if (!info || info->size < settings.max_bytes) return;

    // With keep 3: err.log.3 is removed, .2 becomes .3, .1 becomes .2, then the log becomes .1; a
    // keep below 1 still keeps one file. Only the last rename is checked.
    int64_t keep = settings.keep < 1 ? 1 : settings.keep;
    platform::remove_file(numbered(settings.path, keep));
    for (int64_t i = keep - 1; i >= 1; --i) platform::rename_replacing(numbered(settings.path, i), numbered(settings.path, i + 1));
    if (platform::rename_replacing(settings.path, numbered(settings.path, 1)) != 0) {
        std::fputs(kRotationFailedNotice, stdout);
        std::fflush(stdout);
        // A failed rotation pushes the next check out by the retry delay, so the notice reaches
        // stdout at most once per delay rather than on every line.
        next_check_ms_ = tick_ms + kLogRotateRetryMs;
    }
}

void EngineLog::write(const LogSettings& settings, std::string_view message, int64_t tick_ms, int64_t unix_seconds) {
    std::string line = "[" + log_time_stamp(unix_seconds) + "] ";
    line += message;
    line += '\n';
    // The line is built before the lock is taken, and rotation runs under the same lock as the
    // append, so no other writer appends while files are renamed.
    std::lock_guard<std::mutex> guard(lock_);
    rotate_if_due(settings, tick_ms);
    // The log is the last resort for reporting failures, so its own
    // failures have nowhere to go.
    platform::File file = platform::File::open(settings.path, platform::FileMode::Append);
    if (!file.is_open()) return;
    (void)file.append(line);
    (void)file.close();
}

EngineLog& process_engine_log() {
    static EngineLog log;
    return log;
}

void log_engine_text(std::string_view message) {
    EngineConfig config = engine_config();
    LogSettings settings{config.err_log_path, config.err_log_max_bytes, config.err_log_keep};
    // Clipped to kMaxLogMessageBytes - 1 bytes, the same limit engine_log's buffer puts on
    // formatted messages.
    process_engine_log().write(settings, message.substr(0, std::min(message.size(), kMaxLogMessageBytes - 1)),
                               platform::tick_milliseconds(), platform::unix_time());
}

void engine_log(const char* format, ...) {
    char message[kMaxLogMessageBytes];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the full length it wanted, which can exceed the buffer, while the buffer
    // holds at most sizeof message - 1 bytes of text. A negative result, a formatting failure,
    // logs nothing.
    size_t length = static_cast<size_t>(n) < sizeof message ? static_cast<size_t>(n) : sizeof message - 1;

    log_engine_text(std::string_view(message, length));
}

}  // namespace vok::sql
