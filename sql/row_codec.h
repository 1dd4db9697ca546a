// Row images and their encodings in t.data.
//
// A RowImage is a row as the engine works with it: row-size bytes, each
// field at its offset (see schema.h), numbers little-endian, texts
// zero-terminated. Records in t.data hold a row in one of three forms:
//   fixed-v1  the image itself, exactly row-size bytes;
//   var       (format 1) the image without its trailing zero bytes;
//   var-v2    (format 2) the fields in schema order: INT and FLOAT as 4
//             bytes, DOUBLE, BIGINT and DECIMAL as 8, texts as a u32
//             length and the bytes without terminator, or, for a TEXT or
//             LONGTEXT value longer than 256 bytes, the u32 0xFFFFFFFF, a
//             u64 offset and a u32 length of the value in t.lob.
// Var records are prefixed in t.data by their byte count (u32); the
// functions here deal with the bytes after it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sql/schema.h"
#include "sql/status.h"

namespace vok::sql {

class RowImage {
public:
    RowImage() = default;
    explicit RowImage(uint32_t row_size) { reset(row_size); }

    // Makes the image row_size zero bytes, reusing the buffer: only the
    // bytes that were used are cleared.
    void reset(uint32_t row_size);

    uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
    std::string_view bytes() const { return bytes_; }
    // Every byte from here on is zero: the end of the last value written.
    uint32_t used() const { return used_; }

    // The bytes [offset, offset + length) for writing, which then count as
    // used; empty when they are not inside the image.
    std::span<char> writable(uint32_t offset, uint32_t length);

    bool operator==(const RowImage& other) const { return bytes_ == other.bytes_; }

private:
    std::string bytes_;
    uint32_t used_ = 0;
};

// --- Values of fields ---
// A field that does not lie inside the image reads as 0 or the empty text
// and is not written. Numbers are read and written in the first 4 or 8
// bytes of the field (fewer when the field is smaller).

int32_t get_int(const RowImage& row, const FieldDef& field);
float get_float(const RowImage& row, const FieldDef& field);
double get_double(const RowImage& row, const FieldDef& field);  // DOUBLE and DECIMAL
int64_t get_bigint(const RowImage& row, const FieldDef& field);
// The text up to its terminator, at most size - 1 bytes.
std::string_view get_text(const RowImage& row, const FieldDef& field);

void set_int(RowImage& row, const FieldDef& field, int32_t value);
void set_float(RowImage& row, const FieldDef& field, float value);
void set_double(RowImage& row, const FieldDef& field, double value);
void set_bigint(RowImage& row, const FieldDef& field, int64_t value);
// Rounds to the field's scale (see round_decimal) and stores the double.
void set_decimal(RowImage& row, const FieldDef& field, double value);
// Stores at most size - 1 bytes and the terminator, clearing the rest of
// the field.
void set_text(RowImage& row, const FieldDef& field, std::string_view text);

// A value rounded half away from zero to `scale` decimals. Values that are
// not finite or beyond +-1e308 become 0; values whose scaled form is
// beyond +-9e15 are kept as they are.
double round_decimal(double value, int scale);

// --- Long texts ---

// Where the long texts of a row being encoded are stored (t.lob).
class LobSink {
public:
    virtual ~LobSink() = default;
    // Stores the bytes; their offset, or nothing when they could not be
    // stored.
    virtual std::optional<uint64_t> append(std::string_view bytes) = 0;
};

// Where the long texts of a row being decoded are read from (t.lob).
class LobSource {
public:
    virtual ~LobSource() = default;
    // Fills `out` with the bytes at the offset; false when they cannot all
    // be read.
    virtual bool read(uint64_t offset, std::span<char> out) = 0;
};

// Fields a reader needs: bit i for field i. Long texts of fields outside
// the mask are not read and decode as the empty text.
using FieldMask = uint64_t;
inline constexpr FieldMask kAllFields = ~FieldMask{0};

// --- Encodings ---

// Appends the var-v2 encoding of the row to `out`; long texts go to the
// sink first. Fails when a long text cannot be stored (or there is no
// sink for it).
Status encode_var_v2(const TableSchema& schema, const RowImage& row, LobSink* lob, std::string& out);

// Decodes a var-v2 record into `row` (made row-size bytes). Fails when an
// item runs past the record or a long text cannot be read; a text longer
// than its field is cut to size - 1 bytes.
Status decode_var_v2(const TableSchema& schema, std::string_view record, RowImage& row, LobSource* lob,
                     FieldMask mask = kAllFields);

// The format-1 record: the image without its trailing zero bytes.
std::string_view encode_trimmed(const RowImage& row);
// Decodes a format-1 record: at most row-size bytes, the rest zero.
Status decode_trimmed(const TableSchema& schema, std::string_view record, RowImage& row);
// Decodes a fixed-v1 record: exactly row-size bytes.
Status decode_fixed(const TableSchema& schema, std::string_view record, RowImage& row);

// The largest var-v2 record any row of the schema can need, with room for
// texts written by older versions up to their full field size. A count
// above this marks a damaged record.
uint64_t max_var_record_bytes(const TableSchema& schema);

}  // namespace vok::sql
