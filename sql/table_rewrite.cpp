// The row rewrites of UPDATE and DELETE for both storage kinds.
#include "sql/table_rewrite.h"

#include <string>

#include "platform/file_io.h"
#include "platform/filesystem.h"
#include "sql/config.h"
#include "sql/engine_log.h"
#include "sql/file_commit.h"
#include "sql/limits.h"
#include "sql/off_rebuild.h"
#include "sql/secondary_index.h"
#include "sql/table_paths.h"
#include "sql/table_recovery.h"

namespace vok::sql {

namespace {

// The log lines below take the database and table names as C strings, which is why each rewrite
// keeps std::string copies db and tbl of its string_view arguments.
constexpr const char* kLogVarSyncFailed = "rewrite_table_var_storage: sync_stream(src) failed db=%s tbl=%s errno=%d %s";
constexpr const char* kLogVarCommitFailed = "rewrite_table_var_storage: commit_tmp_file failed db=%s tbl=%s";
constexpr const char* kLogVarOffReadError = "rewrite_table_var_storage: ferror on off_src db=%s tbl=%s";
constexpr const char* kLogFixedSyncFailed = "rewrite_table_fixed_storage: sync of %s failed db=%s tbl=%s errno=%d %s";
constexpr const char* kLogFixedOffReadError = "rewrite_table_fixed_storage: read error on t.off db=%s tbl=%s";
constexpr const char* kLogFixedDataRenameFailed =
    "rewrite_table_fixed_storage: rename of t.data.tmp failed db=%s tbl=%s errno=%d %s";
constexpr const char* kLogFixedLeftForRecovery =
    "rewrite_table_fixed_storage: t.data is in place but t.off is not; finished when the table is next opened "
    "db=%s tbl=%s";

// Old t.off entries read at once.
constexpr size_t kOffEntriesPerRead = 4096;
// New t.off entries and fixed-v1 rows are written out in pieces of about
// this size.
constexpr size_t kWriteBytes = 1 << 16;

// Writes a file front to back through a buffer.
class SequentialWriter {
public:
    // Bytes wait in pending_ and are written at written_, the count already in the file, so the
    // file is filled strictly front to back; the caller must call flush after the last add or the
    // tail never reaches the file.
    explicit SequentialWriter(platform::File& file) : file_(file) {}
    // The offset the next added byte will have in the file, counting bytes still pending: after
    // rows of 40 and 60 bytes it is 100, whether or not they were written yet. The fixed-v1
    // rewrite takes it as a row's new offset before adding the row.
    uint64_t position() const { return written_ + pending_.size(); }
    bool add(std::string_view bytes) {
        pending_.append(bytes);
        // Writes only once at least kWriteBytes are pending, so one add may write more than
        // kWriteBytes at once; false means the write failed.
        return pending_.size() < kWriteBytes || flush();
    }
    bool flush() {
        if (pending_.empty()) return true;
        if (!file_.write_at(written_, pending_)) return false;
        written_ += pending_.size();
        pending_.clear();
        return true;
    }

private:
    platform::File& file_;
    std::string pending_;
    uint64_t written_ = 0;
};

// What happens to one live row once the visitor has answered.
enum class Outcome { Keep, Change, Delete };

// Asks the visitor about a row (unless a Stop came before) and counts
// what it answered.
Result<Outcome> decide(const RowRewriter& rewriter, const TableSchema& schema, const VisitedRow& visited,
                       RowImage& new_row, bool& stopped, RewriteCounts& counts) {
    // After a Stop the visitor is not asked again: every later row stays as it is and is not
    // counted.
    if (stopped) return Outcome::Keep;
    Result<RowAction> action = rewriter.decide(visited, new_row);
    if (!action.ok()) return action.status();
    switch (*action) {
        case RowAction::Skip: return Outcome::Keep;
        case RowAction::Stop: stopped = true; return Outcome::Keep;
        case RowAction::Delete:
            ++counts.matched;
            ++counts.deleted;
            return Outcome::Delete;
        case RowAction::Update:
            ++counts.matched;
            // A wrong size ends the whole rewrite with a failure instead of skipping the row.
            if (new_row.size() != schema.row_size) return Status::failure("the new row does not fit the schema");
            // A row rewritten unchanged keeps its record and its stamp.
            if (new_row == visited.row) return Outcome::Keep;
            // Only here is changed counted: an Update to the same image counts as matched but not
            // changed, so a statement that matches rows without altering them commits nothing.
            ++counts.changed;
            return Outcome::Change;
    }
    // Reached only by a RowAction value outside the four named ones.
    return Status::failure("unknown row action");
}

// The old t.off, read in pieces. `next` gives each whole entry with its
// row id; a partial entry at the end is not one.
class OffReader {
public:
    // The buffer holds exactly kOffEntriesPerRead whole entries, so a full read ends on an entry
    // boundary and no entry is split between two reads.
    explicit OffReader(platform::File& off) : off_(off), buffer_(kOffEntriesPerRead * kOffEntryBytes, '\0') {}
    // True with an entry, false at the end; `failed` tells a read error.
    bool next(uint64_t& row_id, std::string_view& entry) {
        // Refills only when no whole entry is left. A previous read shorter than the buffer means
        // the end of the file, so no further read is tried: with 5000 entries the first read gives
        // 4096, the second 904, and after those the next call returns false at once.
        if (at_ + kOffEntryBytes > filled_) {
            if (filled_ < buffer_.size() && read_any_) return false;
            std::optional<size_t> n = off_.read_at(next_offset_, buffer_);
            read_any_ = true;
            if (!n) {
                failed_ = true;
                return false;
            }
            filled_ = *n;
            next_offset_ += *n;
            at_ = 0;
            // This is also the end of a file whose size is an exact multiple of the buffer, where
            // the last read returns 0 bytes; fewer bytes than one entry are not an entry.
            if (filled_ < kOffEntryBytes) return false;
        }
        entry = std::string_view(buffer_).substr(at_, kOffEntryBytes);
        at_ += kOffEntryBytes;
        // Row ids count every whole entry from 1, deleted ones included, so a row's id is its
        // entry's place in t.off.
        row_id = ++row_id_;
        return true;
    }
    bool failed() const { return failed_; }

private:
    platform::File& off_;
    std::string buffer_;
    size_t filled_ = 0;
    size_t at_ = 0;
    uint64_t next_offset_ = 0;
    uint64_t row_id_ = 0;
    bool read_any_ = false;
    bool failed_ = false;
};

// Tells the rewriter's second hook (when it has one) the new entry of a
// changed or deleted row, with the new image of a changed one.
Status report_written(const RowRewriter& rewriter, const VisitedRow& visited, const OffEntry& written,
                      Outcome outcome, const RowImage& new_row) {
    // Without the second hook nothing is reported and the rewrite goes on.
    if (!rewriter.written) return Status::success();
    return rewriter.written(visited, written, outcome == Outcome::Change ? &new_row : nullptr);
}

}  // namespace

Result<RewriteCounts> rewrite_table_var_storage(std::string_view database, std::string_view table,
                                                const TableSchema& schema, const RowRewriter& rewriter) {
    std::string dir = data_directory();
    std::string db(database);
    std::string tbl(table);
    std::string data_path = table_file_path(dir, database, table, kDataExt);
    std::string off_path = table_file_path(dir, database, table, kOffExt);
    std::string lob_path = table_file_path(dir, database, table, kLobExt);
    // Only the t.data path is checked for being empty; the other paths are built from the same
    // names.
    if (data_path.empty()) return Status::failure("bad table path");
    // Index changes are recorded once the rewrite is committed; the marker
    // covers the moment in between.
    if (Status s = prepare_index_changes(database, table, schema); !s.ok()) return s;

    platform::File data = platform::File::open(data_path, platform::FileMode::ReadWrite);
    if (!data.is_open()) return Status::failure("cannot open t.data: " + platform::error_text(data.error()));
    // Only the two versioned formats are rewritten here; fixed-v1 goes through
    // rewrite_table_fixed_storage.
    uint32_t format = storage_format(data);
    if (format != kFormatVar && format != kFormatVarV2)
        return Status::failure(std::string("no versioned rewrite for ") + storage_format_name(format) + " storage");
    // A missing t.off is rebuilt from t.data before it is opened below. t.attr is removed even
    // when the rewrite later changes nothing or fails.
    if (Status s = ensure_off_file(database, table, schema); !s.ok()) return s;
    if (!remove_if_present(table_file_path(dir, database, table, kAttrExt)))
        return Status::failure("cannot remove t.attr");

    platform::File off = platform::File::open(off_path, platform::FileMode::Read);
    if (!off.is_open()) return Status::failure("cannot open t.off: " + platform::error_text(off.error()));
    std::string tmp_path = tmp_path_for(off_path);
    // CreateTruncate drops whatever an earlier t.off.tmp held, so the new t.off starts empty.
    platform::File tmp = platform::File::open(tmp_path, platform::FileMode::CreateTruncate);
    if (!tmp.is_open()) return Status::failure("cannot create " + tmp_path);
    // Changed rows append their long texts through lob_out, while lob_in reads the long texts of
    // the rows as they are.
    LobAppender lob_out(lob_path);
    LobReader lob_in(lob_path);
    // Every failure from here on goes through abandon, which closes and deletes t.off.tmp and
    // closes t.lob, leaving t.off untouched.
    auto abandon = [&](Status why) {
        (void)tmp.close();
        platform::remove_file(tmp_path);
        (void)lob_out.close();
        return why;
    };

    SequentialWriter out(tmp);
    OffReader entries(off);
    RewriteCounts counts;
    bool stopped = false;
    RowImage row;
    RowImage new_row;
    uint64_t row_id = 0;
    std::string_view raw;
    while (entries.next(row_id, raw)) {
        OffEntry entry = decode_off_entry(raw);
        // Versioned records never start at 0, where the header is.
        if (stopped || entry.deleted || entry.offset == 0) {
            // Rows after a Stop, deleted rows and entries without a record are copied byte for
            // byte without reading t.data.
            if (!out.add(raw)) return abandon(Status::failure("cannot write " + tmp_path));
            continue;
        }
        // A row that cannot be read ends the rewrite; it is not skipped.
        if (Status s = read_row(data, format, entry.offset, schema, row, &lob_in); !s.ok())
            return abandon(Status::failure("row id " + std::to_string(row_id) + ": " + s.message()));
        VisitedRow visited{row_id, entry, row};
        // Emptied for each row, because the rewriter's decide expects new_row to start out empty.
        new_row.reset(0);
        Result<Outcome> outcome = decide(rewriter, schema, visited, new_row, stopped, counts);
        if (!outcome.ok()) return abandon(outcome.status());
        if (*outcome == Outcome::Keep) {
            // Kept rows, matched ones updated to the same image included, keep their entry and so
            // their stamp.
            if (!out.add(raw)) return abandon(Status::failure("cannot write " + tmp_path));
            continue;
        }
        // A deletion gets {0, new stamp, deleted}; a change then replaces the offset and clears
        // the flag while keeping that same new stamp.
        OffEntry written{0, next_row_stamp(), true};
        if (*outcome == Outcome::Change) {
            // The new image becomes a new record at the end of t.data; the old record stays where
            // it was.
            Result<uint64_t> offset = append_row(data, format, schema, new_row, &lob_out);
            if (!offset.ok()) return abandon(offset.status());
            written = OffEntry{*offset, written.stamp, false};
        }
        // The hook hears of the row before its entry is queued, so a failure in it leaves
        // t.off.tmp uncommitted.
        if (Status s = report_written(rewriter, visited, written, *outcome, new_row); !s.ok()) return abandon(s);
        if (!out.add(encode_off_entry(written))) return abandon(Status::failure("cannot write " + tmp_path));
    }
    // A read error ends OffReader's loop just like the end of the file, so it is told apart only
    // here.
    if (entries.failed()) {
        engine_log(kLogVarOffReadError, db.c_str(), tbl.c_str());
        return abandon(Status::failure("cannot read t.off"));
    }
    // With nothing changed or deleted the temporary file is dropped and t.off stays; counts may
    // still show matched rows updated to the same image.
    if (counts.changed == 0 && counts.deleted == 0) {
        (void)abandon(Status::success());
        return counts;
    }
    // Pending entries must reach t.off.tmp before commit_tmp_file takes it over.
    if (!out.flush()) return abandon(Status::failure("cannot write " + tmp_path));

    // The new records must be on disk before an entry points at them.
    if (!sync_stream(data) || !data.close()) {
        int err = data.error();
        engine_log(kLogVarSyncFailed, db.c_str(), tbl.c_str(), err, platform::error_text(err).c_str());
        return abandon(Status::failure("cannot sync t.data"));
    }
    // t.lob is closed before the commit, so the long texts of changed rows are written before
    // their entries take effect.
    if (!lob_out.close()) return abandon(Status::failure("cannot close t.lob"));
    // The rename inside commit_tmp_file is the step that makes the rewrite visible: before it the
    // old t.off is used, after it the new one.
    if (!commit_tmp_file(tmp, tmp_path, off_path)) {
        engine_log(kLogVarCommitFailed, db.c_str(), tbl.c_str());
        return Status::failure("cannot commit t.off");
    }
    return counts;
}

Result<RewriteCounts> rewrite_table_fixed_storage(std::string_view database, std::string_view table,
                                                  const TableSchema& schema, const RowRewriter& rewriter) {
    std::string dir = data_directory();
    std::string db(database);
    std::string tbl(table);
    std::string data_path = table_file_path(dir, database, table, kDataExt);
    std::string off_path = table_file_path(dir, database, table, kOffExt);
    if (data_path.empty()) return Status::failure("bad table path");
    if (Status s = prepare_index_changes(database, table, schema); !s.ok()) return s;

    // Opened for reading only: the rows go to t.data.tmp, and t.data itself is replaced by a
    // rename.
    platform::File data = platform::File::open(data_path, platform::FileMode::Read);
    if (!data.is_open()) return Status::failure("cannot open t.data: " + platform::error_text(data.error()));
    uint32_t format = storage_format(data);
    if (format != kFormatFixedV1)
        return Status::failure(std::string("no fixed-v1 rewrite for ") + storage_format_name(format) + " storage");
    if (Status s = ensure_off_file(database, table, schema); !s.ok()) return s;
    if (!remove_if_present(table_file_path(dir, database, table, kAttrExt))) return Status::failure("cannot remove t.attr");

    platform::File off = platform::File::open(off_path, platform::FileMode::Read);
    if (!off.is_open()) return Status::failure("cannot open t.off: " + platform::error_text(off.error()));
    std::string data_tmp_path = tmp_path_for(data_path);
    std::string off_tmp_path = tmp_path_for(off_path);
    platform::File data_tmp = platform::File::open(data_tmp_path, platform::FileMode::CreateTruncate);
    platform::File off_tmp = platform::File::open(off_tmp_path, platform::FileMode::CreateTruncate);
    auto abandon = [&](Status why) {
        (void)data_tmp.close();
        (void)off_tmp.close();
        platform::remove_file(data_tmp_path);
        platform::remove_file(off_tmp_path);
        return why;
    };
    // Both temporary files are checked together, so abandon also removes the one that did get
    // created.
    if (!data_tmp.is_open() || !off_tmp.is_open())
        return abandon(Status::failure("cannot create the temporary files of t.data and t.off"));

    SequentialWriter rows_out(data_tmp);
    SequentialWriter entries_out(off_tmp);
    OffReader entries(off);
    RewriteCounts counts;
    bool stopped = false;
    RowImage row;
    RowImage new_row;
    uint64_t row_id = 0;
    std::string_view raw;
    while (entries.next(row_id, raw)) {
        OffEntry entry = decode_off_entry(raw);
        // Offset 0 is the first row here: only the flag marks a deletion.
        if (entry.deleted) {
            if (!entries_out.add(raw)) return abandon(Status::failure("cannot write " + off_tmp_path));
            continue;
        }
        // Every live row is read, even after a Stop, because t.data.tmp must hold every row that
        // stays.
        if (Status s = read_row(data, format, entry.offset, schema, row, nullptr); !s.ok())
            return abandon(Status::failure("row id " + std::to_string(row_id) + ": " + s.message()));
        VisitedRow visited{row_id, entry, row};
        new_row.reset(0);
        Result<Outcome> outcome = decide(rewriter, schema, visited, new_row, stopped, counts);
        if (!outcome.ok()) return abandon(outcome.status());
        // A row's new offset is where t.data.tmp has reached: with 40-byte rows, if rows 1 and 3
        // stay and row 2 is deleted, row 1 lands at 0 and row 3 at 40, while row 2's entry becomes
        // {0, new stamp, deleted}.
        OffEntry written{rows_out.position(), entry.stamp, false};
        if (*outcome == Outcome::Keep) {
            // A kept row is copied as it was read and keeps its stamp at its new offset.
            if (!rows_out.add(row.bytes())) return abandon(Status::failure("cannot write " + data_tmp_path));
        } else {
            // Changes and deletions both get a new stamp; a deleted row writes nothing to
            // t.data.tmp.
            written.stamp = next_row_stamp();
            if (*outcome == Outcome::Change) {
                if (!rows_out.add(new_row.bytes())) return abandon(Status::failure("cannot write " + data_tmp_path));
            } else {
                written = OffEntry{0, written.stamp, true};
            }
            if (Status s = report_written(rewriter, visited, written, *outcome, new_row); !s.ok()) return abandon(s);
        }
        if (!entries_out.add(encode_off_entry(written))) return abandon(Status::failure("cannot write " + off_tmp_path));
    }
    if (entries.failed()) {
        engine_log(kLogFixedOffReadError, db.c_str(), tbl.c_str());
        return abandon(Status::failure("cannot read t.off"));
    }
    // Both temporary files are dropped and neither table file is touched.
    if (counts.changed == 0 && counts.deleted == 0) {
        (void)abandon(Status::success());
        return counts;
    }
    if (!rows_out.flush() || !entries_out.flush()) return abandon(Status::failure("cannot write the temporary files"));

    // Both new files whole on disk before the first rename.
    for (auto [file, name] : {std::pair{&data_tmp, "t.data.tmp"}, std::pair{&off_tmp, "t.off.tmp"}}) {
        // A file that fails to sync or close stops the rewrite before any marker is written, and
        // abandon deletes both copies.
        if (!sync_stream(*file) || !file->close()) {
            int err = file->error();
            engine_log(kLogFixedSyncFailed, name, db.c_str(), tbl.c_str(), err, platform::error_text(err).c_str());
            return abandon(Status::failure(std::string("cannot sync ") + name));
        }
    }
    // The marker goes down only after both copies are whole on disk, so when recovery finds it the
    // files it renames are already complete.
    if (Status s = write_maintenance_marker(database, table, MaintenanceWork::FixedCommit); !s.ok()) return abandon(s);
    // t.data is renamed first; t.off.tmp still being there is what tells complete_fixed_commit
    // that the second rename is still to come.
    if (int err = platform::rename_replacing(data_tmp_path, data_path); err != 0) {
        // Nothing was replaced yet: the rewrite is called off.
        // t.off.tmp goes before the marker, and the marker before
        // t.data.tmp: recovery would pair a t.off.tmp it finds with the
        // old t.data once t.data.tmp is gone.
        engine_log(kLogFixedDataRenameFailed, db.c_str(), tbl.c_str(), err, platform::error_text(err).c_str());
        // If t.off.tmp cannot be removed, the marker and t.data.tmp are left as they are instead
        // of being removed out of that order.
        if (remove_if_present(off_tmp_path)) {
            (void)remove_maintenance_marker(database, table);
            platform::remove_file(data_tmp_path);
        }
        return Status::failure("cannot rename t.data.tmp");
    }
    // From here on the new t.data is in place, so the rewrite can only go
    // forward.
    if (Status s = complete_fixed_commit(database, table); !s.ok()) {
        // No counts are returned then, although the new t.data is already in place; recovery
        // finishes the pair when the table is next opened.
        engine_log(kLogFixedLeftForRecovery, db.c_str(), tbl.c_str());
        return s;
    }
    return counts;
}

}  // namespace vok::sql
