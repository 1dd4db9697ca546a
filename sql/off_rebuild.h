// Rebuilding a missing t.off from t.data.
//
// A fixed-v1 table written by an old version may never have had a t.off,
// and a t.off can be lost; before anything writes row ids the table gets
// one entry per row found in t.data, in file order, all live and stamped
// with one new RowStamp. For fixed-v1 storage that is every whole row
// image. For the versioned formats it is every record from the header on
// - without t.off nothing tells which records an UPDATE superseded or
// which rows were deleted, so those come back as rows of their own; the
// rebuild saves what t.data still holds, it cannot undo what was lost
// with t.off.
//
// Records are taken up to the first one that does not decode (a count
// beyond any row of the schema, a record running past the end of the
// file, items running past the record); that record and everything after
// it are left out and the stop is logged. Past a damaged record there is
// no telling where the next one begins - a count read from the middle of
// a record would produce rows out of garbage - and the usual damage is a
// record cut short at the end by a crash during an append, where nothing
// follows anyway. Likewise a partial row at the end of a fixed-v1 file is
// left out.
//
// The rebuild runs between a t.vac "off-rebuild" marker written before it
// and removed after it, and t.off itself arrives by one atomic commit, so
// a rebuild cut short leaves either no t.off (and is redone when t.off is
// next needed) or the whole rebuilt one. t.attr is removed: it described
// the rows of the t.off that was lost.
#pragma once

#include <cstdint>
#include <string_view>

#include "sql/schema.h"
#include "sql/status.h"

namespace vok::sql {

// Rebuilds t.off from t.data (see above), replacing any t.off there is;
// the number of rows it holds.
Result<uint64_t> rebuild_off_file(std::string_view database, std::string_view table, const TableSchema& schema);

// Rebuilds t.off when it is missing; nothing to do otherwise.
Status ensure_off_file(std::string_view database, std::string_view table, const TableSchema& schema);

}  // namespace vok::sql
