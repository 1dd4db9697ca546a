// Linux implementation of the operating-system layer.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "platform/filesystem.h"

extern char** environ;

namespace platform {

void console_init() {
    // Linux terminals speak UTF-8 already; nothing to switch.
}

std::vector<std::string> command_line(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::vector<std::string> environment_entries() {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
    return entries;
}

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

std::string native_path(std::string_view path) {
    std::string p(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

std::FILE* open_file(std::string_view path, const char* mode) {
    // A NUL inside the path would make the system see a shorter one.
    if (!path_fits(path)) return nullptr;
    return std::fopen(native_path(path).c_str(), mode);
}

namespace {

// The first piece read_file reads of a file whose size the system does not
// tell (a pipe, a special file).
constexpr size_t kReadPiece = 65536;

struct WriterCookie {
    void* context;
    StreamWriter write;
};

ssize_t write_to_writer(void* cookie, const char* bytes, size_t size) {
    auto* writer = static_cast<WriterCookie*>(cookie);
    return static_cast<ssize_t>(writer->write(writer->context, bytes, size));
}

int close_writer(void* cookie) {
    std::unique_ptr<WriterCookie> owned(static_cast<WriterCookie*>(cookie));
    return 0;
}

}  // namespace

std::FILE* open_writer_stream(void* context, StreamWriter write) {
    // The stream owns the cookie from here on and frees it when closed.
    auto cookie = std::make_unique<WriterCookie>(WriterCookie{context, write});
    cookie_io_functions_t functions{};
    functions.write = write_to_writer;
    functions.close = close_writer;
    std::FILE* stream = fopencookie(cookie.get(), "w", functions);
    if (stream) cookie.release();
    return stream;
}

StreamLock::StreamLock(std::FILE* stream) : stream_(stream) { flockfile(stream_); }

StreamLock::~StreamLock() { funlockfile(stream_); }

bool read_file(std::string_view path, std::string& out) {
    if (!path_fits(path)) return false;
    int fd = open(native_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return false;
    }
    // Room for the whole file and one byte more, so that a file read
    // whole is followed by one read that finds its end.
    out.clear();
    size_t length = 0;
    out.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : kReadPiece);
    bool ok = true;
    for (;;) {
        if (length == out.size()) out.resize(out.size() * 2);
        ssize_t n = read(fd, out.data() + length, out.size() - length);
        if (n > 0) {
            length += static_cast<size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    close(fd);
    out.resize(length);
    return ok;
}

bool is_readable_file(std::string_view path) {
    if (!path_fits(path)) return false;
    std::string p = native_path(path);
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), R_OK) == 0;
}

bool write_file(std::string_view path, std::string_view bytes) {
    std::FILE* f = open_file(path, "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = (std::fclose(f) == 0) && ok;
    return ok;
}

int64_t unix_time() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t unix_time_milliseconds() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool local_time(int64_t unix_seconds, LocalTime& out) {
    time_t t = static_cast<time_t>(unix_seconds);
    if (static_cast<int64_t>(t) != unix_seconds) return false;
    // tzset picks up a TZ that changed since the last conversion;
    // localtime_r alone need not look at it again.
    tzset();
    struct tm tm;
    if (!localtime_r(&t, &tm)) return false;
    out = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    return true;
}

std::optional<int64_t> local_to_unix(const LocalTime& local) {
    tzset();
    struct tm tm = {};
    tm.tm_year = local.year - 1900;
    tm.tm_mon = local.month - 1;
    tm.tm_mday = local.day;
    tm.tm_hour = local.hour;
    tm.tm_min = local.minute;
    tm.tm_sec = local.second;
    tm.tm_isdst = -1;
    // mktime returns -1 both on failure and for the instant one second
    // before 1970; tm_wday is left alone only on failure.
    tm.tm_wday = -1;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1) && tm.tm_wday == -1) return std::nullopt;
    return static_cast<int64_t>(t);
}

void advise_large_pages(void* p, size_t size) {
#ifdef MADV_HUGEPAGE
    madvise(p, size, MADV_HUGEPAGE);
#else
    (void)p;
    (void)size;
#endif
}

}  // namespace platform
