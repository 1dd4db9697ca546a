// Row images, field values and record encodings.
#include "sql/row_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sql/byte_order.h"
#include "sql/limits.h"

namespace vok::sql {

namespace {

// Marks a var-v2 text item as a reference into t.lob.
constexpr uint32_t kLobMarker = 0xFFFFFFFFu;

// Written as a subtraction so offset + size cannot overflow: an image of 20 bytes and a field at
// 16 of size 8 gives 4 < 8, outside.
bool inside(const RowImage& row, const FieldDef& field) {
    return field.offset <= row.size() && row.size() - field.offset >= field.size;
}

// The field's bytes; empty when it does not lie inside the image.
std::string_view field_bytes(const RowImage& row, const FieldDef& field) {
    if (!inside(row, field)) return std::string_view();
    return row.bytes().substr(field.offset, field.size);
}

// The first `width` bytes of the field, zero-extended when it is smaller.
void read_number(const RowImage& row, const FieldDef& field, char* out, size_t width) {
    // Zeroing first makes a field outside the image read as 0 and a field narrower than width
    // zero-extended in its high bytes.
    std::memset(out, 0, width);
    std::string_view bytes = field_bytes(row, field);
    std::memcpy(out, bytes.data(), std::min(width, bytes.size()));
}

void write_number(RowImage& row, const FieldDef& field, const char* value, size_t width) {
    if (!inside(row, field)) return;
    // Only as many bytes as the field holds are written: the low bytes, since values are
    // little-endian.
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(width, field.size));
    std::span<char> dest = row.writable(field.offset, n);
    std::memcpy(dest.data(), value, dest.size());
}

size_t number_width(FieldType type) {
    return type == FieldType::Int || type == FieldType::Float ? 4 : 8;
}

Status failed(const char* why) { return Status::failure(why); }

}  // namespace

// Bytes past used_ are already zero, so a same-size buffer needs only its first used_ bytes
// cleared.
void RowImage::reset(uint32_t row_size) {
    if (bytes_.size() == row_size) {
        std::memset(bytes_.data(), 0, used_);
    } else {
        bytes_.assign(row_size, '\0');
    }
    used_ = 0;
}

// The range check avoids overflowing offset + length; used_ only grows until the next reset.
std::span<char> RowImage::writable(uint32_t offset, uint32_t length) {
    if (offset > bytes_.size() || bytes_.size() - offset < length) return {};
    used_ = std::max(used_, offset + length);
    return std::span<char>(bytes_.data() + offset, length);
}

int32_t get_int(const RowImage& row, const FieldDef& field) {
    char b[4];
    read_number(row, field, b, 4);
    return static_cast<int32_t>(load_u32(b));
}

float get_float(const RowImage& row, const FieldDef& field) {
    char b[4];
    read_number(row, field, b, 4);
    return load_f32(b);
}

double get_double(const RowImage& row, const FieldDef& field) {
    char b[8];
    read_number(row, field, b, 8);
    return load_f64(b);
}

int64_t get_bigint(const RowImage& row, const FieldDef& field) {
    char b[8];
    read_number(row, field, b, 8);
    return static_cast<int64_t>(load_u64(b));
}

std::string_view get_text(const RowImage& row, const FieldDef& field) {
    std::string_view bytes = field_bytes(row, field);
    if (bytes.empty()) return bytes;
    // The last byte is kept for the terminator, so a field of 8 holding no zero byte still reads
    // as at most 7 bytes.
    bytes = bytes.substr(0, bytes.size() - 1);
    size_t nul = bytes.find('\0');
    return nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
}

void set_int(RowImage& row, const FieldDef& field, int32_t value) {
    char b[4];
    store_u32(b, static_cast<uint32_t>(value));
    write_number(row, field, b, 4);
}

void set_float(RowImage& row, const FieldDef& field, float value) {
    char b[4];
    store_f32(b, value);
    write_number(row, field, b, 4);
}

void set_double(RowImage& row, const FieldDef& field, double value) {
    char b[8];
    store_f64(b, value);
    write_number(row, field, b, 8);
}

void set_bigint(RowImage& row, const FieldDef& field, int64_t value) {
    char b[8];
    store_u64(b, static_cast<uint64_t>(value));
    write_number(row, field, b, 8);
}

void set_decimal(RowImage& row, const FieldDef& field, double value) {
    set_double(row, field, round_decimal(value, field.scale));
}

void set_text(RowImage& row, const FieldDef& field, std::string_view text) {
    // A zero-size field is skipped because field.size - 1 would wrap around.
    if (!inside(row, field) || field.size == 0) return;
    size_t n = std::min<size_t>(text.size(), field.size - 1);
    // The whole field counts as written so that a longer old value is
    // cleared with it.
    std::span<char> dest = row.writable(field.offset, field.size);
    std::memcpy(dest.data(), text.data(), n);
    std::memset(dest.data() + n, 0, dest.size() - n);
}

double round_decimal(double value, int scale) {
    if (!std::isfinite(value) || std::fabs(value) > kDecimalValueLimit) return 0.0;
    double factor = std::pow(10.0, scale);
    double scaled = value * factor;
    // Past this limit the value is returned unrounded. Otherwise 1.25 at scale 1 scales to 12.5,
    // std::round takes it away from zero to 13, and 13 / 10 gives 1.3; -1.25 gives -1.3.
    if (std::fabs(scaled) > kDecimalRoundingLimit) return value;
    return std::round(scaled) / factor;
}

// Appends without clearing out; on failure out may already hold the items of earlier fields and
// t.lob the long texts appended for them. Numbers are copied raw at their width, text lengths as
// u32.
Status encode_var_v2(const TableSchema& schema, const RowImage& row, LobSink* lob, std::string& out) {
    for (const FieldDef& field : schema.fields) {
        if (!is_text_type(field.type)) {
            char b[8];
            size_t width = number_width(field.type);
            read_number(row, field, b, width);
            out.append(b, width);
            continue;
        }
        std::string_view text = get_text(row, field);
        if (is_long_text_type(field.type) && text.size() > kInlineTextMax) {
            if (!lob) return failed("no place for a long text");
            std::optional<uint64_t> offset = lob->append(text);
            if (!offset) return failed("long text could not be stored");
            append_u32(out, kLobMarker);
            append_u64(out, *offset);
            append_u32(out, static_cast<uint32_t>(text.size()));
            continue;
        }
        append_u32(out, static_cast<uint32_t>(text.size()));
        out.append(text);
    }
    return Status::success();
}

Status decode_var_v2(const TableSchema& schema, std::string_view record, RowImage& row, LobSource* lob,
                     FieldMask mask) {
    // Fields left unfilled stay zero from the reset.
    row.reset(schema.row_size);
    size_t pos = 0;
    for (size_t i = 0; i < schema.fields.size(); ++i) {
        const FieldDef& field = schema.fields[i];
        if (!inside(row, field) || field.size == 0) return failed("field outside the row");
        // Each item checks left before consuming bytes, so pos never passes record.size() and this
        // cannot wrap.
        size_t left = record.size() - pos;
        if (!is_text_type(field.type)) {
            size_t width = number_width(field.type);
            if (left < width) return failed("record ends inside a number");
            write_number(row, field, record.data() + pos, width);
            pos += width;
            continue;
        }
        if (left < 4) return failed("record ends inside a text length");
        uint32_t length = load_u32(record.data() + pos);
        pos += 4;
        left -= 4;
        size_t room = field.size - 1;
        // The marker only counts for long-text fields; in any other text field 0xFFFFFFFF is a
        // length and fails the check against left below.
        if (length == kLobMarker && is_long_text_type(field.type)) {
            // The marker is already consumed; what remains of the reference is the u64 offset and
            // the u32 length.
            if (left < kLobReferenceBytes - 4) return failed("record ends inside a long-text reference");
            uint64_t offset = load_u64(record.data() + pos);
            uint32_t lob_length = load_u32(record.data() + pos + 8);
            pos += kLobReferenceBytes - 4;
            // Fields from index 64 on have no bit in the mask and are always read; an unwanted
            // long text decodes as empty without touching the source.
            bool wanted = i >= 64 || (mask >> i) & 1;
            size_t n = wanted ? std::min<size_t>(lob_length, room) : 0;
            // n is at most size - 1, so n + 1 bytes fit the field and leave room for the
            // terminator.
            std::span<char> dest = row.writable(field.offset, static_cast<uint32_t>(n + 1));
            if (n > 0 && (!lob || !lob->read(offset, dest.first(n)))) return failed("long text could not be read");
            dest[n] = '\0';
            continue;
        }
        // A text longer than its field is cut to room bytes, but pos advances by the full length
        // so the next item stays aligned: a field of 5 with a length of 8 copies 4 bytes and skips
        // 8.
        if (left < length) return failed("text runs past the record");
        size_t n = std::min<size_t>(length, room);
        std::span<char> dest = row.writable(field.offset, static_cast<uint32_t>(n + 1));
        std::memcpy(dest.data(), record.data() + pos, n);
        dest[n] = '\0';
        pos += length;
    }
    return Status::success();
}

// Stops at used() since everything past it is zero, then strips trailing zeros inside it; the view
// points into the row and lasts while the row is unchanged.
std::string_view encode_trimmed(const RowImage& row) {
    std::string_view bytes = row.bytes().substr(0, row.used());
    while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
    return bytes;
}

Status decode_trimmed(const TableSchema& schema, std::string_view record, RowImage& row) {
    // Bytes past the record stay zero from the reset.
    if (record.size() > schema.row_size) return failed("record longer than the row");
    row.reset(schema.row_size);
    std::span<char> dest = row.writable(0, static_cast<uint32_t>(record.size()));
    std::memcpy(dest.data(), record.data(), record.size());
    return Status::success();
}

Status decode_fixed(const TableSchema& schema, std::string_view record, RowImage& row) {
    if (record.size() != schema.row_size) return failed("record is not one row long");
    row.reset(schema.row_size);
    std::span<char> dest = row.writable(0, schema.row_size);
    std::memcpy(dest.data(), record.data(), record.size());
    return Status::success();
}

uint64_t max_var_record_bytes(const TableSchema& schema) {
    uint64_t total = 0;
    // Each field is allowed its full size plus a whole long-text reference, an upper bound over
    // both the inline and the t.lob form.
    for (const FieldDef& field : schema.fields) total += uint64_t{field.size} + kLobReferenceBytes;
    return total;
}

}  // namespace vok::sql
