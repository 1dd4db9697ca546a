// Table schemas: the column types, their sizes in a row image, and the
// schema file t.struct.
//
// t.struct layout (little-endian):
//   0   32  table name, zero-terminated
//   32  4   row size in bytes
//   36  4   field count, 1..64
//   40  48 x count  field records in row order:
//           0 32 name (zero-terminated, not empty), 32 4 type code,
//           36 4 offset in the row, 40 4 size in bits 0..30 and the
//           AUTO_SNOWFLAKE flag in bit 31, 44 1 DECIMAL precision,
//           45 1 DECIMAL scale, 46 2 zero.
// Older versions wrote 44-byte field records (without the last four
// bytes); they are still read, with precision and scale 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/status.h"

namespace vok::sql {

// Type codes as stored in t.struct.
enum class FieldType : uint32_t {
    Int = 0,       // signed 32-bit
    Float = 1,     // 32-bit float
    Double = 2,    // 64-bit float
    String = 3,    // zero-terminated text of at most size - 1 bytes
    Text = 4,      // zero-terminated text, 65536 bytes
    LongText = 5,  // zero-terminated text, 4194304 bytes
    Date = 6,      // "%Y-%m-%d"
    Time = 7,      // "%H:%M:%S"
    DateTime = 8,  // "%Y-%m-%d %H:%M:%S"
    BigInt = 9,    // signed 64-bit
    Decimal = 10,  // 64-bit float rounded to the scale when stored
};
inline constexpr uint32_t kMaxTypeCode = 10;

struct FieldDef {
    std::string name;  // 1..31 bytes
    FieldType type = FieldType::Int;
    uint32_t offset = 0;  // in the row image
    uint32_t size = 0;    // in the row image
    bool auto_snowflake = false;
    uint8_t precision = 0;  // DECIMAL only
    uint8_t scale = 0;      // DECIMAL only
};

struct TableSchema {
    std::string name;  // at most 31 bytes
    uint32_t row_size = 0;
    std::vector<FieldDef> fields;

    // The index of the field with exactly this name.
    std::optional<size_t> find_field(std::string_view field_name) const;
};

// Texts of every kind (STRING, TEXT, LONGTEXT, DATE, TIME, DATETIME).
bool is_text_type(FieldType type);
// TEXT and LONGTEXT, whose long values live in t.lob.
bool is_long_text_type(FieldType type);
// The size a field of the type takes in the row (513 for STRING without
// a length).
uint32_t default_field_size(FieldType type);

// A type as written in a column definition.
struct ColumnType {
    FieldType type = FieldType::Int;
    uint32_t size = 0;
    uint8_t precision = 0;
    uint8_t scale = 0;
};

// Parses a type name with its optional "(n)" or "(p,s)"; nothing when the
// text is not a type (case-insensitive, blanks around it ignored).
std::optional<ColumnType> parse_column_type(std::string_view text);

// The type as DESCRIBE shows it: "INT", "STRING(20)", "DECIMAL(10,2)" ...
std::string type_display_name(const FieldDef& field);

// Gives the fields consecutive offsets from 0 and sets the row size to
// their sum; fails when the sum passes the row size limit.
Status pack_fields(TableSchema& schema);

// Whether the schema may be stored and used: 1..64 fields, row size
// 1..0x10400000, names that fit their slots (field names not empty), type
// codes 0..10, non-zero sizes, every field inside the row and none before
// the end of the previous one.
Status validate_schema(const TableSchema& schema);

// The t.struct bytes of a schema with 1..64 fields (48-byte records).
std::string encode_schema(const TableSchema& schema);

// What reading t.struct bytes gave. row_size and field_count are the
// header's numbers (0 when the bytes are too short for a header), kept
// for the log line of an invalid schema.
struct DecodedSchema {
    std::optional<TableSchema> schema;  // only a valid schema
    uint32_t row_size = 0;
    uint32_t field_count = 0;
    std::string problem;  // why there is no schema
};
DecodedSchema decode_schema(std::string_view bytes);

// Reads and validates D/db/t.struct, after recovering the table from a
// change a killed process left unfinished (table_recovery.h). Nothing when
// the file does not exist; a failure (logged) when it cannot be read or is
// not valid, or the table could not be recovered.
Result<std::optional<TableSchema>> load_schema(std::string_view database, std::string_view table);

// Writes D/db/t.struct atomically; only for a valid schema.
Status save_schema(std::string_view database, std::string_view table, const TableSchema& schema);

}  // namespace vok::sql
