// Building, checking and reading the attribute sidecar.
#include "sql/attr_sidecar.h"

#include <algorithm>
#include <cstring>

#include "platform/filesystem.h"
#include "sql/byte_order.h"
#include "sql/config.h"
#include "sql/file_commit.h"
#include "sql/limits.h"
#include "sql/table_files.h"
#include "sql/table_paths.h"

namespace vok::sql {

namespace {

// Every layout fits the record sizes readers accept.
static_assert(kAttrPositionBytes + kMaxFields * kAttrTextWidth <= kMaxAttrRecordBytes);
// The position field is at least the smallest record size readers accept and a multiple of 8, so
// the first attribute starts 8-aligned.
static_assert(kAttrPositionBytes >= kMinAttrRecordBytes && kAttrPositionBytes % 8 == 0);

// t.off entries read at once while building.
constexpr size_t kOffEntriesPerRead = 4096;
// Built records are written out in pieces of about this size.
constexpr size_t kBuildWriteBytes = 1 << 16;

// What ties a sidecar to the t.data it was built from.
struct DataStamp {
    // Both values are written into the header, and a change to either makes check_sidecar reject
    // the file.
    uint64_t size = 0;
    uint64_t modified_ns = 0;
};

std::optional<DataStamp> data_stamp(const std::string& data_path) {
    std::optional<platform::PathInfo> info = platform::examine_path(data_path);
    if (!info || info->is_directory || info->size < 0) return std::nullopt;
    DataStamp stamp;
    stamp.size = static_cast<uint64_t>(info->size);
    // Seconds and nanoseconds are joined into one count: 3 s and 5 ns give 3000000005.
    stamp.modified_ns = static_cast<uint64_t>(info->modified_seconds) * 1000000000u +
                        static_cast<uint64_t>(info->modified_nanoseconds);
    return stamp;
}

uint32_t attr_width(const FieldDef& field) {
    switch (field.type) {
        case FieldType::Int:
        case FieldType::Float: return 4;
        case FieldType::Double:
        case FieldType::BigInt:
        case FieldType::Decimal: return 8;
        case FieldType::String:
        case FieldType::Date:
        case FieldType::Time:
        // Width 0 means the field gets no column. Text, LongText and text-like fields larger than
        // kMaxAttrTextField are left out of the sidecar.
        case FieldType::DateTime: return field.size <= kMaxAttrTextField ? kAttrTextWidth : 0;
        case FieldType::Text:
        case FieldType::LongText: return 0;
    }
    return 0;
}

// The header holds four u32 values, then the t.data size, modification time and record count as
// u64 values, so the count sits at byte 32. One 16-byte entry per attribute follows.
std::string encode_header(const AttrLayout& layout, const DataStamp& stamp, uint64_t record_count) {
    std::string bytes;
    append_u32(bytes, kAttrMagic);
    append_u32(bytes, kAttrVersion);
    append_u32(bytes, static_cast<uint32_t>(layout.entries.size()));
    append_u32(bytes, layout.record_size);
    append_u64(bytes, stamp.size);
    append_u64(bytes, stamp.modified_ns);
    append_u64(bytes, record_count);
    for (const AttrEntry& e : layout.entries) {
        append_u32(bytes, e.field_index);
        append_u32(bytes, static_cast<uint32_t>(e.type));
        append_u32(bytes, e.offset);
        append_u32(bytes, e.width);
    }
    return bytes;
}

void append_record(const AttrLayout& layout, const TableSchema& schema, uint64_t position, const RowImage& row,
                   std::string& out) {
    size_t start = out.size();
    // The record is zero-filled first, so unused bytes and the tail of short text are NUL.
    out.resize(start + layout.record_size, '\0');
    char* record = out.data() + start;
    store_u64(record, position);
    for (const AttrEntry& e : layout.entries) {
        const FieldDef& field = schema.fields[e.field_index];
        if (is_text_type(field.type)) {
            std::string_view text = get_text(row, field);
            // At most width - 1 text bytes are copied, which leaves at least one NUL for the
            // reader to find the end by.
            std::memcpy(record + e.offset, text.data(), std::min<size_t>(text.size(), e.width - 1));
        } else if (e.width == 4) {
            // A 4-byte column stores the low 32 bits of get_int, and an 8-byte column stores all
            // 64 bits of get_bigint.
            store_u32(record + e.offset, static_cast<uint32_t>(get_int(row, field)));
        } else {
            store_u64(record + e.offset, static_cast<uint64_t>(get_bigint(row, field)));
        }
    }
}

// Whether the file is a sidecar of this layout for this t.data; its record
// count when it is.
std::optional<uint64_t> check_sidecar(platform::File& file, const AttrLayout& layout, const DataStamp& stamp) {
    // This is the header a fresh build would write with a count of zero, compared byte for byte
    // with the file's.
    std::string expected = encode_header(layout, stamp, 0);
    std::string found(expected.size(), '\0');
    if (!file.read_exact_at(0, found)) return std::nullopt;
    // Everything but the record count must be as this build would write it.
    constexpr size_t kCountAt = 32;
    // The two compares skip only the eight count bytes, so the magic, version, layout and data
    // stamp must all match.
    if (found.compare(0, kCountAt, expected, 0, kCountAt) != 0) return std::nullopt;
    if (found.compare(kAttrHeaderBytes, std::string::npos, expected, kAttrHeaderBytes, std::string::npos) != 0)
        return std::nullopt;
    uint64_t count = load_u64(found.data() + kCountAt);
    std::optional<uint64_t> size = file.size();
    if (!size || *size < expected.size()) return std::nullopt;
    uint64_t record_bytes = *size - expected.size();
    // The file must hold exactly count whole records. With a record size of 24 and a count of 3,
    // it is the header plus 72 bytes.
    if (record_bytes % layout.record_size != 0 || record_bytes / layout.record_size != count) return std::nullopt;
    return count;
}

}  // namespace

std::optional<AttrLayout> attr_layout(const TableSchema& schema) {
    AttrLayout layout;
    uint32_t offset = kAttrPositionBytes;
    for (size_t i = 0; i < schema.fields.size(); ++i) {
        uint32_t width = attr_width(schema.fields[i]);
        if (width == 0) continue;
        layout.entries.push_back(AttrEntry{static_cast<uint32_t>(i), schema.fields[i].type, offset, width});
        offset += width;
    }
    if (layout.entries.empty()) return std::nullopt;
    // Rounded up to a multiple of 8. An Int and a BigInt after the position field take 12 bytes,
    // so the record size is the position bytes plus 16.
    layout.record_size = (offset + 7) / 8 * 8;
    return layout;
}

Status build_attr_sidecar(std::string_view database, std::string_view table, const TableSchema& schema) {
    std::optional<AttrLayout> layout = attr_layout(schema);
    if (!layout) return Status::failure("table has no attributes");
    std::string dir = data_directory();
    std::string data_path = table_file_path(dir, database, table, kDataExt);
    std::string attr_path = table_file_path(dir, database, table, kAttrExt);
    if (data_path.empty() || attr_path.empty()) return Status::failure("bad table path");

    std::optional<DataStamp> stamp = data_stamp(data_path);
    platform::File data = platform::File::open(data_path, platform::FileMode::Read);
    if (!stamp || !data.is_open()) return Status::failure("cannot open t.data");
    uint32_t format = storage_format(data);
    if (format == kFormatUnknown) return Status::failure("unknown t.data format");

    // Records go to a temporary file that is committed over t.attr only when complete. A failed
    // build removes the temporary file and never reaches t.attr.
    std::string tmp_path = tmp_path_for(attr_path);
    platform::File tmp = platform::File::open(tmp_path, platform::FileMode::CreateTruncate);
    if (!tmp.is_open()) return Status::failure("cannot create " + tmp_path);
    auto abandon = [&](std::string why) {
        (void)tmp.close();
        platform::remove_file(tmp_path);
        return Status::failure(std::move(why));
    };

    // Only the fields the layout stores are read from each row.
    FieldMask mask = 0;
    for (const AttrEntry& e : layout->entries) mask |= FieldMask{1} << e.field_index;
    // The header is written last with the true record count. This copy only fixes where the first
    // record goes.
    std::string header = encode_header(*layout, *stamp, 0);
    uint64_t write_at = header.size();
    uint64_t records = 0;
    std::string pending;
    RowImage row;
    auto add_row = [&](uint64_t position) -> Status {
        if (Status s = read_row(data, format, position, schema, row, nullptr, mask); !s.ok()) return s;
        append_record(*layout, schema, position, row, pending);
        ++records;
        if (pending.size() >= kBuildWriteBytes) {
            if (!tmp.write_at(write_at, pending)) return Status::failure("cannot write " + tmp_path);
            write_at += pending.size();
            pending.clear();
        }
        return Status::success();
    };

    platform::File off = platform::File::open(table_file_path(dir, database, table, kOffExt), platform::FileMode::Read);
    if (off.is_open()) {
        std::string entries(kOffEntriesPerRead * kOffEntryBytes, '\0');
        // t.off is read in chunks of kOffEntriesPerRead entries. A short read means its end was
        // reached, and a trailing partial entry is ignored.
        for (uint64_t at = 0;; at += entries.size()) {
            std::optional<size_t> n = off.read_at(at, entries);
            if (!n) return abandon("cannot read t.off");
            for (size_t i = 0; i + kOffEntryBytes <= *n; i += kOffEntryBytes) {
                OffEntry entry = decode_off_entry(std::string_view(entries).substr(i, kOffEntryBytes));
                // Versioned records never start at 0, where the header is.
                if (entry.deleted || (entry.offset == 0 && format != kFormatFixedV1)) continue;
                if (Status s = add_row(entry.offset); !s.ok()) return abandon(s.message());
            }
            if (*n < entries.size()) break;
        }
    } else if (format == kFormatFixedV1) {
        // A fixed-v1 table that never had a t.off: every row is live.
        for (uint64_t position = 0; stamp->size - position >= schema.row_size; position += schema.row_size)
            if (Status s = add_row(position); !s.ok()) return abandon(s.message());
    }

    header = encode_header(*layout, *stamp, records);
    // Records still buffered go out before the header, which now carries the real count.
    if (!tmp.write_at(write_at, pending) || !tmp.write_at(0, header)) return abandon("cannot write " + tmp_path);
    if (!commit_tmp_file(tmp, tmp_path, attr_path)) return Status::failure("cannot commit " + attr_path);
    return Status::success();
}

Result<std::optional<AttrSidecar>> AttrSidecar::open(std::string_view database, std::string_view table,
                                                     const TableSchema& schema) {
    std::optional<AttrLayout> layout = attr_layout(schema);
    // A schema with no attribute columns is not an error: the result is an empty optional.
    if (!layout) return std::optional<AttrSidecar>();
    std::string dir = data_directory();
    std::string data_path = table_file_path(dir, database, table, kDataExt);
    std::string attr_path = table_file_path(dir, database, table, kAttrExt);
    if (data_path.empty() || attr_path.empty()) return Status::failure("bad table path");

    // A missing or mismatched sidecar is rebuilt once and checked again with a fresh stamp. A
    // second mismatch fails rather than rebuilding again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::optional<DataStamp> stamp = data_stamp(data_path);
        if (!stamp) return Status::failure("cannot examine t.data");
        AttrSidecar sidecar;
        sidecar.file_ = platform::File::open(attr_path, platform::FileMode::Read);
        if (sidecar.file_.is_open()) {
            if (std::optional<uint64_t> count = check_sidecar(sidecar.file_, *layout, *stamp)) {
                sidecar.layout_ = *layout;
                sidecar.record_count_ = *count;
                // Records begin after the fixed header and one entry per attribute.
                sidecar.records_start_ = kAttrHeaderBytes + layout->entries.size() * kAttrEntryBytes;
                return std::optional<AttrSidecar>(std::move(sidecar));
            }
        }
        if (attempt == 0) {
            if (Status s = build_attr_sidecar(database, table, schema); !s.ok()) return s;
        }
    }
    return Status::failure("t.attr does not match t.data after a rebuild");
}

Status AttrSidecar::read_records(uint64_t first, uint64_t count, std::string& out) {
    // Written as a subtraction so that first plus count cannot wrap. With 10 records, first 8 and
    // count 3 fails because only 2 remain.
    if (first > record_count_ || record_count_ - first < count) return Status::failure("records out of range");
    out.resize(static_cast<size_t>(count * layout_.record_size));
    if (!file_.read_exact_at(records_start_ + first * layout_.record_size, out))
        return Status::failure("cannot read t.attr");
    return Status::success();
}

uint64_t attr_record_position(std::string_view record) {
    // A record too short to hold the position gives 0.
    return record.size() < kAttrPositionBytes ? 0 : load_u64(record.data());
}

void attr_record_to_row(std::string_view record, const AttrLayout& layout, const TableSchema& schema, RowImage& row) {
    for (const AttrEntry& e : layout.entries) {
        // Entries whose field index or bytes fall outside the schema or the record are skipped,
        // leaving that field of the row untouched.
        if (e.field_index >= schema.fields.size() || record.size() < e.offset + e.width) continue;
        const FieldDef& field = schema.fields[e.field_index];
        const char* value = record.data() + e.offset;
        if (is_text_type(field.type)) {
            std::string_view text(value, e.width - 1);
            // Text stops at the first NUL within its width - 1 bytes.
            set_text(row, field, text.substr(0, text.find('\0')));
        } else if (e.width == 4) {
            // Casting back through int32_t and int64_t restores the sign that append_record
            // stored.
            set_int(row, field, static_cast<int32_t>(load_u32(value)));
        } else {
            set_bigint(row, field, static_cast<int64_t>(load_u64(value)));
        }
    }
}

}  // namespace vok::sql
