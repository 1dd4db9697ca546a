// Making, undoing and finishing the backups of an ALTER TABLE.
#include "sql/alter_backup.h"

#include <mutex>
#include <set>
#include <vector>

#include "platform/file_io.h"
#include "platform/filesystem.h"
#include "sql/config.h"
#include "sql/engine_log.h"
#include "sql/file_commit.h"
#include "sql/limits.h"
#include "sql/small_files.h"
#include "sql/table_paths.h"

namespace vok::sql {

namespace {

constexpr const char* kLogMarkerPresent = "alter-backup: t.alter.commit exists already db=%s tbl=%s";
constexpr const char* kLogBackupFailed = "alter-backup: backup failed db=%s tbl=%s file=%s: %s";
constexpr const char* kLogUndone = "alter-undo: restored from backups db=%s tbl=%s";
constexpr const char* kLogUndoFailed = "alter-undo: failed db=%s tbl=%s: %s";
constexpr const char* kLogFinishFailed = "alter-finish: failed db=%s tbl=%s: %s";
constexpr const char* kLogBackupLeft = "alter-finish: backup not removed path=%s";

// absent_extensions matches kAbsentKey only at the start of a line, so the tbl= line is never
// taken for an absent entry.
constexpr std::string_view kTableKey = "tbl=";
constexpr std::string_view kAbsentKey = "absent=";

// The t.alter.commit files of the ALTERs this process is running.
struct AlterRegistry {
    std::mutex lock;
    std::set<std::string> markers;
};

AlterRegistry& alter_registry() {
    static AlterRegistry registry;
    return registry;
}

void register_alter(const std::string& marker) {
    AlterRegistry& r = alter_registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.markers.insert(marker);
}

void unregister_alter(const std::string& marker) {
    AlterRegistry& r = alter_registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.markers.erase(marker);
}

bool is_registered(const std::string& marker) {
    AlterRegistry& r = alter_registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.markers.count(marker) != 0;
}

// Syncs the directory of `path` unless the sync mode is off; 0 or the
// system's error number.
int sync_parent(const std::string& path) {
    if (sync_mode() == SyncMode::Off) return 0;
    return platform::sync_directory(parent_directory(path));
}

// The extensions t.alter.commit lists as absent.
std::set<std::string, std::less<>> absent_extensions(std::string_view marker) {
    // std::less<> lets count look up a string_view extension without building a string. For
    // "tbl=t\nabsent=.off\nabsent=.defaults\n" the set is {".off", ".defaults"}. The loop ends
    // when nothing follows the last newline.
    std::set<std::string, std::less<>> absent;
    while (!marker.empty()) {
        size_t end = marker.find('\n');
        std::string_view line = marker.substr(0, end);
        marker = end == std::string_view::npos ? std::string_view() : marker.substr(end + 1);
        if (line.starts_with(kAbsentKey)) absent.emplace(line.substr(kAbsentKey.size()));
    }
    return absent;
}

}  // namespace

Result<AlterBackup> AlterBackup::make(std::string_view database, std::string_view table) {
    std::string dir = data_directory();
    std::string db(database);
    std::string tbl(table);
    std::string marker = table_file_path(dir, database, table, kAlterCommitExt);
    // An empty marker path is treated as a table name that gives no path, and nothing is written.
    if (marker.empty()) return Status::failure("bad table path");
    if (path_exists(marker)) {
        engine_log(kLogMarkerPresent, db.c_str(), tbl.c_str());
        return Status::failure("an earlier ALTER TABLE of the table was not undone");
    }

    std::string content = std::string(kTableKey) + tbl + "\n";
    std::vector<std::string> made;
    // On any failure before the marker exists, the backups copied so far and their temporary files
    // are removed. Without a marker, nothing would ever restore from them.
    auto abandon = [&](std::string_view file, const Status& why) {
        engine_log(kLogBackupFailed, db.c_str(), tbl.c_str(), std::string(file).c_str(), why.message().c_str());
        for (const std::string& backup : made) {
            platform::remove_file(backup);
            platform::remove_file(tmp_path_for(backup));
        }
        return why;
    };
    for (std::string_view ext : kAlterBackedUpExts) {
        std::string file = table_file_path(dir, database, table, ext);
        std::string backup = file + std::string(kBackupSuffix);
        // True when the file existed and was copied. False when there was no file to copy, which
        // the marker records as absent.
        Result<bool> copied = copy_file_atomically(file, backup);
        if (!copied.ok()) return abandon(file, copied.status());
        if (*copied) {
            made.push_back(backup);
            continue;
        }
        content += std::string(kAbsentKey) + std::string(ext) + "\n";
        // A backup left by an earlier ALTER that died while backing up
        // would otherwise be restored in place of the missing file.
        if (!remove_if_present(backup)) return abandon(file, Status::failure("cannot remove old " + backup));
    }
    // The marker is written only after every backup is committed, so whenever it exists the
    // backups are complete.
    if (Status s = replace_file_atomically(marker, content); !s.ok()) return abandon(marker, s);

    // Registered so that alter_left_unfinished in this process does not take the marker for a dead
    // process's remains.
    register_alter(marker);
    AlterBackup backup;
    backup.marker_path_ = std::move(marker);
    backup.database_ = std::move(db);
    backup.table_ = std::move(tbl);
    return backup;
}

AlterBackup::AlterBackup(AlterBackup&& other) noexcept
    : marker_path_(std::move(other.marker_path_)),
      database_(std::move(other.database_)),
      table_(std::move(other.table_)) {
    // Clearing the source's marker path makes its destructor, undo and finish do nothing.
    other.marker_path_.clear();
}

AlterBackup& AlterBackup::operator=(AlterBackup&& other) noexcept {
    if (this != &other) {
        // An ALTER this object still holds is undone before it takes over the other's.
        if (!marker_path_.empty()) (void)undo();
        marker_path_ = std::move(other.marker_path_);
        database_ = std::move(other.database_);
        table_ = std::move(other.table_);
        other.marker_path_.clear();
    }
    return *this;
}

AlterBackup::~AlterBackup() {
    if (!marker_path_.empty()) (void)undo();
}

void AlterBackup::release() {
    // After this, both undo and finish report the ALTER as over.
    unregister_alter(marker_path_);
    marker_path_.clear();
}

Status AlterBackup::undo() {
    if (marker_path_.empty()) return Status::failure("the ALTER is over already");
    // Works from the marker on disk rather than from this object, so it takes the same path as
    // recovery.
    Status s = undo_alter_backups(database_, table_);
    // Whether or not it worked, the marker now belongs to recovery, which
    // tries again when the table is next opened.
    release();
    return s;
}

Status AlterBackup::finish() {
    if (marker_path_.empty()) return Status::failure("the ALTER is over already");
    std::string dir = data_directory();
    // The marker goes first, and for good, before the backups: a marker
    // without its backups would "undo" by keeping the new files and
    // removing those the ALTER created.
    Status result = Status::success();
    // The directory is synced after the marker is removed, so the removal is on disk before any
    // backup goes. If either step fails, the ALTER stays open and no backup is touched.
    if (!remove_if_present(marker_path_)) {
        result = Status::failure("cannot remove " + marker_path_);
    } else if (int err = sync_parent(marker_path_); err != 0) {
        result = Status::failure("cannot sync the directory: " + platform::error_text(err));
    }
    if (!result.ok()) {
        engine_log(kLogFinishFailed, database_.c_str(), table_.c_str(), result.message().c_str());
        return result;
    }
    for (std::string_view ext : kAlterBackedUpExts) {
        std::string backup = table_file_path(dir, database_, table_, ext) + std::string(kBackupSuffix);
        // A backup that cannot be removed is only logged: with the marker gone it is never
        // restored.
        if (!remove_if_present(backup)) engine_log(kLogBackupLeft, backup.c_str());
    }
    release();
    return Status::success();
}

Status undo_alter_backups(std::string_view database, std::string_view table) {
    std::string dir = data_directory();
    std::string db(database);
    std::string tbl(table);
    std::string marker_path = table_file_path(dir, database, table, kAlterCommitExt);
    if (marker_path.empty()) return Status::failure("bad table path");
    auto failed = [&](std::string why) {
        engine_log(kLogUndoFailed, db.c_str(), tbl.c_str(), why.c_str());
        return Status::failure(std::move(why));
    };

    Result<std::optional<std::string>> marker = read_small_file(marker_path, kMaxMarkerFileBytes);
    if (!marker.ok()) return failed(marker.message());
    // No marker means nothing to undo. A repeated undo finds this once an earlier one got to the
    // end.
    if (!marker.value()) return Status::success();
    std::set<std::string, std::less<>> absent = absent_extensions(**marker);

    for (std::string_view ext : kAlterBackedUpExts) {
        std::string file = table_file_path(dir, database, table, ext);
        std::string backup = file + std::string(kBackupSuffix);
        // One rename both restores the file and retires its backup, so a
        // file whose backup is gone was restored by an earlier attempt.
        if (path_exists(backup)) {
            if (int err = platform::rename_replacing(backup, file); err != 0)
                return failed("cannot restore " + file + ": " + platform::error_text(err));
        } else if (absent.count(ext) != 0 && !remove_if_present(file)) {
            return failed("cannot remove " + file);
        }
    }
    // The sidecar may have been built from the ALTER's rows.
    if (!remove_if_present(table_file_path(dir, database, table, kAttrExt))) return failed("cannot remove t.attr");
    // The directory is synced before the marker goes, so the renames and removals are durable
    // first. A crash in between leaves the marker, and the undo runs again.
    if (int err = sync_parent(marker_path); err != 0)
        return failed("cannot sync the directory: " + platform::error_text(err));
    if (!remove_if_present(marker_path)) return failed("cannot remove " + marker_path);
    engine_log(kLogUndone, db.c_str(), tbl.c_str());
    return Status::success();
}

bool alter_left_unfinished(std::string_view database, std::string_view table) {
    // A marker registered by this process belongs to an ALTER still running here, so it is not
    // reported.
    std::string marker = table_file_path(database, table, kAlterCommitExt);
    return !marker.empty() && path_exists(marker) && !is_registered(marker);
}

}  // namespace vok::sql
