// Table files: rows, long texts, row offsets, and whole-table operations.
#include "sql/table_files.h"

#include <atomic>
#include <vector>

#include "platform/filesystem.h"
#include "sql/alter_backup.h"
#include "sql/byte_order.h"
#include "sql/config.h"
#include "sql/engine_log.h"
#include "sql/file_commit.h"
#include "sql/limits.h"
#include "sql/statement_text.h"
#include "sql/table_paths.h"

namespace vok::sql {

namespace {

constexpr const char* kLogRollbackFailed = "append_var_row: rollback partial record failed offset=%lld errno=%d %s";
constexpr const char* kLogTruncateFailed = "do_truncate_table: cleanup failed db=%s tbl=%s";

// What a row read takes with the record's count: most records fit.
constexpr size_t kSpeculativeRecordBytes = 508;
// Records above this size are checked against the file's size before a
// buffer is made for them.
constexpr uint64_t kRecordSizeCheckBytes = uint64_t{1} << 20;

// Counts appends to any t.lob of the process; a cached read handle opened
// before the latest append is reopened.
std::atomic<uint64_t> lob_appends{0};

struct CachedLob {
    std::string path;
    uint64_t appends = 0;
    platform::File file;
};

CachedLob& cached_lob() {
    thread_local CachedLob cached;
    return cached;
}

// Buffers reused by the row readers and writers of a thread so that scans
// do not allocate per row.
std::string& record_buffer() {
    thread_local std::string buffer;
    return buffer;
}

// The files that belong to a table, by extension. The recovery markers
// go first: a DROP cut short must not leave one to act, on files of a
// later table of the same name, after the rest is gone.
constexpr std::string_view kTableExtensions[] = {kAlterCommitExt, kVacuumExt, kStructExt, kDataExt,
                                                 kOffExt,         kLobExt,    kDefaultsExt, kAttrExt,
                                                 kWalExt,         kAppendOnlyExt, kStatExt};
// Left from an interrupted change of a table that is no longer there.
constexpr std::string_view kRecoveryMarkerExtensions[] = {kAlterCommitExt, kVacuumExt};

// The five files CREATE TABLE makes, in the order it makes them.
// A new table's files in the order they are written. The schema comes
// last: a table exists once its t.struct does, so a crash part of the way
// leaves no table, only files the next CREATE TABLE writes over.
constexpr std::string_view kCreatedExtensions[] = {kDefaultsExt, kDataExt, kOffExt, kLobExt, kStructExt};

// Whether a file name of the database directory is one of a table's index
// files: "<prefix>..." ending in ".idx", ".idx.uq", ".fidx", ".bmp" or an
// extension beginning ".seg".
bool is_index_file_name(std::string_view name) {
    if (name.ends_with(".idx") || name.ends_with(".idx.uq") || name.ends_with(".fidx") || name.ends_with(".bmp"))
        return true;
    size_t dot = name.rfind('.');
    return dot != std::string_view::npos && name.substr(dot).starts_with(".seg");
}

}  // namespace

// --- t.data formats ---

std::string data_header(uint32_t format) {
    std::string header;
    append_u32(header, kDataMagic);
    append_u32(header, format);
    return header;
}

uint32_t storage_format_of(std::string_view first_bytes) {
    if (first_bytes.size() < kDataHeaderBytes || load_u32(first_bytes.data()) != kDataMagic) return kFormatFixedV1;
    uint32_t format = load_u32(first_bytes.data() + 4);
    return format == kFormatVar || format == kFormatVarV2 ? format : kFormatUnknown;
}

uint32_t storage_format(platform::File& data) {
    char header[kDataHeaderBytes];
    std::optional<size_t> n = data.read_at(0, header);
    if (!n) return kFormatUnknown;
    return storage_format_of(std::string_view(header, *n));
}

const char* storage_format_name(uint32_t format) {
    switch (format) {
        case kFormatFixedV1: return "fixed-v1";
        case kFormatVar: return "var";
        case kFormatVarV2: return "var-v2";
        default: return "unknown";
    }
}

// --- Rows ---

namespace {

// The largest record count a record of the format can carry.
uint64_t record_limit(uint32_t format, const TableSchema& schema) {
    return format == kFormatVarV2 ? max_var_record_bytes(schema) : schema.row_size;
}

Status decode_record(uint32_t format, const TableSchema& schema, std::string_view record, RowImage& row,
                     LobSource* lob, FieldMask mask) {
    switch (format) {
        case kFormatFixedV1: return decode_fixed(schema, record, row);
        case kFormatVar: return decode_trimmed(schema, record, row);
        default: return decode_var_v2(schema, record, row, lob, mask);
    }
}

}  // namespace

Result<bool> decode_record_at(std::string_view bytes, uint64_t base, uint32_t format, uint64_t position,
                              const TableSchema& schema, RowImage& row, LobSource* lob, FieldMask mask) {
    if (format != kFormatFixedV1 && format != kFormatVar && format != kFormatVarV2)
        return Status::failure("unknown t.data format");
    uint64_t head = format == kFormatFixedV1 ? 0 : kRecordCountBytes;
    if (head > 0 && position < kDataHeaderBytes) return Status::failure("record position inside the header");
    if (position < base || position - base > bytes.size() || bytes.size() - (position - base) < head) return false;
    size_t at = static_cast<size_t>(position - base);
    uint64_t count = head == 0 ? schema.row_size : load_u32(bytes.data() + at);
    if (count > record_limit(format, schema)) return Status::failure("record count larger than any row");
    if (count > bytes.size() - at - head) return false;
    if (Status s = decode_record(format, schema, bytes.substr(at + head, static_cast<size_t>(count)), row, lob, mask);
        !s.ok())
        return s;
    return true;
}

Status read_row(platform::File& data, uint32_t format, uint64_t position, const TableSchema& schema, RowImage& row,
                LobSource* lob, FieldMask mask) {
    std::string& buffer = record_buffer();
    // Most records are small: the count and the record usually come with
    // one read.
    buffer.resize(format == kFormatFixedV1 ? schema.row_size : kRecordCountBytes + kSpeculativeRecordBytes);
    std::optional<size_t> got = data.read_at(position, buffer);
    if (!got) return Status::failure("read error in t.data");
    Result<bool> decoded =
        decode_record_at(std::string_view(buffer.data(), *got), position, format, position, schema, row, lob, mask);
    if (!decoded.ok()) return decoded.status();
    if (*decoded) return Status::success();
    if (format == kFormatFixedV1) return Status::failure("short row in t.data");
    if (*got < kRecordCountBytes) return Status::failure("short record count in t.data");
    // A record longer than the first read; its count was checked.
    uint64_t count = load_u32(buffer.data());
    if (count > kRecordSizeCheckBytes) {
        std::optional<uint64_t> size = data.size();
        if (!size || *size < position + kRecordCountBytes || *size - position - kRecordCountBytes < count)
            return Status::failure("record runs past t.data");
    }
    buffer.resize(static_cast<size_t>(count));
    if (!data.read_exact_at(position + kRecordCountBytes, buffer)) return Status::failure("short record in t.data");
    return decode_record(format, schema, buffer, row, lob, mask);
}

Status encode_record(uint32_t format, const TableSchema& schema, const RowImage& row, LobSink* lob,
                     std::string& out) {
    if (row.size() != schema.row_size) return Status::failure("row image does not fit the schema");
    if (format == kFormatFixedV1) {
        out.append(row.bytes());
    } else if (format == kFormatVar) {
        std::string_view trimmed = encode_trimmed(row);
        append_u32(out, static_cast<uint32_t>(trimmed.size()));
        out.append(trimmed);
    } else if (format == kFormatVarV2) {
        size_t start = out.size();
        append_u32(out, 0);
        if (Status s = encode_var_v2(schema, row, lob, out); !s.ok()) {
            out.resize(start);
            return s;
        }
        store_u32(out.data() + start, static_cast<uint32_t>(out.size() - start - kRecordCountBytes));
    } else {
        return Status::failure("unknown t.data format");
    }
    return Status::success();
}

Result<uint64_t> append_row(platform::File& data, uint32_t format, const TableSchema& schema, const RowImage& row,
                            LobSink* lob) {
    std::string& record = record_buffer();
    record.clear();
    if (Status s = encode_record(format, schema, row, lob, record); !s.ok()) return s;

    std::optional<uint64_t> end = data.size();
    if (!end) return Status::failure("cannot examine t.data");
    if (data.write_at(*end, record)) return *end;
    int write_error = data.error();
    if (!data.truncate(*end)) {
        int err = data.error();
        engine_log(kLogRollbackFailed, static_cast<long long>(*end), err, platform::error_text(err).c_str());
    }
    return Status::failure("cannot append to t.data: " + platform::error_text(write_error));
}

// --- Long texts ---

std::optional<uint64_t> LobAppender::append(std::string_view bytes) {
    if (!file_.is_open()) {
        file_ = platform::File::open(path_, platform::FileMode::Append);
        if (!file_.is_open()) return std::nullopt;
    }
    std::optional<uint64_t> offset = file_.append(bytes);
    lob_appends.fetch_add(1);
    if (!offset || !sync_stream(file_)) return std::nullopt;
    return offset;
}

bool LobAppender::close() { return !file_.is_open() || file_.close(); }

bool LobReader::read(uint64_t offset, std::span<char> out) {
    CachedLob& cached = cached_lob();
    uint64_t appends = lob_appends.load();
    if (!cached.file.is_open() || cached.path != path_ || cached.appends != appends) {
        cached.file = platform::File::open(path_, platform::FileMode::Read);
        cached.path = path_;
        cached.appends = appends;
        if (!cached.file.is_open()) return false;
    }
    return cached.file.read_exact_at(offset, out);
}

void close_cached_lob_handle() {
    CachedLob& cached = cached_lob();
    if (cached.file.is_open()) (void)cached.file.close();
    cached.path.clear();
}

// --- Row offsets ---

std::string encode_off_entry(const OffEntry& entry) {
    std::string bytes;
    bytes.reserve(kOffEntryBytes);
    append_u64(bytes, entry.offset);
    append_u64(bytes, entry.stamp);
    bytes += static_cast<char>(entry.deleted ? 1 : 0);
    bytes.append(7, '\0');
    return bytes;
}

OffEntry decode_off_entry(std::string_view bytes) {
    OffEntry entry;
    if (bytes.size() < kOffEntryBytes) return entry;
    entry.offset = load_u64(bytes.data());
    entry.stamp = load_u64(bytes.data() + 8);
    entry.deleted = bytes[16] != 0;
    return entry;
}

Result<std::optional<OffEntry>> read_off_entry(platform::File& off, uint64_t row_id) {
    if (row_id == 0) return std::optional<OffEntry>();
    char bytes[kOffEntryBytes];
    std::optional<size_t> n = off.read_at((row_id - 1) * kOffEntryBytes, bytes);
    if (!n) return Status::failure("cannot read t.off: " + platform::error_text(off.error()));
    if (*n < kOffEntryBytes) return std::optional<OffEntry>();
    return std::optional<OffEntry>(decode_off_entry(std::string_view(bytes, kOffEntryBytes)));
}

Result<std::optional<OffEntry>> read_off_entry(std::string_view database, std::string_view table, uint64_t row_id) {
    platform::File off = platform::File::open(table_file_path(database, table, kOffExt), platform::FileMode::Read);
    if (!off.is_open()) {
        if (platform::is_not_found_error(off.error())) return std::optional<OffEntry>();
        return Status::failure("cannot open t.off: " + platform::error_text(off.error()));
    }
    return read_off_entry(off, row_id);
}

Status write_off_entry(platform::File& off, uint64_t row_id, const OffEntry& entry) {
    if (row_id == 0) return Status::failure("row ids start at 1");
    if (!off.write_at((row_id - 1) * kOffEntryBytes, encode_off_entry(entry)))
        return Status::failure("cannot write t.off: " + platform::error_text(off.error()));
    return Status::success();
}

uint64_t row_count(std::string_view database, std::string_view table) {
    std::optional<platform::PathInfo> info = platform::examine_path(table_file_path(database, table, kOffExt));
    if (!info || info->is_directory || info->size < 0) return 0;
    return off_entry_count(static_cast<uint64_t>(info->size));
}

// --- Whole tables ---

Status create_table_files(std::string_view database, std::string_view table, const TableSchema& schema,
                          const TableDefaults& defaults) {
    if (Status s = validate_schema(schema); !s.ok()) return s;
    std::string dir = data_directory();
    std::string contents[] = {format_defaults(schema, defaults), data_header(kFormatVarV2), std::string(),
                              std::string(), encode_schema(schema)};
    std::string paths[std::size(kCreatedExtensions)];
    for (size_t i = 0; i < std::size(kCreatedExtensions); ++i) {
        paths[i] = table_file_path(dir, database, table, kCreatedExtensions[i]);
        if (paths[i].empty()) return Status::failure("bad table path");
    }
    // Never write over a table that is there: its rows would be lost.
    if (path_exists(paths[std::size(kCreatedExtensions) - 1])) return Status::failure("table files exist already");
    // Recovery markers of a table of this name that is gone would act on
    // the new one.
    for (std::string_view ext : kRecoveryMarkerExtensions)
        if (!remove_if_present(table_file_path(dir, database, table, ext)))
            return Status::failure("cannot remove an old recovery marker");

    for (size_t i = 0; i < std::size(kCreatedExtensions); ++i) {
        if (Status s = replace_file_atomically(paths[i], contents[i]); !s.ok()) {
            for (const std::string& path : paths) {
                platform::remove_file(path);
                platform::remove_file(tmp_path_for(path));
            }
            return s;
        }
    }
    return Status::success();
}

Status drop_table_files(std::string_view database, std::string_view table, const TableSchema* schema) {
    std::string dir = data_directory();
    std::string db_path = database_path(dir, database);
    if (db_path.empty() || table_file_path(dir, database, table, kStructExt).empty())
        return Status::failure("bad table path");
    close_cached_lob_handle();

    bool ok = true;
    for (std::string_view ext : kTableExtensions) ok &= remove_if_present(table_file_path(dir, database, table, ext));
    for (std::string_view ext : kAlterBackedUpExts)
        ok &= remove_if_present(table_file_path(dir, database, table, ext) + std::string(kBackupSuffix));
    if (schema) {
        for (const FieldDef& field : schema->fields) {
            ok &= remove_if_present(index_file_path(dir, database, table, field.name, kIndexExt));
            ok &= remove_if_present(index_file_path(dir, database, table, field.name, kUniqueMarkerExt));
            ok &= remove_if_present(fulltext_file_path(dir, database, table, field.name, kFulltextExt));
        }
    }

    // Index, segment and marker files by name. Another table whose name
    // begins with "<table>_" owns the files named after it.
    std::string prefix = std::string(table) + "_";
    std::string lower_prefix = lower_ascii(prefix);
    std::vector<std::string> candidates;
    std::vector<std::string> longer_tables;
    platform::DirectoryReader reader(db_path);
    platform::DirectoryEntry entry;
    while (reader.next(entry)) {
        if (entry.is_directory) continue;
        std::string_view name = entry.name;
        if (name.ends_with(kStructExt)) {
            std::string_view other = name.substr(0, name.size() - kStructExt.size());
            if (other.starts_with(prefix) || other.starts_with(lower_prefix)) longer_tables.emplace_back(other);
        }
        if ((name.starts_with(prefix) || name.starts_with(lower_prefix)) && is_index_file_name(name))
            candidates.push_back(entry.name);
    }
    for (const std::string& name : candidates) {
        bool owned_by_other = false;
        for (const std::string& other : longer_tables)
            if (name.starts_with(other + "_")) owned_by_other = true;
        if (!owned_by_other) ok &= remove_if_present(db_path + "/" + name);
    }
    // The removals themselves should outlast a crash, or the table could
    // come back.
    if (sync_mode() != SyncMode::Off) (void)platform::sync_directory(db_path);
    if (!ok) return Status::failure("drop table cleanup failed");
    return Status::success();
}

Status truncate_table_files(std::string_view database, std::string_view table) {
    std::string dir = data_directory();
    std::string db(database);
    std::string tbl(table);
    std::string attr = table_file_path(dir, database, table, kAttrExt);
    std::string off = table_file_path(dir, database, table, kOffExt);
    std::string data = table_file_path(dir, database, table, kDataExt);
    std::string lob = table_file_path(dir, database, table, kLobExt);
    Status result = Status::success();
    if (off.empty()) {
        result = Status::failure("bad table path");
    } else if (!remove_if_present(attr)) {
        result = Status::failure("cannot remove t.attr");
    } else {
        close_cached_lob_handle();
        result = replace_file_atomically(off, std::string_view());
        if (result.ok()) result = replace_file_atomically(data, data_header(kFormatVarV2));
        if (result.ok()) result = replace_file_atomically(lob, std::string_view());
        // Handles cached on the old t.lob must not be trusted.
        lob_appends.fetch_add(1);
    }
    if (!result.ok()) engine_log(kLogTruncateFailed, db.c_str(), tbl.c_str());
    return result;
}

}  // namespace vok::sql
