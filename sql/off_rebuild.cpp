// Rebuilding t.off from t.data.
#include "sql/off_rebuild.h"

#include <string>

#include "platform/file_io.h"
#include "platform/filesystem.h"
#include "sql/byte_order.h"
#include "sql/config.h"
#include "sql/engine_log.h"
#include "sql/file_commit.h"
#include "sql/limits.h"
#include "sql/table_files.h"
#include "sql/table_paths.h"
#include "sql/table_recovery.h"

namespace vok::sql {

namespace {

constexpr const char* kLogStopped =
    "rebuild_off: stopped at a record that does not decode db=%s tbl=%s offset=%llu rows=%llu: %s";
constexpr const char* kLogPartialRow = "rebuild_off: partial row at the end left out db=%s tbl=%s bytes=%llu";
constexpr const char* kLogRebuilt = "rebuild_off: rebuilt t.off db=%s tbl=%s format=%s rows=%llu";

// Built entries are written out in pieces of about this size.
constexpr size_t kOffWriteBytes = 1 << 16;

}  // namespace

// Order: probe the format, write the marker, drop t.attr, build entries in a temporary file,
// commit it over t.off, remove the marker. An error after the marker is written leaves it in
// place.
Result<uint64_t> rebuild_off_file(std::string_view database, std::string_view table, const TableSchema& schema) {
    std::string dir = data_directory();
    std::string db(database);
    std::string tbl(table);
    std::string data_path = table_file_path(dir, database, table, kDataExt);
    std::string off_path = table_file_path(dir, database, table, kOffExt);
    if (data_path.empty() || off_path.empty()) return Status::failure("bad table path");

    platform::File data = platform::File::open(data_path, platform::FileMode::Read);
    if (!data.is_open()) return Status::failure("cannot open t.data: " + platform::error_text(data.error()));
    std::optional<uint64_t> size = data.size();
    if (!size) return Status::failure("cannot examine t.data");
    // The format is read before anything on disk is touched, so an unknown format fails with no
    // marker written and t.attr intact.
    uint32_t format = storage_format(data);
    if (format == kFormatUnknown) return Status::failure("unknown t.data format");

    if (Status s = write_maintenance_marker(database, table, MaintenanceWork::OffRebuild); !s.ok()) return s;
    std::string attr_path = table_file_path(dir, database, table, kAttrExt);
    if (!remove_if_present(attr_path))
        return Status::failure("cannot remove t.attr");

    std::string tmp_path = tmp_path_for(off_path);
    platform::File tmp = platform::File::open(tmp_path, platform::FileMode::CreateTruncate);
    if (!tmp.is_open()) return Status::failure("cannot create " + tmp_path);
    // Every entry shares this one stamp.
    RowStamp stamp = next_row_stamp();
    uint64_t rows = 0;
    uint64_t written = 0;
    std::string pending;
    // Entries gather in pending and go to the temporary file at offset `written` once pending
    // reaches kOffWriteBytes, so the file grows front to back; false only when such a write fails.
    auto add_row = [&](uint64_t position) {
        pending += encode_off_entry(OffEntry{position, stamp, false});
        ++rows;
        if (pending.size() < kOffWriteBytes) return true;
        if (!tmp.write_at(written, pending)) return false;
        written += pending.size();
        pending.clear();
        return true;
    };
    // Closes and deletes the temporary file so a failed rebuild leaves no partial t.off behind;
    // the marker is not removed here.
    auto abandon = [&](std::string why) {
        (void)tmp.close();
        platform::remove_file(tmp_path);
        return Status::failure(std::move(why));
    };

    if (format == kFormatFixedV1) {
        // With 1000 bytes and rows of 96, whole is 10, entries point at 0, 96, ..., 864, and the
        // 40 leftover bytes are logged.
        uint64_t whole = *size / schema.row_size;
        for (uint64_t i = 0; i < whole; ++i)
            if (!add_row(i * schema.row_size)) return abandon("cannot write " + tmp_path);
        if (*size % schema.row_size != 0)
            engine_log(kLogPartialRow, db.c_str(), tbl.c_str(),
                       static_cast<unsigned long long>(*size % schema.row_size));
    } else {
        RowImage row;
        for (uint64_t position = kDataHeaderBytes; position < *size;) {
            char count[kRecordCountBytes];
            // Long texts are not read: a record decodes when its items lie
            // inside it, whatever t.lob holds.
            Status s = data.read_exact_at(position, count)
                           ? read_row(data, format, position, schema, row, nullptr, FieldMask{0})
                           : Status::failure("record count cut short");
            // A record that does not decode ends the scan; the entries taken so far are still
            // written and committed.
            if (!s.ok()) {
                engine_log(kLogStopped, db.c_str(), tbl.c_str(), static_cast<unsigned long long>(position),
                           static_cast<unsigned long long>(rows), s.message().c_str());
                break;
            }
            if (!add_row(position)) return abandon("cannot write " + tmp_path);
            // Steps over the count prefix and the body it measures: a record at position 100 with
            // count 40 puts the next one at 100 + kRecordCountBytes + 40.
            position += kRecordCountBytes + load_u32(count);
        }
    }
    if (!pending.empty() && !tmp.write_at(written, pending)) return abandon("cannot write " + tmp_path);
    if (!commit_tmp_file(tmp, tmp_path, off_path)) return Status::failure("cannot commit " + off_path);
    // The marker goes only after t.off is committed, so an interruption between the two still
    // shows the rebuild as unfinished.
    if (!remove_maintenance_marker(database, table)) return Status::failure("cannot remove t.vac");
    engine_log(kLogRebuilt, db.c_str(), tbl.c_str(), storage_format_name(format), static_cast<unsigned long long>(rows));
    return rows;
}

// Only the presence of t.off is checked, not its contents; the rebuilt row count is dropped and
// only the status is passed on.
Status ensure_off_file(std::string_view database, std::string_view table, const TableSchema& schema) {
    std::string off_path = table_file_path(database, table, kOffExt);
    if (off_path.empty()) return Status::failure("bad table path");
    if (platform::examine_path(off_path)) return Status::success();
    Result<uint64_t> rows = rebuild_off_file(database, table, schema);
    return rows.status();
}

}  // namespace vok::sql
