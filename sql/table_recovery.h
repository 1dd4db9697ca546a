// Finishing or undoing what a killed process left half done in a table's
// files.
//
// Most changes of a table are one rename of a whole new file and need no
// recovery. Three are not, and each leaves a marker while it runs:
//   t.vac "off-rebuild\n"   a missing t.off is being rebuilt from t.data
//                           (off_rebuild.h);
//   t.vac "fixed-commit\n"  a fixed-v1 rewrite has written t.data.tmp and
//                           t.off.tmp whole and synced and is renaming
//                           them into place, t.data first (table_rewrite.h);
//   t.alter.commit          an ALTER TABLE may have changed the table; its
//                           backups are the table as it was
//                           (alter_backup.h).
// recover_table_files runs before a table's schema is read, which every
// statement that touches a table does first, so no statement sees a table
// in between. When nothing was left it costs a look at two file names.
#pragma once

#include <optional>
#include <string_view>

#include "sql/status.h"

namespace vok::sql {

// The work a t.vac marker announces.
enum class MaintenanceWork { OffRebuild, FixedCommit };

// Writes t.vac for the work, durably (as the sync mode says) before the
// work begins.
Status write_maintenance_marker(std::string_view database, std::string_view table, MaintenanceWork work);
// Removes t.vac; false when it is there and stays.
bool remove_maintenance_marker(std::string_view database, std::string_view table);

// Puts the files of a fixed-v1 rewrite in place: when t.off.tmp is there,
// t.data.tmp (if it still is) is renamed over t.data and then t.off.tmp
// over t.off, and the directory is synced; then t.vac is removed. Safe to
// repeat: a rename that happened is not done again, and without t.off.tmp
// both did. Only to be called while t.vac says "fixed-commit".
Status complete_fixed_commit(std::string_view database, std::string_view table);

// Recovers the table from what an interrupted change left: finishes a
// fixed-v1 commit, drops the marker of a t.off rebuild that finished (one
// that did not is redone when t.off is next needed), and undoes an ALTER
// TABLE that this process is not running. A failure (logged) means the
// table could not be brought back to a whole state; the caller must not
// read it then.
Status recover_table_files(std::string_view database, std::string_view table);

}  // namespace vok::sql
