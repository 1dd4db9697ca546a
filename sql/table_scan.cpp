/*
 * Reads a table's rows for a statement. TableReader::open opens t.data and, when present, t.off,
 * rebuilding a missing t.off of a versioned table and deciding whether row ids come from t.off or
 * from fixed-v1 file order. scan walks t.off in batches of entries, or t.data row by row through
 * scan_file_order, and reads each live record from the cached content or the read-ahead window
 * (read_windowed), falling back to read_at when the record is not whole there. Rows that fail to
 * read go to the skipped callback and the scan goes on; row_ is reused for every row, so a
 * ScannedRow is only valid during its visit.
 */
#include "sql/table_scan.h"

#include <vector>

#include "platform/filesystem.h"
#include "sql/config.h"
#include "sql/limits.h"
#include "sql/off_rebuild.h"
#include "sql/read_cache.h"
#include "sql/table_paths.h"

namespace vok::sql {

namespace {

// t.off entries read at once by a scan.
constexpr size_t kScanOffEntries = 4096;
// The read-ahead window of a scan over t.data.
constexpr size_t kScanWindowBytes = size_t{1} << 18;

}  // namespace

Result<std::optional<TableReader>> TableReader::open(std::string_view database, std::string_view table,
                                                     const TableSchema& schema) {
    std::string dir = data_directory();
    std::string data_path = table_file_path(dir, database, table, kDataExt);
    if (data_path.empty()) return Status::failure("bad table path");
    TableReader reader;
    int error = 0;
    // The open error lands in error; a missing t.data means there is no table to read, not a
    // failure.
    reader.data_ = open_for_reading(data_path, &error);
    if (!reader.data_) {
        if (platform::is_not_found_error(error)) return std::optional<TableReader>();
        return Status::failure("cannot open t.data: " + platform::error_text(error));
    }
    reader.format_ = storage_format(*reader.data_);
    // Reading batches keep small tables' rows in memory.
    reader.cached_data_ = cached_content(data_path);
    if (reader.format_ == kFormatUnknown) return Status::failure("unknown t.data format");
    std::string off_path = table_file_path(dir, database, table, kOffExt);
    reader.off_ = open_for_reading(off_path, &error);
    // Only the versioned formats get t.off rebuilt; a fixed-v1 table without t.off is read in file
    // order instead.
    if (!reader.off_ && platform::is_not_found_error(error) && reader.format_ != kFormatFixedV1) {
        // A versioned table without its row list gets it back from t.data.
        if (Status s = ensure_off_file(database, table, schema); !s.ok()) return s;
        reader.off_ = open_for_reading(off_path, &error);
    }
    // If the reopen after a rebuild still fails, has_off_ is false and a later scan of this
    // versioned table fails in scan_file_order.
    reader.has_off_ = reader.off_ != nullptr;
    if (!reader.has_off_ && !platform::is_not_found_error(error))
        return Status::failure("cannot open t.off: " + platform::error_text(error));
    // A fixed-v1 table whose t.off is empty while it has rows predates
    // row ids: its rows are taken in file order.
    if (reader.has_off_ && reader.format_ == kFormatFixedV1) {
        std::optional<uint64_t> off_size = reader.off_->size();
        std::optional<uint64_t> data_size = reader.data_->size();
        // Example: with 40-byte rows, an empty t.off and a 120-byte t.data give three rows in file
        // order with ids 1 to 3; an empty t.off beside an empty t.data keeps has_off_, and the
        // scan finds no rows.
        if (off_size && data_size && *off_size < kOffEntryBytes && *data_size >= schema.row_size)
            reader.has_off_ = false;
    }
    reader.schema_ = schema;
    reader.lob_.emplace(table_file_path(dir, database, table, kLobExt));
    return std::optional<TableReader>(std::move(reader));
}

Status TableReader::read_at(uint64_t position, RowImage& row, FieldMask mask) {
    if (cached_data_) {
        // A false answer means the record is not whole in the cached content; only then is it read
        // from the file.
        Result<bool> decoded = decode_record_at(*cached_data_, 0, format_, position, schema_, row, &*lob_, mask);
        if (!decoded.ok() || *decoded) return decoded.status();
    }
    return read_row(*data_, format_, position, schema_, row, &*lob_, mask);
}

Result<std::optional<OffEntry>> TableReader::entry(uint64_t row_id) {
    if (!has_off_) return std::optional<OffEntry>();
    return read_off_entry(*off_, row_id);
}

Result<bool> TableReader::read_windowed(uint64_t position, RowImage& row, FieldMask mask) {
    // The versioned formats need at least kRecordCountBytes at a record's position before anything
    // can be decoded; fixed-v1 needs none.
    uint64_t head = format_ == kFormatFixedV1 ? 0 : kRecordCountBytes;
    if (cached_data_) return decode_record_at(*cached_data_, 0, format_, position, schema_, row, &*lob_, mask);
    // The first attempt uses the current window; if the record is not whole in it, the window is
    // refilled starting at the record itself and tried once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Result<bool> decoded = decode_record_at(std::string_view(window_.data(), window_filled_), window_start_,
                                                format_, position, schema_, row, &*lob_, mask);
        if (!decoded.ok() || *decoded) return decoded;
        if (attempt == 1) break;
        window_.resize(kScanWindowBytes);
        std::optional<size_t> n = data_->read_at(position, window_);
        if (!n) return Status::failure("read error in t.data");
        window_start_ = position;
        window_filled_ = *n;
        // Fewer bytes than head at the position fail the read instead of being tried again.
        if (window_filled_ < head) return Status::failure("record runs past t.data");
    }
    // Not whole in a fresh window: past the end of the file, or too large.
    return false;
}

Status TableReader::scan(FieldMask mask, const std::function<bool(const ScannedRow&)>& visit,
                         const std::function<void(const SkippedRow&)>& skipped) {
    if (!has_off_) return scan_file_order(mask, visit, skipped);
    std::vector<char> entries(kScanOffEntries * kOffEntryBytes);
    uint64_t row_id = 0;
    for (uint64_t offset = 0;;) {
        std::optional<size_t> n = off_->read_at(offset, entries);
        if (!n) return Status::failure("read error in t.off");
        // Whole entries only: a partial entry at the end of t.off is ignored, since a read shorter
        // than the buffer ends the scan.
        size_t whole = *n / kOffEntryBytes;
        for (size_t i = 0; i < whole; ++i) {
            // Counted before the skip test, so deleted entries use up their ids and row ids stay
            // equal to entry positions.
            ++row_id;
            OffEntry entry = decode_off_entry(std::string_view(entries.data() + i * kOffEntryBytes, kOffEntryBytes));
            // Versioned records never start at 0, where the header is.
            if (entry.deleted || (format_ != kFormatFixedV1 && entry.offset == 0)) continue;
            Result<bool> windowed = read_windowed(entry.offset, row_, mask);
            Status read = windowed.status();
            // A record not whole in the window or cache is read on its own; a decode error from
            // the window is kept and goes to skipped.
            if (windowed.ok() && !*windowed) read = read_at(entry.offset, row_, mask);
            if (!read.ok()) {
                if (skipped) skipped(SkippedRow{row_id, entry.offset, read.message()});
                continue;
            }
            // The visitor answering false ends the scan with success.
            if (!visit(ScannedRow{row_id, entry.offset, entry.stamp, row_})) return Status::success();
        }
        if (*n < entries.size()) return Status::success();
        offset += *n;
    }
}

Status TableReader::scan_file_order(FieldMask mask, const std::function<bool(const ScannedRow&)>& visit,
                                    const std::function<void(const SkippedRow&)>& skipped) {
    std::optional<uint64_t> size = data_->size();
    if (!size) return Status::failure("cannot size t.data");
    if (format_ != kFormatFixedV1) return Status::failure("no t.off for a versioned table");
    uint64_t row_id = 0;
    // The row_size > 0 test keeps a zero row size from looping forever; bytes after the last whole
    // row are not read.
    for (uint64_t position = 0; schema_.row_size > 0 && position + schema_.row_size <= *size;
         position += schema_.row_size) {
        ++row_id;
        Result<bool> windowed = read_windowed(position, row_, mask);
        Status read = windowed.status();
        if (windowed.ok() && !*windowed) read = read_at(position, row_, mask);
        if (!read.ok()) {
            if (skipped) skipped(SkippedRow{row_id, position, read.message()});
            continue;
        }
        // Rows in file order have no t.off entry, so their stamp is 0.
        if (!visit(ScannedRow{row_id, position, 0, row_})) return Status::success();
    }
    return Status::success();
}

}  // namespace vok::sql
