// Linux implementation of files and directories by path.
#include "platform/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace platform {

namespace {

// The most bytes /proc/self/exe is read into: room for the 1400 UTF-16
// units a program path may have, at up to three bytes each.
constexpr size_t kProgramPathBytes = 4200;

// Paths that pass path_fits in the system's form; nothing for the others.
std::optional<std::string> system_path(std::string_view path) {
    if (!path_fits(path)) return std::nullopt;
    return native_path(path);
}

PathInfo info_from(const struct stat& st, bool is_link) {
    PathInfo info;
    info.is_directory = S_ISDIR(st.st_mode);
    // A directory's size is forced to 0, as PathInfo promises, whatever st_size holds.
    info.size = info.is_directory ? 0 : static_cast<int64_t>(st.st_size);
    info.is_link = is_link;
    info.modified_seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    info.modified_nanoseconds = static_cast<int32_t>(st.st_mtim.tv_nsec);
    return info;
}

}  // namespace

bool path_fits(std::string_view path) {
    size_t units = 0;
    for (unsigned char c : path) {
        // A NUL byte would make the system see a shorter path.
        if (c == 0) return false;
        // Every byte that starts a character is one unit; a four-byte
        // sequence needs a surrogate pair.
        if ((c & 0xC0) != 0x80) ++units;
        // The C3 A9 two-byte sequence counts one unit, since its A9 continuation byte is skipped.
        // A four-byte sequence starting with F0 counts two.
        if (c >= 0xF0) ++units;
    }
    // A strict comparison leaves a unit for the terminator, so 1023 units pass and 1024 fail.
    return units < kPathUnits;
}

std::optional<std::string> real_path(std::string_view path) {
    std::optional<std::string> p = system_path(path);
    if (!p) return std::nullopt;
    // With a null buffer, realpath allocates the result with malloc, which is freed just below
    // once it has been copied.
    char* resolved = realpath(p->c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::optional<PathInfo> examine_path(std::string_view path) {
    std::optional<std::string> p = system_path(path);
    if (!p) return std::nullopt;
    struct stat st;
    // lstat tells whether the name itself is a link. Only then is the target examined, and a
    // dangling link fails that stat and yields nothing.
    if (lstat(p->c_str(), &st) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) return info_from(st, false);
    struct stat target;
    if (stat(p->c_str(), &target) != 0) return std::nullopt;
    return info_from(target, true);
}

struct DirectoryReader::State {
    DIR* dir = nullptr;
    ~State() {
        if (dir) closedir(dir);
    }
};

DirectoryReader::DirectoryReader(std::string_view path) : state_(std::make_unique<State>()) {
    // A refused path leaves dir null, so is_open reports false and next returns false at once.
    if (std::optional<std::string> p = system_path(path)) state_->dir = opendir(p->c_str());
}

DirectoryReader::~DirectoryReader() = default;

bool DirectoryReader::is_open() const { return state_->dir != nullptr; }

bool DirectoryReader::next(DirectoryEntry& entry) {
    if (!state_->dir) return false;
    // readdir returns null both at the end and on an error, and this loop treats the two alike.
    while (struct dirent* d = readdir(state_->dir)) {
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        entry.name = d->d_name;
        entry.is_link = d->d_type == DT_LNK;
        entry.is_directory = d->d_type == DT_DIR;
        if (d->d_type == DT_UNKNOWN || d->d_type == DT_LNK) {
            // The kind is not in the entry, or the entry is a link whose
            // target decides whether it counts as a directory.
            int fd = dirfd(state_->dir);
            struct stat st;
            // For a DT_UNKNOWN entry, is_link comes from a stat that does not follow links. If
            // that stat fails, is_link stays false.
            if (d->d_type == DT_UNKNOWN && fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                entry.is_link = S_ISLNK(st.st_mode);
            // This stat follows links, so a dangling link or a failed stat counts as not a
            // directory.
            entry.is_directory = fstatat(fd, d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        return true;
    }
    return false;
}

CreateResult create_directory(std::string_view path, bool owner_only) {
    std::optional<std::string> p = system_path(path);
    if (!p) return CreateResult::Failed;
    // The umask may narrow both modes.
    if (mkdir(p->c_str(), owner_only ? 0700 : 0777) == 0) return CreateResult::Created;
    // Exists is returned for any existing name, even when it is a file rather than a directory.
    return errno == EEXIST ? CreateResult::Exists : CreateResult::Failed;
}

CreateResult create_new_file(std::string_view path) {
    std::optional<std::string> p = system_path(path);
    if (!p) return CreateResult::Failed;
    // O_EXCL makes the open fail with EEXIST when the name exists, even as a symbolic link, so an
    // existing file is never opened.
    int fd = open(p->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? CreateResult::Exists : CreateResult::Failed;
    // A failed close reports Failed even though the file now exists.
    return close(fd) == 0 ? CreateResult::Created : CreateResult::Failed;
}

bool remove_file(std::string_view path) {
    std::optional<std::string> p = system_path(path);
    return p && unlink(p->c_str()) == 0;
}

bool remove_directory(std::string_view path) {
    std::optional<std::string> p = system_path(path);
    return p && rmdir(p->c_str()) == 0;
}

bool rename_path(std::string_view from, std::string_view to) {
    std::optional<std::string> a = system_path(from);
    std::optional<std::string> b = system_path(to);
    // When either path is refused, rename is never called.
    return a && b && rename(a->c_str(), b->c_str()) == 0;
}

std::FILE* open_existing_file(std::string_view path) {
    std::optional<std::string> p = system_path(path);
    if (!p) return nullptr;
    std::FILE* f = std::fopen(p->c_str(), "rb");
    if (!f) return nullptr;
    struct stat st;
    // On Linux, fopen in read mode succeeds on a directory, and fstat is what rules it out here.
    if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
        std::fclose(f);
        return nullptr;
    }
    return f;
}

bool is_same_file(std::FILE* open, std::string_view path) {
    std::optional<std::string> p = system_path(path);
    struct stat a;
    struct stat b;
    // Equal device and inode numbers mean the same file, whether the path reaches it directly, by
    // a hard link or through symbolic links. open must be a valid stream.
    return p && fstat(fileno(open), &a) == 0 && stat(p->c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

std::optional<std::string> program_path() {
    char buffer[kProgramPathBytes];
    // readlink writes no terminator, and n is the length of the path.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    // A full buffer may hold a cut path.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
}

std::string temp_base() {
    std::optional<std::string> dir = env_value("TMPDIR");
    // An empty TMPDIR counts as unset.
    if (dir && !dir->empty()) return *dir;
    return "/tmp";
}

}  // namespace platform
