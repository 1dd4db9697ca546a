// The files of a secondary index and the pieces the index code shares:
// segment entries, the manifest, reading segments by position, and the
// pending (not yet written) deltas.
//
// Manifest t_f.idx (little-endian, replaced atomically):
//   0 4 magic "MIDX"   4 4 version 3   8 4 next segment id
//   12 4 segment count n   16 4 x n segment ids, oldest first
// A missing manifest means no index.
//
// Segment t_f.idx.seg%06u: 57-byte entries without a header, sorted by
// key (byte-wise) and row id; entries with the same key and row id keep
// the order they were recorded in, the last one the newest:
//   0 32 key   32 8 text hash (u64, 0 for numbers)   40 8 row id (u64)
//   48 8 RowStamp (u64)   56 1 tombstone (1 removes the key for the row)
// Segments are written whole before the manifest names them and are
// never changed afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_io.h"
#include "sql/limits.h"
#include "sql/schema.h"
#include "sql/secondary_index.h"
#include "sql/stamps.h"
#include "sql/status.h"
#include "sql/table_scan.h"

namespace vok::sql {

// "MIDX" read as a little-endian u32.
inline constexpr uint32_t kIndexManifestMagic = 0x5844494Du;
// The extension of segment files after the manifest's name.
inline constexpr std::string_view kSegmentInfix = ".seg";

// --- Keys and entries ---

// The text hash of a text as the index stores it (never 0).
uint64_t index_text_hash(std::string_view text);
// The hash of a composite key from the hashes of its two fields.
uint64_t composite_text_hash(uint64_t first, uint64_t second);
// Whether a key is the key of the empty text (first and eighth byte 0).
bool is_empty_text_key(const IndexKey& key);

struct IndexEntry {
    std::array<uint8_t, kIndexKeyBytes> key{};
    uint64_t text_hash = 0;
    uint64_t row_id = 0;
    RowStamp stamp = 0;
    bool tombstone = false;
};

void append_index_entry(std::string& out, const IndexEntry& entry);
// Reads the 57 bytes at `p` (any non-zero tombstone byte is a tombstone).
IndexEntry decode_index_entry(const char* p);
// Byte-wise key order.
int compare_keys(const std::array<uint8_t, kIndexKeyBytes>& a, const std::array<uint8_t, kIndexKeyBytes>& b);
// Key, then row id. A stable sort keeps the record order of entries of
// the same key and row id.
bool entry_before(const IndexEntry& a, const IndexEntry& b);
void sort_index_entries(std::vector<IndexEntry>& entries);

// --- Names ---

// An index field name: "f", or "a~b" for a composite index.
struct IndexFields {
    std::vector<size_t> fields;  // one or two schema positions
};
// The schema positions of an index field name; nothing when a part is
// not a field of the schema.
std::optional<IndexFields> resolve_index_fields(const TableSchema& schema, std::string_view index_field);

// Whether the bytes of every field of the index are the same in both rows.
bool index_fields_unchanged(const TableSchema& schema, const IndexFields& fields, const RowImage& a,
                            const RowImage& b);

// The paths of one index in the current data directory.
struct IndexPaths {
    std::string manifest;       // D/db/t_f.idx ("" when the name is unusable)
    std::string unique_marker;  // D/db/t_f.idx.uq
    std::string segment(uint32_t id) const;
};
IndexPaths index_paths(std::string_view database, std::string_view table, std::string_view index_field);

// --- Manifest ---

struct IndexManifest {
    uint32_t next_id = 1;
    std::vector<uint32_t> segments;  // oldest first
};

std::string encode_manifest(const IndexManifest& manifest);
// Nothing when the bytes are not a whole manifest of version 3.
std::optional<IndexManifest> decode_manifest(std::string_view bytes);
// The manifest at the path: nothing when there is none; a failure when it
// cannot be read or is not a manifest.
Result<std::optional<IndexManifest>> read_manifest(const std::string& path);
Status write_manifest(const std::string& path, const IndexManifest& manifest);

// Writes sorted entries as a segment file (replaced atomically).
Status write_segment(const std::string& path, const std::vector<IndexEntry>& entries);

// A segment file read by entry position through a block of entries at a
// time, so that binary searches seek and scans read ahead.
class SegmentReader {
public:
    // Opens the file; a failure when it cannot be opened or its size is
    // not a multiple of 57. `block_entries` entries are read at a time.
    static Result<SegmentReader> open(const std::string& path, size_t block_entries = kIndexReadBlockEntries);

    SegmentReader(SegmentReader&&) noexcept = default;
    SegmentReader& operator=(SegmentReader&&) noexcept = default;

    uint64_t count() const { return count_; }
    // The entry at a position (< count()).
    Result<IndexEntry> at(uint64_t position);
    // The first position whose key is not below `key` (count() when none).
    Result<uint64_t> lower_bound(const std::array<uint8_t, kIndexKeyBytes>& key);

private:
    SegmentReader() = default;

    platform::File file_;
    std::shared_ptr<const std::string> whole_;  // the content, when the read cache holds it
    uint64_t count_ = 0;
    size_t block_entries_ = kIndexReadBlockEntries;
    std::string block_;
    uint64_t block_first_ = 0;
    uint64_t block_count_ = 0;
};

// --- Liveness of row ids ---

// Reads t.off entries of a table to tell live rows from deleted ones.
class RowLiveness {
public:
    static Result<RowLiveness> open(std::string_view database, std::string_view table);
    // The data offset of a live row; nothing for a deleted or unknown one.
    Result<std::optional<uint64_t>> live_offset(uint64_t row_id);
    uint64_t row_count() const { return row_count_; }

private:
    std::shared_ptr<platform::File> off_;
    std::shared_ptr<const std::string> entries_;  // t.off, when the read cache holds it
    bool fixed_ = false;
    uint64_t row_count_ = 0;
};

// --- Pending deltas (index_deltas.cpp) ---

// A copy of the entries recorded for the index but not yet written, in
// the order they were recorded (the last the newest).
std::vector<IndexEntry> pending_index_entries(std::string_view database, std::string_view table,
                                              std::string_view index_field);
// The same, only the entries with this key.
std::vector<IndexEntry> pending_index_entries(std::string_view database, std::string_view table,
                                              std::string_view index_field,
                                              const std::array<uint8_t, kIndexKeyBytes>& key);
// One index of a table as a batch sees it.
struct TableIndex {
    std::string field;  // "f" or "a~b"
    bool unique = false;
};
// The index field names of a table as its directory lists them, in schema
// order of their first field.
std::vector<std::string> find_table_indexes(std::string_view database, std::string_view table,
                                            const TableSchema& schema);
// The indexes of a table, read from the directory once and remembered
// until a writing batch ends (build and drop forget them at once).
std::vector<TableIndex> cached_table_indexes(std::string_view database, std::string_view table,
                                             const TableSchema& schema);
// Forgets what is pending for one index, and what the engine remembers
// about the table's indexes.
void discard_pending_index(std::string_view database, std::string_view table, std::string_view index_field);
// Forgets what the engine remembers about the table's indexes (after a
// build or a drop changed them).
void forget_table_indexes(std::string_view database, std::string_view table);
// Whether a killed process left the table's indexes stale and they were
// not rebuilt yet (lookups refuse them then).
bool indexes_left_stale(std::string_view database, std::string_view table);
// Writes one trace line ("idx-trace ...") to standard error when
// QXDB_IDX_TRACE is on.
void index_trace(const std::string& line);

// --- Builds (index_build.cpp) ---

struct BuildOptions {
    // Entries sorted in memory before they go to a run file; 0 takes
    // QXDB_IDX_BUILD_MEM_MB.
    size_t max_entries_in_memory = 0;
    // Rows past this row id are left out (compaction's view of a table
    // that grew after its build began); 0 for every row.
    uint64_t max_row_id = 0;
    // Refuse when two live rows hold the same value (the empty text
    // excepted).
    bool refuse_duplicates = false;
};

struct BuildOutcome {
    uint64_t entries = 0;
    uint64_t covered_row_id = 0;  // every row id up to this one was seen
    bool duplicate = false;       // refuse_duplicates found one; nothing written
};

// Writes a segment of the table's live rows for the index to `path`.
Result<BuildOutcome> build_index_segment(std::string_view database, std::string_view table,
                                         std::string_view index_field, const TableSchema& schema,
                                         const std::string& path, const BuildOptions& options);

// Builds the index from the table and installs it: a new segment, a
// manifest naming only it, and the old segments removed. Without a
// manifest the segment is 1 and the next id 2; a rebuild takes the old
// manifest's next id, so that a crash on the way leaves the old index
// whole.
Result<BuildOutcome> install_index_build(std::string_view database, std::string_view table,
                                         std::string_view index_field, const TableSchema& schema,
                                         const BuildOptions& options);

// Reads the full text of a field from rows of a table by row id, for
// fields longer than their key.
class StoredTexts {
public:
    static Result<StoredTexts> open(std::string_view database, std::string_view table, const TableSchema& schema);
    StoredTexts(StoredTexts&&) noexcept = default;
    StoredTexts& operator=(StoredTexts&&) noexcept = default;
    // The text of the field of a live row; nothing when the row is not live.
    Result<std::optional<std::string>> text(uint64_t row_id, size_t field);
    bool fixed() const { return reader_->format() == kFormatFixedV1; }

private:
    StoredTexts() = default;
    std::optional<TableReader> reader_;
    std::optional<RowLiveness> live_;
    RowImage row_;
};

// --- Compaction (index_compaction.cpp) ---

// Compacts one index when its manifest lists more than 7 segments: a new
// segment from the table, superseding every segment whose rows it
// covers; `covered_limit` (0 for none) stops the build at a row id.
Status compact_index(std::string_view database, std::string_view table, std::string_view index_field,
                     const TableSchema& schema, uint64_t covered_limit = 0);
// Queues an index for compaction (at most 64 wait; a queued index is not
// queued twice).
void queue_index_compaction(std::string_view database, std::string_view table, std::string_view index_field);
// Compacts the first queued index, if any.
void work_off_compaction_queue();
// The queued indexes, oldest first (for tests).
std::vector<std::string> queued_compactions();

// --- Lookups (index_lookup.cpp) ---

// Visits every live row whose key equals `key` (and whose text hash is
// `text_hash`, unless that is 0), in row-id order, until the visitor
// answers false. The newest entry of a row id decides; pending deltas are
// newer than every segment.
// `pending` tells the visitor that a pending delta decided the row: its
// stored record may not hold the value yet (a rewrite commits at its end).
Status visit_index_rows(std::string_view database, std::string_view table, std::string_view index_field,
                        const IndexKey& key, uint64_t text_hash,
                        const std::function<bool(const IndexHit& hit, bool pending)>& visit);

}  // namespace vok::sql
