// The files of one table and the operations statements use on them.
//
// t.data holds the rows. "fixed-v1" files have no header: row i (from 1)
// is the image at (i - 1) x row size. Versioned files start with "WVD1"
// and a u32 format number: format 1 ("var") records are a u32 byte count
// and the image without trailing zeros, format 2 ("var-v2") records a u32
// byte count and the var-v2 encoding (row_codec.h). CREATE TABLE makes
// format 2.
//
// t.lob holds long texts, appended as raw bytes and never removed except
// by dropping or truncating the table.
//
// t.off holds one 24-byte entry per row id, row id k at (k - 1) x 24:
//   0 8 offset of the row's record in t.data (0 for a deleted var row)
//   8 8 RowStamp of the row's last write
//   16 1 deleted flag (1 deleted, 0 live)
//   17 7 zero
// Row ids never change; the row count is the size of t.off / 24 (a
// partial last entry is ignored).
//
// Tables have no open state between statements: every statement opens the
// files it needs and closes them, except the per-thread t.lob read handle.
// All of it runs under the engine lock, so no file locking is used.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/file_io.h"
#include "sql/limits.h"
#include "sql/row_codec.h"
#include "sql/schema.h"
#include "sql/stamps.h"
#include "sql/status.h"
#include "sql/table_defaults.h"

namespace vok::sql {

// --- t.data formats ---

inline constexpr uint32_t kFormatFixedV1 = 0;
inline constexpr uint32_t kFormatVar = 1;
inline constexpr uint32_t kFormatVarV2 = 2;
// A "WVD1" header with a format number this build does not know.
inline constexpr uint32_t kFormatUnknown = 0xFFFFFFFFu;
// "WVD1" read as a little-endian u32.
inline constexpr uint32_t kDataMagic = 0x31445657u;

// The 8-byte header of a versioned t.data.
std::string data_header(uint32_t format);
// The format of a t.data from its first bytes: kFormatFixedV1 without the
// magic, the number after it when it is 1 or 2, kFormatUnknown otherwise.
uint32_t storage_format_of(std::string_view first_bytes);
// The same read from an open t.data (its first 8 bytes).
uint32_t storage_format(platform::File& data);
// "fixed-v1", "var", "var-v2" or "unknown".
const char* storage_format_name(uint32_t format);

// --- Rows ---

// Decodes the record at `position` of t.data out of `bytes`, which hold
// t.data from `base` on. False when the record is not whole in them; a
// failure for a damaged record (a count larger than any row of the schema
// can need, a position inside the header, items that do not decode).
// Long texts come from `lob`; those of fields outside `mask` are left
// empty.
Result<bool> decode_record_at(std::string_view bytes, uint64_t base, uint32_t format, uint64_t position,
                              const TableSchema& schema, RowImage& row, LobSource* lob, FieldMask mask = kAllFields);

// Reads the record at `position` of t.data into `row`: row-size bytes for
// fixed-v1; the byte count and the record for the versioned formats, in
// one read when the record is small (a count larger than any row of the
// schema can need fails without being read). Long texts come from `lob`;
// those of fields outside `mask` are left empty.
Status read_row(platform::File& data, uint32_t format, uint64_t position, const TableSchema& schema, RowImage& row,
                LobSource* lob, FieldMask mask = kAllFields);

// Appends the record of the row in the format to `out`: the image for
// fixed-v1; the byte count and the trimmed image for format 1; the byte
// count and the var-v2 encoding (long texts stored through `lob` first)
// for format 2.
Status encode_record(uint32_t format, const TableSchema& schema, const RowImage& row, LobSink* lob,
                     std::string& out);

// Appends the row at the end of t.data in the file's format (var-v2 with
// its long texts stored through `lob` first; format 1 the trimmed image;
// fixed-v1 the image) and gives the record's offset. A partly written
// record is cut off again.
Result<uint64_t> append_row(platform::File& data, uint32_t format, const TableSchema& schema, const RowImage& row,
                            LobSink* lob);

// --- Long texts in t.lob ---

// Appends long texts to one t.lob, opening it on first use; every value
// is synced as the sync mode says before its offset is handed out.
class LobAppender : public LobSink {
public:
    explicit LobAppender(std::string path) : path_(std::move(path)) {}
    std::optional<uint64_t> append(std::string_view bytes) override;
    // Closes the file; false when the close failed.
    bool close();

private:
    std::string path_;
    platform::File file_;
};

// Reads long texts of one t.lob through the calling thread's cached
// handle, which is reopened when it belongs to another path or when any
// t.lob of the process was appended to since it was opened.
class LobReader : public LobSource {
public:
    explicit LobReader(std::string path) : path_(std::move(path)) {}
    bool read(uint64_t offset, std::span<char> out) override;

private:
    std::string path_;
};

// Closes the calling thread's cached t.lob handle (at the end of a batch,
// and before a t.lob is removed).
void close_cached_lob_handle();

// --- Row offsets in t.off ---

struct OffEntry {
    uint64_t offset = 0;
    RowStamp stamp = 0;
    bool deleted = false;
};

std::string encode_off_entry(const OffEntry& entry);
// Reads a 24-byte entry (any non-zero deleted byte counts as deleted).
OffEntry decode_off_entry(std::string_view bytes);
// The number of whole entries in a t.off of this size.
inline uint64_t off_entry_count(uint64_t off_file_size) { return off_file_size / kOffEntryBytes; }

// The entry of row id k (from 1) of an open t.off; nothing when the file
// has no whole entry for it.
Result<std::optional<OffEntry>> read_off_entry(platform::File& off, uint64_t row_id);
// The same by table name.
Result<std::optional<OffEntry>> read_off_entry(std::string_view database, std::string_view table, uint64_t row_id);
// Writes the entry of row id k in its place (over a partial entry a crash
// may have left at the end).
Status write_off_entry(platform::File& off, uint64_t row_id, const OffEntry& entry);
// Row ids of the table: the size of t.off / 24; 0 without a t.off.
uint64_t row_count(std::string_view database, std::string_view table);

// --- Whole tables ---

// Creates the files of a new table, each replaced atomically, in this
// order: t.defaults, t.data (header of format 2), t.off (empty), t.lob
// (empty) and t.struct last, so that a table exists only whole. Refuses
// when the table has a t.struct already; files left without one are
// written over, and recovery markers (t.alter.commit, t.vac) left without
// one are removed first. On a failure every one of the five is removed
// again.
Status create_table_files(std::string_view database, std::string_view table, const TableSchema& schema,
                          const TableDefaults& defaults);

// Removes the files of a table: t.alter.commit and t.vac first, then
// t.struct, t.data, t.off, t.lob, t.defaults, t.attr, t.wal, t.ao, t.stat
// and the ALTER backups (t.data.bak ...); the index, unique-marker and
// fulltext files of each field of `schema` (when known); and every file
// of the database directory named "<table>_..." (or with the table name
// lower-cased) ending in ".idx", ".idx.uq", ".fidx", ".bmp" or an
// extension beginning ".seg" - except files that belong to another table
// whose own name begins "<table>_". Fails when a file that exists could
// not be removed; everything else is removed all the same.
Status drop_table_files(std::string_view database, std::string_view table, const TableSchema* schema);

// Empties a table: t.attr is removed, then t.off (empty), t.data (header
// of format 2) and t.lob (empty) are replaced atomically, the empty row
// list first so that a crash in between leaves an empty table rather than
// one pointing into a data file that is gone. Schema and defaults stay.
// A failure is logged.
Status truncate_table_files(std::string_view database, std::string_view table);

}  // namespace vok::sql
