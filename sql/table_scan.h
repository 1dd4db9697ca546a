// Reading the rows of a table for queries and index builds.
//
// A TableReader holds t.data and t.off of one table open for the length
// of a statement. A scan visits the live rows in storage order: row-id
// order over t.off (deleted entries, and for the versioned formats
// entries without a record, skipped); a fixed-v1 table without a t.off in
// file order. Scans read t.data through a read-ahead window, so that the
// many small records of a table cost few reads; single rows (an index
// lookup's hits) are read where they are.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

// A live row as a scan found it.
struct ScannedRow {
    uint64_t row_id = 0;
    uint64_t position = 0;  // of its record in t.data
    RowStamp stamp = 0;
    const RowImage& row;
};

// A row a scan could not read: it is left out and the scan goes on.
struct SkippedRow {
    uint64_t row_id = 0;
    uint64_t position = 0;
    std::string why;
};

class TableReader {
public:
    // Opens the table's t.data and t.off (a missing t.off of a versioned
    // table is rebuilt first). Nothing when the table has no t.data.
    static Result<std::optional<TableReader>> open(std::string_view database, std::string_view table,
                                                   const TableSchema& schema);

    TableReader(TableReader&&) noexcept = default;
    TableReader& operator=(TableReader&&) noexcept = default;

    uint32_t format() const { return format_; }
    const TableSchema& schema() const { return schema_; }

    // Visits the live rows until the visitor answers false. Long texts of
    // fields outside `mask` read as empty. Rows that cannot be read go to
    // `skipped` (when given); a failure to read t.off ends the scan with
    // that failure.
    Status scan(FieldMask mask, const std::function<bool(const ScannedRow&)>& visit,
                const std::function<void(const SkippedRow&)>& skipped = {});

    // Reads the record at a position of t.data.
    Status read_at(uint64_t position, RowImage& row, FieldMask mask = kAllFields);

    // The t.off entry of a row id; nothing past the last one.
    Result<std::optional<OffEntry>> entry(uint64_t row_id);

private:
    TableReader() = default;

    // The record at `position` out of the read-ahead window, refilled as
    // needed; false when it does not fit the window (then it is read on
    // its own).
    Result<bool> read_windowed(uint64_t position, RowImage& row, FieldMask mask);
    Status scan_file_order(FieldMask mask, const std::function<bool(const ScannedRow&)>& visit,
                           const std::function<void(const SkippedRow&)>& skipped);

    TableSchema schema_;
    uint32_t format_ = kFormatVarV2;
    // Shared with the read cache between reading batches.
    std::shared_ptr<platform::File> data_;
    std::shared_ptr<platform::File> off_;
    std::shared_ptr<const std::string> cached_data_;  // t.data, when the read cache holds it
    bool has_off_ = false;
    std::optional<LobReader> lob_;
    std::string window_;
    uint64_t window_start_ = 0;
    size_t window_filled_ = 0;
    RowImage row_;
};

}  // namespace vok::sql
