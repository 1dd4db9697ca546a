// Changing and deleting rows in place of their row ids: the storage side of
// UPDATE and DELETE.
//
// The caller visits every live row in row-id order and says what becomes
// of it: nothing (the row is not matched), a new image, or deletion. Row
// ids never change; what is written depends on the storage format.
//
// Versioned storage (rewrite_table_var_storage): t.data is only appended
// to - a changed row becomes a new record at its end (long texts through
// t.lob) and the old record stays behind as dead space. A new t.off is
// written to t.off.tmp entry by entry: entries of unmatched rows and of
// rows deleted before are copied, a deleted row gets {0, new stamp,
// deleted}, a changed row {new offset, new stamp, live}, and a matched row
// whose new image equals the old keeps its entry. t.data is synced, then
// t.off.tmp is committed over t.off: until that rename the table is as it
// was, after it as the rewrite left it.
//
// fixed-v1 storage (rewrite_table_fixed_storage): t.data and t.off are
// both rewritten through t.data.tmp and t.off.tmp in step with the old
// t.off: kept rows are copied to their new offsets (changed ones with a
// new stamp), deleted rows are left out of t.data and get {0, new stamp,
// deleted}. Both files are synced whole before either is renamed; then a
// t.vac "fixed-commit" marker is written and t.data.tmp and t.off.tmp are
// renamed into place, t.data first. A crash between the two renames is
// finished from the marker when the table is next opened
// (table_recovery.h), so the pair changes together.
//
// Both rebuild a missing t.off from t.data first (off_rebuild.h) and
// remove t.attr, which describes the rows as they were. When nothing was
// changed or deleted nothing is committed. A failure - of the caller's
// callbacks included - commits nothing: the table keeps every row as it
// was.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "sql/row_codec.h"
#include "sql/schema.h"
#include "sql/status.h"
#include "sql/table_files.h"

namespace vok::sql {

// What becomes of a visited row.
enum class RowAction {
    Skip,    // not matched: the row stays as it is
    Update,  // matched: the row becomes the image the visitor wrote
    Delete,  // matched: the row is deleted
    Stop,    // not matched, and neither is any later row (a LIMIT reached)
};

// A live row as the rewrite found it.
struct VisitedRow {
    uint64_t row_id = 0;
    OffEntry entry;  // its entry in the old t.off
    const RowImage& row;
};

struct RowRewriter {
    // Decides about one row; for Update it fills `new_row` (which starts
    // out empty) with an image of the schema's row size. A failure ends
    // the rewrite and commits nothing.
    std::function<Result<RowAction>(const VisitedRow& visited, RowImage& new_row)> decide;
    // Optional: told of every row the rewrite changed or deleted, with
    // its new entry and, for a change, its new image (null for a
    // deletion) - where index changes are recorded. A failure ends the
    // rewrite and commits nothing.
    std::function<Status(const VisitedRow& visited, const OffEntry& new_entry, const RowImage* new_row)> written;
};

struct RewriteCounts {
    uint64_t matched = 0;  // rows answered Update or Delete
    uint64_t changed = 0;  // of those, updated to a different image
    uint64_t deleted = 0;
    bool operator==(const RewriteCounts&) const = default;
};

// The rewrite of a table in the versioned formats (var and var-v2).
Result<RewriteCounts> rewrite_table_var_storage(std::string_view database, std::string_view table,
                                                const TableSchema& schema, const RowRewriter& rewriter);

// The rewrite of a fixed-v1 table.
Result<RewriteCounts> rewrite_table_fixed_storage(std::string_view database, std::string_view table,
                                                  const TableSchema& schema, const RowRewriter& rewriter);

}  // namespace vok::sql
