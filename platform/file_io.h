// Binary files opened by path and read or written at explicit offsets,
// without a user-space buffer: what a write call accepted has reached the
// system, and sync() asks the system to put it on the disk. Storage code
// that must survive a crash builds on this (write beside, sync, rename over,
// sync the directory). Paths are UTF-8 and may separate their parts with
// "\" or "/"; a path that path_fits refuses fails to open.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

enum class FileMode {
    Read,             // an existing file, read only
    ReadWrite,        // an existing file, read and written anywhere
    ReadWriteCreate,  // as ReadWrite, created empty when missing
    Append,           // written only at its end, created when missing
    CreateTruncate,   // created, or emptied when it exists; read and written
};

// One open file. Move-only; the destructor closes a file that is still
// open without reporting, so code that must know whether the close worked
// calls close() itself.
class File {
public:
    File() = default;
    // Opens the file; is_open() tells whether it worked and error() why not.
    static File open(std::string_view path, FileMode mode);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const { return fd_ >= 0; }
    // The system's error number of the last call that failed (0 for none).
    int error() const { return error_; }

    // Reads up to out.size() bytes at the offset; the count read, which is
    // short only at the end of the file. Nothing on a read error.
    std::optional<size_t> read_at(uint64_t offset, std::span<char> out);
    // Reads exactly out.size() bytes at the offset; false on an error or
    // when the file ends first.
    bool read_exact_at(uint64_t offset, std::span<char> out);
    // Writes all the bytes at the offset; false when any could not be
    // written (some may have been). Not for files opened with Append.
    bool write_at(uint64_t offset, std::string_view bytes);
    // Writes all the bytes at the current end of the file; the offset
    // where they begin, or nothing when any could not be written.
    std::optional<uint64_t> append(std::string_view bytes);
    // The current size of the file.
    std::optional<uint64_t> size();
    // Cuts the file to the size (or extends it with zero bytes).
    bool truncate(uint64_t size);
    // Forces the file's content and size to the disk.
    bool sync();
    // Closes the file; false when the system reported a failure (the file
    // is closed all the same).
    bool close();

private:
    bool fail(int err);

    int fd_ = -1;
    int error_ = 0;
    bool append_only_ = false;  // opened with FileMode::Append
};

// Forces a directory's entries (names created, renamed or removed in it)
// to the disk. 0, or the system's error number.
int sync_directory(std::string_view path);

// Gives `from` the name `to` in one step, replacing a file that has that
// name: a reader sees the old file or the new one, never neither. Both
// must be on the same volume. 0, or the system's error number.
int rename_replacing(std::string_view from, std::string_view to);

// The system's text for an error number, for log lines.
std::string error_text(int err);

// True when the error number says that the path names nothing.
bool is_not_found_error(int err);

}  // namespace platform
