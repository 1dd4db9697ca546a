// Files and directories by path: examining, listing, creating, removing
// and renaming them, and the places the program itself lives in. Paths are
// UTF-8 and may separate their parts with "\" or "/". A path the system
// boundary cannot hold (see path_fits) fails every operation here the way
// a path that does not exist fails it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Room for a path at the system boundary, in UTF-16 units including the
// terminator: the size of the path buffers every platform shares, so that
// a script meets the same limit everywhere.
inline constexpr size_t kPathUnits = 1024;

// True when the path can be handed to the system: no NUL byte, and at most
// kPathUnits - 1 units once written as UTF-16.
bool path_fits(std::string_view path);

// What examining a path tells. Symbolic links are followed for the kind,
// size and time; is_link tells whether the name itself is a link.
struct PathInfo {
    int64_t size = 0;  // bytes; 0 for a directory
    bool is_directory = false;
    bool is_link = false;
    int64_t modified_seconds = 0;      // Unix time of the last write
    int32_t modified_nanoseconds = 0;  // 0-999999999 within that second
};

// Examines a path without opening it; nothing when it cannot be examined.
std::optional<PathInfo> examine_path(std::string_view path);

// One entry of a directory listing.
struct DirectoryEntry {
    std::string name;
    bool is_directory = false;  // the entry, or what it links to, is a directory
    bool is_link = false;       // the entry itself is a symbolic link
};

// The entries of one directory in the order the system gives them,
// hidden ones included, "." and ".." left out. The listing stays open
// until the reader is destroyed.
class DirectoryReader {
public:
    explicit DirectoryReader(std::string_view path);
    ~DirectoryReader();
    DirectoryReader(const DirectoryReader&) = delete;
    DirectoryReader& operator=(const DirectoryReader&) = delete;

    // False when the directory could not be opened.
    bool is_open() const;
    // The next entry; false at the end.
    bool next(DirectoryEntry& entry);

private:
    struct State;
    std::unique_ptr<State> state_;
};

enum class CreateResult { Created, Exists, Failed };

// Creates one directory level (the parent must exist); with owner_only
// nobody but its owner may enter it.
CreateResult create_directory(std::string_view path, bool owner_only = false);
// Creates a new empty file that only its owner may read and write, never
// opening one that already exists.
CreateResult create_new_file(std::string_view path);

// Removes a file (not a directory); false when it could not.
bool remove_file(std::string_view path);
// Removes an empty directory; false when it could not.
bool remove_directory(std::string_view path);
// Gives a file or directory a new name, possibly in another directory of
// the same volume; false when it could not.
bool rename_path(std::string_view from, std::string_view to);

// Opens an existing file for binary reading; null when it cannot be opened
// or is a directory.
std::FILE* open_existing_file(std::string_view path);
// True when the path names the very file that `open` has open.
bool is_same_file(std::FILE* open, std::string_view path);

// The absolute path of an existing file or directory with every symbolic
// link, "." and ".." resolved; nothing when it does not exist or cannot be
// resolved.
std::optional<std::string> real_path(std::string_view path);

// The full path of the running program; nothing when the system will not
// tell.
std::optional<std::string> program_path();

// The directory for temporary files and directories.
std::string temp_base();

}  // namespace platform
