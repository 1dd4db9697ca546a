// The insert batch: the writer INSERT uses to append many rows to a
// versioned table with one sync at the end.
//
// While a batch runs, every row is journaled in t.wal, a 40-byte record
// per row (little-endian):
//   0 4 "WAL1"   4 4 record size, 40   8 8 row id
//   16 8 offset of the row's record in t.data   24 8 RowStamp
//   32 4 FNV-1a (32-bit) of bytes 0..31   36 4 zero
// When the batch ends with t.data and t.off both synced, t.wal is emptied.
// A failed write to t.wal closes the journal and the batch goes on
// without it; the engine never reads t.wal back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_io.h"
#include "sql/row_codec.h"
#include "sql/schema.h"
#include "sql/stamps.h"
#include "sql/status.h"
#include "sql/table_files.h"

namespace vok::sql {

// "WAL1" read as a little-endian u32.
inline constexpr uint32_t kWalMagic = 0x314C4157u;

struct WalRecord {
    uint64_t row_id = 0;
    uint64_t offset = 0;
    RowStamp stamp = 0;
};

// 32-bit FNV-1a (offset basis 0x811C9DC5, prime 16777619).
uint32_t fnv1a_32(std::string_view bytes);
std::string encode_wal_record(const WalRecord& record);
// Nothing when the bytes are not one whole record with its magic, size
// and hash.
std::optional<WalRecord> decode_wal_record(std::string_view bytes);

// Where a row went.
struct AppendedRow {
    uint64_t row_id = 0;
    uint64_t offset = 0;
    RowStamp stamp = 0;
};

class InsertBatch {
public:
    // Opens t.data (which must be versioned), t.off and t.wal of the
    // table. The first row gets the row id after the last whole t.off
    // entry; a missing t.off is rebuilt from t.data first.
    static Result<InsertBatch> open(std::string_view database, std::string_view table, const TableSchema& schema);

    InsertBatch(InsertBatch&&) noexcept = default;
    InsertBatch& operator=(InsertBatch&&) noexcept = default;
    InsertBatch(const InsertBatch&) = delete;
    InsertBatch& operator=(const InsertBatch&) = delete;
    // A batch that was not finished is closed without syncing and without
    // emptying its journal.
    ~InsertBatch() = default;

    // Appends one row: a new RowStamp, the record in t.data (long texts to
    // t.lob first), the journal record, the t.off entry {offset, stamp,
    // live}.
    Result<AppendedRow> append(const RowImage& row);

    // Holds what append() writes - records, journal records, t.off entries
    // - in memory until it reaches about `bytes`, or finish() comes: many
    // rows then cost a few large writes instead of three small ones each.
    // Nothing held is in the files before then, and a batch dropped
    // without finish() leaves it out. 0 (the default) writes every row at
    // once.
    void hold_writes(size_t bytes) { hold_bytes_ = bytes; }

    // Writes what is held now, without syncing.
    Status write_out();
    // Forgets what is held, the rows of a statement that failed; only
    // finish() may follow.
    void drop_held();

    // Writes what is held, syncs t.data and t.off, closes them, and syncs,
    // empties (when both syncs worked) and closes t.wal. Fails when a
    // write, a sync or a close failed.
    Status finish();

    // The row id the next append gets.
    uint64_t next_row_id() const { return next_row_id_; }

private:
    InsertBatch() = default;

    TableSchema schema_;
    uint32_t format_ = kFormatVarV2;
    platform::File data_;
    platform::File off_;
    platform::File wal_;
    std::optional<LobAppender> lob_;
    uint64_t next_row_id_ = 1;
    bool finished_ = false;
    // What hold_writes keeps: the records start at data_end_ and the
    // entries at row id held_first_id_.
    size_t hold_bytes_ = 0;
    uint64_t data_end_ = 0;
    uint64_t held_first_id_ = 0;
    std::string held_data_;
    std::string held_wal_;
    std::string held_off_;
};

}  // namespace vok::sql
