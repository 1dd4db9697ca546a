// The backups that make an ALTER TABLE all or nothing.
//
// Before an ALTER changes a table, t.data, t.off, t.struct and t.defaults
// are copied (each that exists) to t.data.bak, t.off.bak, t.struct.bak and
// t.defaults.bak, every copy committed like any rewritten file; then
// t.alter.commit is written:
//   "tbl=<table>\n", then "absent=<extension>\n" for each of the four that
//   did not exist (an ALTER may create it, and undoing removes it again).
// While t.alter.commit is there the backups are the table. Undoing renames
// each backup over its file and removes the files listed absent, then
// removes t.alter.commit; every step can be repeated, so an undo cut short
// by a crash is simply run again. Finishing removes t.alter.commit first
// and the backups after it: without the marker they mean nothing.
//
// A t.alter.commit found when a table is opened was left by a process that
// died during its ALTER: the table is undone (table_recovery.h), unless
// this process is the one running the ALTER.
#pragma once

#include <string>
#include <string_view>

#include "sql/status.h"

namespace vok::sql {

// The files an ALTER backs up, in the order they are copied and restored.
inline constexpr std::string_view kAlterBackedUpExts[] = {".data", ".off", ".struct", ".defaults"};

// An ALTER TABLE under way with its backups made. Move-only.
class AlterBackup {
public:
    // Backs the table up and writes t.alter.commit. Fails, removing every
    // backup it made, when a copy fails or when t.alter.commit is there
    // already (an earlier ALTER that could not be undone: its backups are
    // the only copy of the table as it was and are not written over).
    static Result<AlterBackup> make(std::string_view database, std::string_view table);

    AlterBackup(AlterBackup&& other) noexcept;
    AlterBackup& operator=(AlterBackup&& other) noexcept;
    AlterBackup(const AlterBackup&) = delete;
    AlterBackup& operator=(const AlterBackup&) = delete;
    // An ALTER that was neither finished nor undone is undone.
    ~AlterBackup();

    // Puts the table back as it was before the ALTER. On a failure the
    // marker stays and the undo is tried again when the table is next
    // opened.
    Status undo();
    // Keeps the ALTER: removes t.alter.commit, then the backups. On a
    // failure the ALTER is still open (and undone by the destructor).
    Status finish();

private:
    AlterBackup() = default;
    void release();

    std::string marker_path_;  // empty once finished or undone
    std::string database_;
    std::string table_;
};

// Restores a table from the backups named by its t.alter.commit (see
// above) and removes the marker; nothing to do without one. Logged.
Status undo_alter_backups(std::string_view database, std::string_view table);

// Whether the table has a t.alter.commit that no ALTER of this process
// owns: the remains of a process that died during an ALTER.
bool alter_left_unfinished(std::string_view database, std::string_view table);

}  // namespace vok::sql
