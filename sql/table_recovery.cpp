// Maintenance markers and the recovery of interrupted table changes.
#include "sql/table_recovery.h"

#include <string>

#include "platform/file_io.h"
#include "platform/filesystem.h"
#include "sql/alter_backup.h"
#include "sql/config.h"
#include "sql/engine_log.h"
#include "sql/file_commit.h"
#include "sql/limits.h"
#include "sql/read_cache.h"
#include "sql/small_files.h"
#include "sql/table_paths.h"

namespace vok::sql {

namespace {

// The two contents a t.vac can hold. recover_table_files compares the whole file with
// kFixedCommitMarker, and any other content is handled as an off rebuild.
constexpr std::string_view kOffRebuildMarker = "off-rebuild\n";
constexpr std::string_view kFixedCommitMarker = "fixed-commit\n";

constexpr const char* kLogRenameFailed = "fixed-commit: rename failed %s -> %s errno=%d %s";
constexpr const char* kLogSyncFailed = "fixed-commit: directory sync failed db=%s tbl=%s errno=%d %s";
constexpr const char* kLogFinished = "recovery: finished an interrupted fixed-v1 rewrite db=%s tbl=%s";
constexpr const char* kLogRecoveryFailed = "recovery: table left as it is db=%s tbl=%s: %s";

}  // namespace

Status write_maintenance_marker(std::string_view database, std::string_view table, MaintenanceWork work) {
    std::string path = table_file_path(database, table, kVacuumExt);
    if (path.empty()) return Status::failure("bad table path");
    // Any work other than OffRebuild writes the fixed-commit content.
    return replace_file_atomically(path, work == MaintenanceWork::OffRebuild ? kOffRebuildMarker : kFixedCommitMarker);
}

bool remove_maintenance_marker(std::string_view database, std::string_view table) {
    std::string path = table_file_path(database, table, kVacuumExt);
    return remove_if_present(path);
}

// Finishes a fixed-v1 rewrite whose new t.data and t.off wait as temporary files. It moves them
// over the live files, syncs the directory unless sync is off, and removes t.vac last. Run again
// after an interruption, it continues from where it stopped, because a rename already done leaves
// no temporary file behind.
Status complete_fixed_commit(std::string_view database, std::string_view table) {
    std::string dir = data_directory();
    std::string data = table_file_path(dir, database, table, kDataExt);
    std::string off = table_file_path(dir, database, table, kOffExt);
    if (data.empty() || off.empty()) return Status::failure("bad table path");
    std::string data_tmp = tmp_path_for(data);
    std::string off_tmp = tmp_path_for(off);
    auto rename = [](const std::string& from, const std::string& to) {
        int err = platform::rename_replacing(from, to);
        if (err != 0)
            engine_log(kLogRenameFailed, from.c_str(), to.c_str(), err, platform::error_text(err).c_str());
        return err == 0;
    };
    // t.data.tmp is renamed first; once t.off.tmp is gone too, both were.
    // A t.data.tmp seen without t.off.tmp is not this commit's.
    if (path_exists(off_tmp)) {
        // When t.data.tmp is already gone, its rename happened in an earlier attempt, so only
        // t.off.tmp is still moved.
        if (path_exists(data_tmp) && !rename(data_tmp, data)) return Status::failure("cannot rename " + data_tmp);
        // Renaming t.off.tmp last is what lets its absence mean both renames are done; in the
        // other order, a crash could leave the new t.off beside the old t.data.
        if (!rename(off_tmp, off)) return Status::failure("cannot rename " + off_tmp);
        if (sync_mode() != SyncMode::Off) {
            // A failed directory sync returns before the marker is removed, so t.vac stays and
            // recovery calls this again.
            if (int err = platform::sync_directory(parent_directory(off)); err != 0) {
                std::string db(database);
                std::string tbl(table);
                engine_log(kLogSyncFailed, db.c_str(), tbl.c_str(), err, platform::error_text(err).c_str());
                return Status::failure("cannot sync the directory");
            }
        }
    }
    // This is also reached when t.off.tmp never existed, as after a crash before the rewrite wrote
    // it: the marker goes and the old files stay as they are.
    if (!remove_maintenance_marker(database, table)) return Status::failure("cannot remove t.vac");
    return Status::success();
}

// Finishes or undoes the table work a crash interrupted: first what t.vac records, then an
// unfinished ALTER. It succeeds when there is nothing to do, and also when the names give no path.
Status recover_table_files(std::string_view database, std::string_view table) {
    std::string db(database);
    std::string tbl(table);
    std::string marker = table_file_path(database, table, kVacuumExt);
    if (marker.empty()) return Status::success();
    Status result = Status::success();
    if (path_exists(marker)) {
        invalidate_read_cache();
        // An empty optional matches neither marker content and falls through to the t.off check
        // below.
        Result<std::optional<std::string>> work = read_small_file(marker, kMaxMarkerFileBytes);
        if (!work.ok()) {
            result = work.status();
        } else if (work.value() && *work.value() == kFixedCommitMarker) {
            result = complete_fixed_commit(database, table);
            if (result.ok()) engine_log(kLogFinished, db.c_str(), tbl.c_str());
        } else if (path_exists(table_file_path(database, table, kOffExt))) {
            // A rebuilt t.off arrives by one rename: once it is there the
            // rebuild is over, and only its marker was left. (A marker of
            // any other content is treated the same way.) Without t.off
            // the marker stays, and the rebuild is redone when t.off is
            // next needed.
            if (!remove_maintenance_marker(database, table)) result = Status::failure("cannot remove t.vac");
        }
    }
    // The ALTER undo runs only after the marker step succeeded, so a failure there leaves the
    // ALTER backups untouched for a later attempt.
    if (result.ok() && alter_left_unfinished(database, table)) {
        invalidate_read_cache();
        result = undo_alter_backups(database, table);
    }
    // Every failure is logged here once with the table's names, and the caller still receives the
    // status.
    if (!result.ok()) engine_log(kLogRecoveryFailed, db.c_str(), tbl.c_str(), result.message().c_str());
    return result;
}

}  // namespace vok::sql
