// The attribute sidecar t.attr: the small fields of every live row packed
// into short fixed-size records, so that scans which only test those
// fields read a few bytes per row instead of whole records. It is derived
// data: it can always be rebuilt from t.data and t.off, and it is rebuilt
// whenever it does not match them.
//
// Layout (little-endian):
//   header, 40 bytes: u32 magic 0x57564154 ("TAVW"), u32 version 2, u32
//     attribute count (1..64), u32 record size (8..8192, a multiple of 8),
//     u64 size and u64 modification time (nanoseconds since 1970) of
//     t.data when the sidecar was built, u64 record count;
//   attribute entries, 16 bytes each: u32 field index, u32 type code, u32
//     offset in the record, u32 width;
//   records: u64 position of the row's record in t.data, then the
//     attribute values at their offsets, zero-padded to the record size.
// Attributes are the INT and FLOAT fields (width 4), DOUBLE, BIGINT and
// DECIMAL (width 8), and STRING, DATE, TIME and DATETIME fields of at most
// 32 bytes (width 33, the text and zeros), in schema order from offset 8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_io.h"
#include "sql/row_codec.h"
#include "sql/schema.h"
#include "sql/status.h"

namespace vok::sql {

inline constexpr uint32_t kAttrMagic = 0x57564154u;
inline constexpr uint32_t kAttrVersion = 2;

struct AttrEntry {
    uint32_t field_index = 0;
    FieldType type = FieldType::Int;
    uint32_t offset = 0;  // in the record
    uint32_t width = 0;
    bool operator==(const AttrEntry&) const = default;
};

struct AttrLayout {
    std::vector<AttrEntry> entries;
    uint32_t record_size = 0;
};

// The attributes of a schema; nothing when no field qualifies.
std::optional<AttrLayout> attr_layout(const TableSchema& schema);

// Writes D/db/t.attr from t.data and t.off (atomically). Fails when the
// schema has no attributes or a live row cannot be read.
Status build_attr_sidecar(std::string_view database, std::string_view table, const TableSchema& schema);

// An open, valid sidecar.
class AttrSidecar {
public:
    // Opens D/db/t.attr when it matches the schema and the current t.data;
    // a missing or stale sidecar is rebuilt once and opened again.
    // Nothing when the schema has no attributes.
    static Result<std::optional<AttrSidecar>> open(std::string_view database, std::string_view table,
                                                   const TableSchema& schema);

    const AttrLayout& layout() const { return layout_; }
    uint64_t record_count() const { return record_count_; }

    // Reads records [first, first + count) into `out` (count x record size
    // bytes); fails when they are not all there.
    Status read_records(uint64_t first, uint64_t count, std::string& out);

private:
    AttrSidecar() = default;

    platform::File file_;
    AttrLayout layout_;
    uint64_t record_count_ = 0;
    uint64_t records_start_ = 0;
};

// The row position a record starts with.
uint64_t attr_record_position(std::string_view record);
// Copies the attribute values of a record into a row image of the schema
// (which must have been reset to the row size).
void attr_record_to_row(std::string_view record, const AttrLayout& layout, const TableSchema& schema, RowImage& row);

}  // namespace vok::sql
