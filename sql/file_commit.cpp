// Syncing and atomically replacing files.
#include "sql/file_commit.h"

#include <mutex>

#include "platform/filesystem.h"
#include "sql/engine_log.h"
#include "sql/read_cache.h"

namespace vok::sql {

namespace {

constexpr const char* kLogMissingFile = "commit_tmp_file: f is NULL path=%s";
constexpr const char* kLogSyncFailed = "commit_tmp_file: sync_stream failed tmp=%s errno=%d %s";
constexpr const char* kLogCloseFailed = "commit_tmp_file: fclose failed tmp=%s errno=%d %s";
constexpr const char* kLogRenameFailed = "commit_tmp_file: rename failed tmp=%s -> %s errno=%d";
constexpr const char* kLogDirectorySyncFailed = "commit_tmp_file: directory sync failed dir=%s errno=%d %s";
constexpr const char* kLogOpenFailed = "replace_file_atomically: open failed tmp=%s errno=%d %s";
constexpr const char* kLogWriteFailed = "replace_file_atomically: write failed tmp=%s errno=%d %s";
constexpr const char* kLogCopyFailed = "copy_file_atomically: %s failed from=%s to=%s errno=%d %s";

// Files are copied in pieces of this size: large enough for few calls,
// small enough not to matter beside a table's rows.
constexpr size_t kCopyPieceBytes = size_t{1} << 20;

// Counts the syncs of "full" mode so that only every N-th forces the disk.
struct FullSyncCounter {
    // Shared by every file in the process, so with full_every 4 the fourth sync call overall
    // forces the disk, whichever file it is for.
    std::mutex lock;
    uint64_t calls = 0;
};

FullSyncCounter& full_sync_counter() {
    static FullSyncCounter counter;
    return counter;
}

}  // namespace

bool sync_stream(platform::File& file, SyncMode mode, int64_t full_every) {
    // Off succeeds even for a file that is not open.
    if (mode == SyncMode::Off) return true;
    // Writes are unbuffered: what was written is with the system already,
    // which is all "normal" asks for.
    if (!file.is_open()) return false;
    if (mode == SyncMode::Normal) return true;
    if (full_every > 1) {
        FullSyncCounter& counter = full_sync_counter();
        std::lock_guard<std::mutex> guard(counter.lock);
        // With full_every 4, calls 1 to 3 return true without a disk sync and call 4 syncs; a
        // full_every of 1 or below syncs on every call.
        if (++counter.calls % static_cast<uint64_t>(full_every) != 0) return true;
    }
    return file.sync();
}

bool sync_stream(platform::File& file) { return sync_stream(file, sync_mode(), sync_full_every()); }

std::string tmp_path_for(std::string_view final_path) { return std::string(final_path) + ".tmp"; }

// "a/b/c" gives "a/b", "/x" gives "/", and "x" gives "."; a backslash splits the path just as a
// slash does.
std::string parent_directory(std::string_view path) {
    size_t slash = path.find_last_of("/\\");
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

bool path_exists(std::string_view path) { return !path.empty() && platform::examine_path(path).has_value(); }

bool remove_if_present(std::string_view path) {
    if (path.empty()) return true;
    // True when the removal worked or when, after a failed removal, nothing is at the path any
    // more.
    return platform::remove_file(path) || !path_exists(path);
}

bool commit_tmp_file(platform::File& tmp, std::string_view tmp_path, std::string_view final_path) {
    // Owned copies, so that c_str gives a terminated string for the log formats.
    std::string tmp_name(tmp_path);
    std::string final_name(final_path);
    if (!tmp.is_open()) {
        engine_log(kLogMissingFile, final_name.c_str());
        return false;
    }
    SyncMode mode = sync_mode();
    // Syncing before the close and the rename puts the content on disk before the final name can
    // point at it; on failure the temporary file is closed and removed, and the final file stays
    // as it was.
    if (!sync_stream(tmp, mode, sync_full_every())) {
        int err = tmp.error();
        engine_log(kLogSyncFailed, tmp_name.c_str(), err, platform::error_text(err).c_str());
        (void)tmp.close();
        platform::remove_file(tmp_name);
        return false;
    }
    if (!tmp.close()) {
        int err = tmp.error();
        engine_log(kLogCloseFailed, tmp_name.c_str(), err, platform::error_text(err).c_str());
        platform::remove_file(tmp_name);
        return false;
    }
    // Done after the temporary file is closed and before the rename, so it happens even when the
    // rename then fails.
    invalidate_read_cache();
    if (int err = platform::rename_replacing(tmp_name, final_name); err != 0) {
        // The temporary file is left in place on this path.
        engine_log(kLogRenameFailed, tmp_name.c_str(), final_name.c_str(), err);
        return false;
    }
    // Both normal and full modes sync the directory; only off skips it.
    if (mode != SyncMode::Off) {
        std::string dir = parent_directory(final_name);
        if (int err = platform::sync_directory(dir); err != 0) {
            engine_log(kLogDirectorySyncFailed, dir.c_str(), err, platform::error_text(err).c_str());
            return false;
        }
    }
    return true;
}

Status replace_file_atomically(std::string_view final_path, std::string_view bytes) {
    std::string tmp_path = tmp_path_for(final_path);
    // CreateTruncate empties any temporary file that an earlier failed commit left under this
    // name.
    platform::File tmp = platform::File::open(tmp_path, platform::FileMode::CreateTruncate);
    if (!tmp.is_open()) {
        int err = tmp.error();
        engine_log(kLogOpenFailed, tmp_path.c_str(), err, platform::error_text(err).c_str());
        return Status::failure("cannot create " + tmp_path);
    }
    // Empty bytes give an empty file without any write call.
    if (!bytes.empty() && !tmp.write_at(0, bytes)) {
        int err = tmp.error();
        engine_log(kLogWriteFailed, tmp_path.c_str(), err, platform::error_text(err).c_str());
        (void)tmp.close();
        platform::remove_file(tmp_path);
        return Status::failure("cannot write " + tmp_path);
    }
    if (!commit_tmp_file(tmp, tmp_path, final_path)) return Status::failure("cannot replace " + std::string(final_path));
    return Status::success();
}

Result<bool> copy_file_atomically(std::string_view from, std::string_view to) {
    std::string from_path(from);
    std::string to_path(to);
    // Logs the failed step with its error and turns it into a failure that names both paths.
    auto failed = [&](const char* step, int err) {
        engine_log(kLogCopyFailed, step, from_path.c_str(), to_path.c_str(), err, platform::error_text(err).c_str());
        return Status::failure("cannot copy " + from_path + " to " + to_path + ": " + step);
    };
    platform::File source = platform::File::open(from_path, platform::FileMode::Read);
    if (!source.is_open()) {
        // A missing source returns false before any temporary file is created, so `to` stays
        // untouched.
        if (platform::is_not_found_error(source.error())) return false;
        return failed("open", source.error());
    }
    std::string tmp_path = tmp_path_for(to_path);
    platform::File tmp = platform::File::open(tmp_path, platform::FileMode::CreateTruncate);
    if (!tmp.is_open()) return failed("create", tmp.error());
    std::string piece(kCopyPieceBytes, '\0');
    for (uint64_t at = 0;;) {
        std::optional<size_t> n = source.read_at(at, piece);
        // A read failure reports the source's error and a write failure the temporary file's;
        // either way the temporary file is closed and removed.
        if (!n || (*n > 0 && !tmp.write_at(at, std::string_view(piece).substr(0, *n)))) {
            Status s = failed(n ? "write" : "read", n ? tmp.error() : source.error());
            (void)tmp.close();
            platform::remove_file(tmp_path);
            return s;
        }
        // A short read ends the copy. For a 2.5 MiB file, the reads at 0 and at 1 MiB return full
        // pieces and the one at 2 MiB returns 0.5 MiB. For exactly 2 MiB a third read returns 0,
        // which writes nothing and stops.
        if (*n < piece.size()) break;
        at += *n;
    }
    if (!commit_tmp_file(tmp, tmp_path, to_path)) return Status::failure("cannot commit " + to_path);
    return true;
}

}  // namespace vok::sql
