// The insert batch and its journal.
#include "sql/insert_batch.h"

#include "sql/byte_order.h"
#include "sql/config.h"
#include "sql/file_commit.h"
#include "sql/limits.h"
#include "sql/off_rebuild.h"
#include "sql/secondary_index.h"
#include "sql/table_paths.h"

namespace vok::sql {

// This is 32-bit FNV-1a with its usual offset basis and prime. Each byte is XORed in before the
// multiply, and empty input returns the basis unchanged.
uint32_t fnv1a_32(std::string_view bytes) {
    uint32_t h = 0x811C9DC5u;
    for (char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    return h;
}

// A record is magic, record size, row_id, offset and stamp, followed by the hash of the 32 bytes
// written before it. A zero word then brings the record to 40 bytes.
std::string encode_wal_record(const WalRecord& record) {
    std::string bytes;
    bytes.reserve(kWalRecordBytes);
    append_u32(bytes, kWalMagic);
    append_u32(bytes, static_cast<uint32_t>(kWalRecordBytes));
    append_u64(bytes, record.row_id);
    append_u64(bytes, record.offset);
    append_u64(bytes, record.stamp);
    append_u32(bytes, fnv1a_32(bytes));
    append_u32(bytes, 0);
    return bytes;
}

// The size, the magic, the declared record size and the hash must all match. The closing zero word
// is not checked.
std::optional<WalRecord> decode_wal_record(std::string_view bytes) {
    if (bytes.size() != kWalRecordBytes) return std::nullopt;
    if (load_u32(bytes.data()) != kWalMagic || load_u32(bytes.data() + 4) != kWalRecordBytes) return std::nullopt;
    if (load_u32(bytes.data() + kWalHashedBytes) != fnv1a_32(bytes.substr(0, kWalHashedBytes))) return std::nullopt;
    WalRecord record;
    record.row_id = load_u64(bytes.data() + 8);
    record.offset = load_u64(bytes.data() + 16);
    record.stamp = load_u64(bytes.data() + 24);
    return record;
}

// The steps run in order. t.data is opened and only variable-length formats are accepted. Index
// changes are prepared before any row is written. t.off is ensured and opened, and the next id is
// taken from it: five entries give next id 6. The journal and the LOB store are opened last.
Result<InsertBatch> InsertBatch::open(std::string_view database, std::string_view table, const TableSchema& schema) {
    std::string dir = data_directory();
    std::string data_path = table_file_path(dir, database, table, kDataExt);
    if (data_path.empty()) return Status::failure("bad table path");

    InsertBatch batch;
    batch.schema_ = schema;
    batch.data_ = platform::File::open(data_path, platform::FileMode::ReadWrite);
    if (!batch.data_.is_open()) return Status::failure("cannot open t.data: " + platform::error_text(batch.data_.error()));
    batch.format_ = storage_format(batch.data_);
    if (batch.format_ != kFormatVar && batch.format_ != kFormatVarV2)
        return Status::failure(std::string("no insert batch for ") + storage_format_name(batch.format_) + " storage");
    // The indexes of the table are marked stale before its first row is
    // written: their deltas follow at the end of the statement batch.
    if (Status s = prepare_index_changes(database, table, schema); !s.ok()) return s;

    // Row ids continue after the last entry of t.off; without one they
    // would start again at 1 over rows t.data holds.
    if (Status s = ensure_off_file(database, table, schema); !s.ok()) return s;
    batch.off_ = platform::File::open(table_file_path(dir, database, table, kOffExt), platform::FileMode::ReadWriteCreate);
    if (!batch.off_.is_open()) return Status::failure("cannot open t.off: " + platform::error_text(batch.off_.error()));
    std::optional<uint64_t> off_size = batch.off_.size();
    if (!off_size) return Status::failure("cannot examine t.off");
    batch.next_row_id_ = off_entry_count(*off_size) + 1;

    // Without a journal the batch still works.
    batch.wal_ = platform::File::open(table_file_path(dir, database, table, kWalExt), platform::FileMode::Append);
    batch.lob_.emplace(table_file_path(dir, database, table, kLobExt));
    return batch;
}

// The id and stamp are assigned before the row is written. next_row_id_ advances only after the
// t.off entry is written, so after any failure the next row reuses the same id. A failed journal
// write closes the journal, and the batch continues without it.
Result<AppendedRow> InsertBatch::append(const RowImage& row) {
    if (finished_ || !data_.is_open()) return Status::failure("insert batch is closed");
    AppendedRow appended;
    appended.row_id = next_row_id_;
    appended.stamp = next_row_stamp();
    Result<uint64_t> offset = append_row(data_, format_, schema_, row, &*lob_);
    if (!offset.ok()) return offset.status();
    appended.offset = *offset;

    if (wal_.is_open()) {
        WalRecord record{appended.row_id, appended.offset, appended.stamp};
        if (!wal_.append(encode_wal_record(record))) (void)wal_.close();
    }
    if (Status s = write_off_entry(off_, appended.row_id, OffEntry{appended.offset, appended.stamp, false}); !s.ok())
        return s;
    ++next_row_id_;
    return appended;
}

// The batch is marked finished first, so a second call fails even after an error. Both t.data and
// t.off are synced and closed before the result is reported. A sync failure is reported before a
// close failure.
Status InsertBatch::finish() {
    if (finished_) return Status::failure("insert batch finished already");
    finished_ = true;
    bool data_synced = sync_stream(data_);
    bool off_synced = sync_stream(off_);
    bool closed = data_.close();
    closed &= off_.close();
    closed &= !lob_ || lob_->close();
    if (wal_.is_open()) {
        (void)sync_stream(wal_);
        // The journal is emptied only when both t.data and t.off synced. Otherwise its records
        // stay for the rows that may not have reached disk.
        if (data_synced && off_synced) (void)wal_.truncate(0);
        (void)wal_.close();
    }
    if (!data_synced || !off_synced) return Status::failure("insert batch could not sync its files");
    if (!closed) return Status::failure("insert batch could not close its files");
    return Status::success();
}

}  // namespace vok::sql
