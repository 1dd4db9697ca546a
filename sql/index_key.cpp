// Index keys and text hashes, and the 57-byte entries they go into.
//
// A key is 32 bytes compared byte-wise, so that byte order is value
// order: numbers big-endian with their sign bit flipped (negative floats
// with every bit inverted), texts as their first 32 bytes, the rest zero.
#include <algorithm>
#include <bit>
#include <cstring>

#include "sql/byte_order.h"
#include "sql/index_files.h"
#include "sql/statement_text.h"

namespace vok::sql {

namespace {

constexpr uint64_t kHashBasis = 0x14650FB0739D0383ull;
constexpr uint64_t kHashPrime = 0x100000001B3ull;
constexpr uint64_t kCompositeMix = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kSignBit64 = 0x8000000000000000ull;
constexpr uint32_t kSignBit32 = 0x80000000u;

// Writes the low `bytes` bytes of `value` into the first key bytes, most significant first, so
// that memcmp on the key orders like unsigned comparison of the value; the key bytes past `bytes`
// are not touched.
void put_big_endian(std::array<uint8_t, kIndexKeyBytes>& key, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) key[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

uint64_t ordered_double(double value) {
    uint64_t bits = std::bit_cast<uint64_t>(value);
    return (bits & kSignBit64) ? ~bits : bits | kSignBit64;
}

// The same mapping for 32-bit floats; index_key_of writes the result into the first 4 key bytes
// only.
uint32_t ordered_float(float value) {
    uint32_t bits = std::bit_cast<uint32_t>(value);
    return (bits & kSignBit32) ? ~bits : bits | kSignBit32;
}

// Whether the bytes of the field are the same in both rows.
bool same_field_bytes(const FieldDef& field, const RowImage& a, const RowImage& b) {
    // The field's bytes clipped to the row's length; a row that ends before the field's offset
    // yields the empty view.
    auto part = [&](const RowImage& row) {
        std::string_view bytes = row.bytes();
        if (field.offset >= bytes.size()) return std::string_view();
        return bytes.substr(field.offset, std::min<size_t>(field.size, bytes.size() - field.offset));
    };
    return part(a) == part(b);
}

}  // namespace

// Multiplying by the odd kHashPrime is a bijection on 64-bit values, so (length ^ h) * kHashPrime
// is 0 only when length equals h; that case returns 1 instead. This keeps text hashes non-zero,
// since 0 marks number keys and means "no hash filter" in lookups.
uint64_t index_text_hash(std::string_view text) {
    uint64_t h = kHashBasis;
    for (char c : text) h = (h ^ static_cast<uint8_t>(c)) * kHashPrime;
    uint64_t length = text.size();
    return length == h ? 1 : (length ^ h) * kHashPrime;
}

// Two number fields keep the hash 0, so lookups skip the hash filter for them. A computed 0
// otherwise becomes 1.
uint64_t composite_text_hash(uint64_t first, uint64_t second) {
    if (first == 0 && second == 0) return 0;
    uint64_t h = (first * kHashPrime) ^ (second + kCompositeMix);
    return h == 0 ? 1 : h;
}

// Only the first and eighth key bytes are examined.
bool is_empty_text_key(const IndexKey& key) { return key.bytes[0] == 0 && key.bytes[7] == 0; }

IndexKey index_key_of(const FieldDef& field, const RowImage& row) {
    IndexKey key;
    switch (field.type) {
    case FieldType::Int:
        // The cast to int64_t sign-extends the Int before the sign bit is flipped. Example: -1
        // maps to 0x7FFFFFFFFFFFFFFF and 0 maps to 0x8000000000000000, so byte order keeps numeric
        // order.
        put_big_endian(key.bytes, static_cast<uint64_t>(static_cast<int64_t>(get_int(row, field))) ^ kSignBit64, 8);
        break;
    case FieldType::BigInt:
        put_big_endian(key.bytes, static_cast<uint64_t>(get_bigint(row, field)) ^ kSignBit64, 8);
        break;
    case FieldType::Float:
        put_big_endian(key.bytes, ordered_float(get_float(row, field)), 4);
        break;
    case FieldType::Double:
    // Decimal values are read as doubles and get the double ordering.
    case FieldType::Decimal:
        put_big_endian(key.bytes, ordered_double(get_double(row, field)), 8);
        break;
    // Every other type is keyed as text: at most its first kIndexKeyBytes bytes are copied. Longer
    // texts that share that prefix get the same key bytes and differ only in text_hash.
    default: {
        std::string_view text = get_text(row, field);
        std::memcpy(key.bytes.data(), text.data(), std::min(text.size(), kIndexKeyBytes));
        key.text_hash = index_text_hash(text);
        break;
    }
    }
    return key;
}

std::optional<IndexFields> resolve_index_fields(const TableSchema& schema, std::string_view index_field) {
    IndexFields out;
    // Only the first '~' splits the name. "a~b~c" gives the parts "a" and "b~c", and "b~c" must
    // then itself be a field name.
    size_t tilde = index_field.find('~');
    std::vector<std::string_view> parts;
    if (tilde == std::string_view::npos) {
        parts.push_back(index_field);
    } else {
        parts.push_back(index_field.substr(0, tilde));
        parts.push_back(index_field.substr(tilde + 1));
    }
    for (std::string_view part : parts) {
        std::optional<size_t> at = schema.find_field(part);
        // An empty part, as in "a~" or "~b", refuses the name even when find_field found a
        // position.
        if (!at || part.empty()) return std::nullopt;
        out.fields.push_back(*at);
    }
    return out;
}

std::optional<IndexKey> index_key_for(const TableSchema& schema, std::string_view index_field, const RowImage& row) {
    std::optional<IndexFields> fields = resolve_index_fields(schema, index_field);
    if (!fields) return std::nullopt;
    if (fields->fields.size() == 1) return index_key_of(schema.fields[fields->fields[0]], row);
    IndexKey first = index_key_of(schema.fields[fields->fields[0]], row);
    IndexKey second = index_key_of(schema.fields[fields->fields[1]], row);
    IndexKey key;
    // A composite key holds the first kCompositeKeyPartBytes of each field's own key, first field
    // first, so ordering is by the first field's prefix.
    std::copy_n(first.bytes.begin(), kCompositeKeyPartBytes, key.bytes.begin());
    std::copy_n(second.bytes.begin(), kCompositeKeyPartBytes, key.bytes.begin() + kCompositeKeyPartBytes);
    key.text_hash = composite_text_hash(first.text_hash, second.text_hash);
    return key;
}

// Used by the delta code: whether an index's fields are unchanged.
bool index_fields_unchanged(const TableSchema& schema, const IndexFields& fields, const RowImage& a,
                            const RowImage& b) {
    // With no fields the result is true.
    for (size_t f : fields.fields)
        if (!same_field_bytes(schema.fields[f], a, b)) return false;
    return true;
}

// Field order and sizes match the offsets decode_index_entry reads: key, text hash, row id, stamp,
// then one tombstone byte.
void append_index_entry(std::string& out, const IndexEntry& entry) {
    out.append(reinterpret_cast<const char*>(entry.key.data()), kIndexKeyBytes);
    append_u64(out, entry.text_hash);
    append_u64(out, entry.row_id);
    append_u64(out, entry.stamp);
    out.push_back(entry.tombstone ? 1 : 0);
}

IndexEntry decode_index_entry(const char* p) {
    IndexEntry entry;
    std::memcpy(entry.key.data(), p, kIndexKeyBytes);
    entry.text_hash = load_u64(p + 32);
    entry.row_id = load_u64(p + 40);
    entry.stamp = load_u64(p + 48);
    entry.tombstone = p[56] != 0;
    return entry;
}

int compare_keys(const std::array<uint8_t, kIndexKeyBytes>& a, const std::array<uint8_t, kIndexKeyBytes>& b) {
    return std::memcmp(a.data(), b.data(), kIndexKeyBytes);
}

// Entries with equal key and row id compare as neither before the other. sort_index_entries relies
// on this with a stable sort to keep their record order, so the last one stays the newest.
bool entry_before(const IndexEntry& a, const IndexEntry& b) {
    int c = compare_keys(a.key, b.key);
    if (c != 0) return c < 0;
    return a.row_id < b.row_id;
}

void sort_index_entries(std::vector<IndexEntry>& entries) { std::stable_sort(entries.begin(), entries.end(), entry_before); }

}  // namespace vok::sql
