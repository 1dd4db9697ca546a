// Linux implementation of binary files at offsets.
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/filesystem.h"
#include "platform/platform.h"

namespace platform {

namespace {

// Refused paths yield nothing, and accepted ones come back with every "\" turned into "/".
std::optional<std::string> system_path(std::string_view path) {
    if (!path_fits(path)) return std::nullopt;
    return native_path(path);
}

int open_flags(FileMode mode) {
    switch (mode) {
        case FileMode::Read: return O_RDONLY;
        case FileMode::ReadWrite: return O_RDWR;
        case FileMode::ReadWriteCreate: return O_RDWR | O_CREAT;
        case FileMode::Append: return O_WRONLY | O_CREAT | O_APPEND;
        case FileMode::CreateTruncate: return O_RDWR | O_CREAT | O_TRUNC;
    }
    // This is reached only for a value outside the enum, and it falls back to read-only.
    return O_RDONLY;
}

}  // namespace

File File::open(std::string_view path, FileMode mode) {
    File file;
    std::optional<std::string> p = system_path(path);
    if (!p) {
        // ENAMETOOLONG stands for any path that path_fits refuses, including one that holds a NUL
        // byte.
        file.error_ = ENAMETOOLONG;
        return file;
    }
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor out of programs this process starts. The 0644 permissions
        // apply only when the mode creates the file, and the umask may narrow them further.
        fd = ::open(p->c_str(), open_flags(mode) | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        file.error_ = errno;
        return file;
    }
    // A directory opens for reading on Linux; as a file it is useless.
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        file.error_ = EISDIR;
        return file;
    }
    file.fd_ = fd;
    file.append_only_ = mode == FileMode::Append;
    return file;
}

File::File(File&& other) noexcept : fd_(other.fd_), error_(other.error_), append_only_(other.append_only_) {
    // Only the source's descriptor is cleared, so its destructor closes nothing. Its error_ and
    // append_only_ keep their values.
    other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // The descriptor this object held is closed without reporting, as the destructor does.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        error_ = other.error_;
        append_only_ = other.append_only_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

bool File::fail(int err) {
    error_ = err;
    return false;
}

std::optional<size_t> File::read_at(uint64_t offset, std::span<char> out) {
    if (fd_ < 0) {
        fail(EBADF);
        return std::nullopt;
    }
    size_t done = 0;
    while (done < out.size()) {
        // pread leaves the file position alone and is retried from where a short read stopped. For
        // example, with a 10-byte file, offset 6 and an 8-byte span, the first call returns 4 and
        // the second returns 0, so the result is 4.
        ssize_t n = pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

bool File::read_exact_at(uint64_t offset, std::span<char> out) {
    std::optional<size_t> n = read_at(offset, out);
    if (!n) return false;
    // A short read sets error 0, which tells the caller the file ended rather than the system
    // failing.
    if (*n != out.size()) return fail(0);
    return true;
}

bool File::write_at(uint64_t offset, std::string_view bytes) {
    // Linux would put the bytes at the end of an appending file instead.
    if (fd_ < 0 || append_only_) return fail(EBADF);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        // A write that accepts nothing would make this loop spin forever, so it is reported as
        // ENOSPC.
        if (n == 0) return fail(ENOSPC);
        done += static_cast<size_t>(n);
    }
    return true;
}

std::optional<uint64_t> File::append(std::string_view bytes) {
    // The offset returned is the size measured before writing. A non-appending file gets the bytes
    // written there through write_at.
    std::optional<uint64_t> end = size();
    if (!end) return std::nullopt;
    if (!append_only_) {
        if (!write_at(*end, bytes)) return std::nullopt;
        return end;
    }
    // The system puts every write of an appending file at its end.
    size_t done = 0;
    while (done < bytes.size()) {
        // The loop continues after a partial write, because each later write also lands at the
        // end.
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
            return std::nullopt;
        }
        if (n == 0) {
            fail(ENOSPC);
            return std::nullopt;
        }
        done += static_cast<size_t>(n);
    }
    return end;
}

std::optional<uint64_t> File::size() {
    if (fd_ < 0) {
        fail(EBADF);
        return std::nullopt;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        fail(errno);
        return std::nullopt;
    }
    return static_cast<uint64_t>(st.st_size);
}

bool File::truncate(uint64_t size) {
    if (fd_ < 0) return fail(EBADF);
    while (ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        // ftruncate is retried only on EINTR, and any other error is kept in error_.
        if (errno != EINTR) return fail(errno);
    }
    return true;
}

bool File::sync() {
    if (fd_ < 0) return fail(EBADF);
    // fsync is retried on EINTR, and the first other error ends the call with that error kept.
    while (fsync(fd_) != 0) {
        if (errno != EINTR) return fail(errno);
    }
    return true;
}

bool File::close() {
    if (fd_ < 0) return fail(EBADF);
    int fd = fd_;
    // fd_ is cleared before the close call, so even a failed close leaves the object closed. The
    // destructor then cannot close a descriptor number that may since have been reused.
    fd_ = -1;
    // Linux releases the descriptor even when close reports EINTR, so it
    // is never retried.
    if (::close(fd) != 0) return fail(errno);
    return true;
}

int sync_directory(std::string_view path) {
    // An empty path means the current directory.
    std::optional<std::string> p = system_path(path.empty() ? std::string_view(".") : path);
    if (!p) return ENAMETOOLONG;
    // O_DIRECTORY makes the open fail with ENOTDIR on anything that is not a directory.
    int fd = ::open(p->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    while (fsync(fd) != 0) {
        if (errno == EINTR) continue;
        // Some file systems keep no directory state to force and say so
        // with EINVAL; there is then nothing that could be lost.
        if (errno != EINVAL) err = errno;
        break;
    }
    ::close(fd);
    // The result is 0 when fsync succeeded or answered EINVAL.
    return err;
}

int rename_replacing(std::string_view from, std::string_view to) {
    std::optional<std::string> a = system_path(from);
    std::optional<std::string> b = system_path(to);
    // When either path is refused, ENAMETOOLONG is returned without touching the file system.
    if (!a || !b) return ENAMETOOLONG;
    // rename(2) replaces an existing target atomically.
    return ::rename(a->c_str(), b->c_str()) == 0 ? 0 : errno;
}

std::string error_text(int err) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may not be in the buffer.
    const char* text = strerror_r(err, buffer, sizeof buffer);
    return text ? std::string(text) : std::string();
}

// ENOTDIR counts as not found because a path such as "a.txt/b", whose leading part is a file,
// names nothing.
bool is_not_found_error(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace platform
