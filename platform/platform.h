// The operating-system layer. Everything vok asks of the system goes
// through these functions; nothing outside platform/ includes OS headers.
// Paths are UTF-8 and may separate their parts with "\" or "/".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Prepares the console for UTF-8 text (code pages on systems that have them).
void console_init();

// The program's arguments as UTF-8 strings, the program path first.
std::vector<std::string> command_line(int argc, char** argv);

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> env_value(const char* name);

// The process environment as "NAME=VALUE" entries (the CGI front end
// reads every variable the web server passed).
std::vector<std::string> environment_entries();

// True when standard input is a terminal rather than a pipe or a file.
bool stdin_is_terminal();

// The path as the system wants it: "\" becomes "/".
std::string native_path(std::string_view path);

// Opens a file by its UTF-8 path with an fopen mode ("rb", "wb", ...);
// null when it cannot be opened or the path cannot be handed to the
// system (a NUL byte, too long).
std::FILE* open_file(std::string_view path, const char* mode);

// A stream that hands every block it writes to `write` with `context`,
// which answers how many of the bytes it took; null when none can be made.
// The stream is buffered like a file and cannot be read.
using StreamWriter = size_t (*)(void* context, const char* bytes, size_t size);
std::FILE* open_writer_stream(void* context, StreamWriter write);

// Holds a stream's lock for its lifetime: what other threads write to the
// stream waits until the holder's writes are done, so a line written in
// several calls stays whole.
class StreamLock {
public:
    explicit StreamLock(std::FILE* stream);
    ~StreamLock();
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;

private:
    std::FILE* stream_;
};

// Reads a whole regular file. False when it cannot be opened or read,
// or when the path names a directory.
bool read_file(std::string_view path, std::string& out);

// True when the path names a regular file that can be opened for reading.
bool is_readable_file(std::string_view path);

// Writes the bytes to the file, replacing it. False when it cannot be
// opened or written.
bool write_file(std::string_view path, std::string_view bytes);

// Seconds since 1970-01-01 00:00:00 UTC.
int64_t unix_time();

// Milliseconds since 1970-01-01 00:00:00 UTC, from the system's wall clock
// (which may be set back).
int64_t unix_time_milliseconds();

// A local calendar time: year (e.g. 2024), month 1-12, day 1-31,
// hour 0-23, minute 0-59, second 0-60.
struct LocalTime {
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
};

// The local calendar time of a Unix time stamp, in the time zone named by
// the TZ environment variable (the system's zone when unset). False when
// the system cannot convert it.
bool local_time(int64_t unix_seconds, LocalTime& out);

// The Unix time stamp of a local calendar time, with the daylight-saving
// state left for the system to decide. The fields must be in their usual
// ranges. Nothing when the system cannot convert it.
std::optional<int64_t> local_to_unix(const LocalTime& local);

// Size and alignment of the large pages that advise_large_pages asks for.
inline constexpr size_t kLargePageSize = size_t{2} << 20;

// Tells the system that the memory [p, p + size), which starts on a
// kLargePageSize boundary, is best backed by large pages: touching fresh
// memory then costs one fault per large page instead of one per small
// page. A hint only; where unsupported it does nothing.
void advise_large_pages(void* p, size_t size);

}  // namespace platform
