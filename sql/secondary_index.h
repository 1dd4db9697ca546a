// Secondary indexes: the value of one field (or of a pair of fields)
// mapped to the row ids that hold it.
//
// An index on field f of table t is the manifest D/db/t_f.idx, a list of
// immutable sorted segment files t_f.idx.seg%06u (the build writes one,
// every change of the table adds small delta segments, compaction merges
// them) and, for a unique index, the marker t_f.idx.uq. A lookup reads the
// segments newest first; the newest entry for a row id decides. A
// composite index on (a, b) is named by the field "a~b".
//
// Every function here runs under the engine lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/row_codec.h"
#include "sql/schema.h"
#include "sql/stamps.h"
#include "sql/status.h"

namespace vok::sql {

inline constexpr size_t kIndexKeyBytes = 32;

// The order-preserving key of a value and, for texts, its hash (0 for
// numbers). Keys compare byte-wise.
struct IndexKey {
    std::array<uint8_t, kIndexKeyBytes> bytes{};
    uint64_t text_hash = 0;
};

// The key of field `field` of the row.
IndexKey index_key_of(const FieldDef& field, const RowImage& row);
// The key of an index field name ("f" or "a~b") for the row; nothing when
// a name is not a field of the schema.
std::optional<IndexKey> index_key_for(const TableSchema& schema, std::string_view index_field, const RowImage& row);

// One live row an index lookup found.
struct IndexHit {
    uint64_t row_id = 0;
    uint64_t offset = 0;  // of its record in t.data
};

bool index_exists(std::string_view database, std::string_view table, std::string_view index_field);
bool index_is_unique(std::string_view database, std::string_view table, std::string_view index_field);
// The index field names of a table's indexes ("f" and "a~b"), in schema
// order of their first field.
std::vector<std::string> table_indexes(std::string_view database, std::string_view table, const TableSchema& schema);

// Builds (or rebuilds) the index from the table's live rows.
Status build_index(std::string_view database, std::string_view table, std::string_view index_field,
                   const TableSchema& schema);
// Builds an index and, for a unique one, writes its marker (a failed
// marker drops the index again). A unique index is refused when two live
// rows hold the same value (the empty text excepted).
enum class CreateIndexResult { Created, DuplicateValues, BuildFailed, MarkerFailed };
CreateIndexResult create_index_files(std::string_view database, std::string_view table, std::string_view index_field,
                                     const TableSchema& schema, bool unique);
// Removes the manifest, the segments and the unique marker.
Status drop_index(std::string_view database, std::string_view table, std::string_view index_field);

// Live rows whose key equals `key`, in row-id order, at most `cap` of
// them (0: no cap). A text hash of 0 matches any hash. Fails when the
// index cannot be read.
Result<std::vector<IndexHit>> index_lookup(std::string_view database, std::string_view table,
                                           std::string_view index_field, const IndexKey& key, size_t cap);
// The number of live rows whose key equals `key`.
Result<uint64_t> index_count(std::string_view database, std::string_view table, std::string_view index_field,
                             const IndexKey& key);

// Visits the table's live rows in key order (ascending or descending;
// equal keys in ascending row id) until the visitor answers false.
Status scan_index_in_order(std::string_view database, std::string_view table, std::string_view index_field,
                           bool descending, const std::function<bool(const IndexHit&)>& visit);
// The same from the first key not below `start` (ascending) or not above
// it (descending); from the first key of all when `start` is null.
Status scan_index_in_order(std::string_view database, std::string_view table, std::string_view index_field,
                           bool descending, const IndexKey* start, const std::function<bool(const IndexHit&)>& visit);

// Records the index changes of one row for every index of the table:
// INSERT passes the new row, UPDATE old and new, DELETE the old row.
Status add_index_deltas(std::string_view database, std::string_view table, const TableSchema& schema,
                        const RowImage* old_row, const RowImage* new_row, uint64_t row_id, RowStamp stamp,
                        RowStamp old_stamp);
// Writes every pending delta as a segment of its index.
Status flush_index_deltas();
// Forgets the pending deltas of a table (or of every table of the
// database when `table` is empty) whose files are being removed.
void discard_index_deltas(std::string_view database, std::string_view table);

// --- Keeping indexes whole across a crash ---
// Deltas wait in memory until the end of the statement batch. While they
// do, a marker file beside the table ("<table>_~stale.idx") says that its
// indexes may lack changes the table already holds: it is written (and
// synced) before the first change of an indexed table in a batch, and
// removed once the batch's deltas are written. A table opened with a
// marker that no batch of this process wrote - a killed process left it -
// has every index rebuilt from the table.

// Writes the marker before a table with indexes is changed (nothing to do
// for a table without, or when this batch wrote it already). A marker a
// killed process left is settled first.
Status prepare_index_changes(std::string_view database, std::string_view table, const TableSchema& schema);
// The end of a statement batch: writes the pending deltas, removes the
// markers of the tables whose deltas are all written, and after a batch
// that may have written works off one queued compaction. Failures are
// logged; a marker stays where deltas could not be written.
void finish_index_batch(bool writing);
// A statement that recorded deltas and then failed before its change of
// the table was committed: the table's pending deltas are dropped and its
// marker kept, so that its indexes are refused until they are rebuilt
// from the table, when it is next opened after this batch.
void abandon_index_deltas(std::string_view database, std::string_view table);
// Rebuilds the indexes of a table whose marker a killed process left;
// runs when its schema is read.
Status recover_table_indexes(std::string_view database, std::string_view table, const TableSchema& schema);

// The name of a unique field of the table whose value in `new_row` some
// other live row already holds; nothing when there is none. With
// `old_row`, fields whose value did not change are not checked.
Result<std::optional<std::string>> unique_check(std::string_view database, std::string_view table,
                                                const TableSchema& schema, const RowImage* old_row,
                                                const RowImage& new_row);

}  // namespace vok::sql
