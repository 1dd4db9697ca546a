// The manifest and segment files of secondary indexes, which indexes a
// table has, and dropping an index.
#include <algorithm>
#include <cstdio>
#include <tuple>

#include "platform/filesystem.h"
#include "sql/byte_order.h"
#include "sql/config.h"
#include "sql/engine_log.h"
#include "sql/file_commit.h"
#include "sql/read_cache.h"
#include "sql/index_files.h"
#include "sql/small_files.h"
#include "sql/table_files.h"
#include "sql/table_paths.h"

namespace vok::sql {

namespace {

// Returns the text after the last '/', or the whole path when it has no slash; "db/t_f.idx" gives
// "t_f.idx", and a path ending in '/' gives an empty name.
std::string file_name_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Segment files sit beside the manifest, named after it plus kSegmentInfix and the id zero-padded
// to at least six digits: id 42 gives "000042", and ids above 999999 simply take more digits. The
// 16-byte buffer holds any 32-bit value's ten digits.
std::string IndexPaths::segment(uint32_t id) const {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06u", id);
    return manifest + std::string(kSegmentInfix) + digits;
}

// When index_file_path gives no path, both names stay empty, and callers take an empty manifest
// path to mean the table or field name is unusable. The unique marker is the manifest path with
// ".uq" appended.
IndexPaths index_paths(std::string_view database, std::string_view table, std::string_view index_field) {
    IndexPaths paths;
    paths.manifest = index_file_path(data_directory(), database, table, index_field, kIndexExt);
    if (!paths.manifest.empty()) paths.unique_marker = paths.manifest + ".uq";
    return paths;
}

// The layout is four 32-bit words (magic, version, next_id, segment count), then one 32-bit id per
// segment in list order. A manifest with three segments is therefore the header plus 12 bytes.
std::string encode_manifest(const IndexManifest& manifest) {
    std::string out;
    append_u32(out, kIndexManifestMagic);
    append_u32(out, kIndexManifestVersion);
    append_u32(out, manifest.next_id);
    append_u32(out, static_cast<uint32_t>(manifest.segments.size()));
    for (uint32_t id : manifest.segments) append_u32(out, id);
    return out;
}

// Rejects input that is shorter than the header, has the wrong magic or version, or claims more
// than kMaxIndexSegments segments.
std::optional<IndexManifest> decode_manifest(std::string_view bytes) {
    if (bytes.size() < kIndexManifestHeaderBytes) return std::nullopt;
    if (load_u32(bytes.data()) != kIndexManifestMagic || load_u32(bytes.data() + 4) != kIndexManifestVersion)
        return std::nullopt;
    IndexManifest manifest;
    manifest.next_id = load_u32(bytes.data() + 8);
    uint32_t count = load_u32(bytes.data() + 12);
    // The size must match the count exactly, so trailing bytes are refused as well as short ones.
    // The 4ull keeps the product 64-bit.
    if (count > kMaxIndexSegments || bytes.size() != kIndexManifestHeaderBytes + 4ull * count) return std::nullopt;
    manifest.segments.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        manifest.segments.push_back(load_u32(bytes.data() + kIndexManifestHeaderBytes + 4 * i));
    return manifest;
}

// There are three outcomes. An error is returned for an empty path, a failed read, or bytes that
// do not decode. An empty optional is returned when read_small_file yields no content. Otherwise
// the decoded manifest is returned. Cached bytes are tried before the file.
Result<std::optional<IndexManifest>> read_manifest(const std::string& path) {
    if (path.empty()) return Status::failure("bad index path");
    std::optional<IndexManifest> manifest;
    if (std::shared_ptr<const std::string> cached = cached_content(path)) {
        manifest = decode_manifest(*cached);
    } else {
        Result<std::optional<std::string>> bytes =
            read_small_file(path, kIndexManifestHeaderBytes + 4ull * kMaxIndexSegments);
        if (!bytes.ok()) return bytes.status();
        if (!bytes.value()) return std::optional<IndexManifest>();
        manifest = decode_manifest(**bytes);
    }
    // Cached and freshly read bytes are judged alike, so a corrupt cached copy is reported the
    // same way as a corrupt file.
    if (!manifest) return Status::failure("not an index manifest: " + path);
    return std::optional<IndexManifest>(std::move(*manifest));
}

// The whole manifest is replaced in one step through replace_file_atomically, so a reader sees
// either the old segment list or the new one.
Status write_manifest(const std::string& path, const IndexManifest& manifest) {
    if (path.empty()) return Status::failure("bad index path");
    return replace_file_atomically(path, encode_manifest(manifest));
}

// Entries are stored back to back, kIndexEntryBytes each, in the order given.
// SegmentReader::lower_bound binary-searches them, so callers pass entries sorted by key. An empty
// vector writes an empty file, which opens with a count of 0.
Status write_segment(const std::string& path, const std::vector<IndexEntry>& entries) {
    if (path.empty()) return Status::failure("bad index path");
    std::string bytes;
    bytes.reserve(entries.size() * kIndexEntryBytes);
    for (const IndexEntry& entry : entries) append_index_entry(bytes, entry);
    return replace_file_atomically(path, bytes);
}

// --- SegmentReader ---

Result<SegmentReader> SegmentReader::open(const std::string& path, size_t block_entries) {
    // A reader works in one of two modes. It either holds the cached whole file and decodes
    // straight from it, or it holds an open file plus a one-block buffer of block_entries_
    // entries. block_entries only matters in the second mode.
    SegmentReader reader;
    // Segments never change once written: reading batches keep them whole.
    if (std::shared_ptr<const std::string> whole = cached_content(path)) {
        // A size that is not a whole number of entries is refused rather than truncated.
        if (whole->size() % kIndexEntryBytes != 0) return Status::failure("segment of a partial entry: " + path);
        reader.count_ = whole->size() / kIndexEntryBytes;
        reader.whole_ = std::move(whole);
        return reader;
    }
    reader.file_ = platform::File::open(path, platform::FileMode::Read);
    if (!reader.file_.is_open())
        return Status::failure("cannot open segment " + path + ": " + platform::error_text(reader.file_.error()));
    std::optional<uint64_t> size = reader.file_.size();
    if (!size) return Status::failure("cannot size segment " + path);
    if (*size % kIndexEntryBytes != 0) return Status::failure("segment of a partial entry: " + path);
    reader.count_ = *size / kIndexEntryBytes;
    // Clamped to at least 1, because at() divides positions by block_entries_.
    reader.block_entries_ = std::max<size_t>(1, block_entries);
    return reader;
}

// Positions run from 0 to count_ - 1. In file mode, a position outside the buffered block loads
// the aligned block that holds it. With 64 entries per block and a count of 100, position 70 loads
// the block starting at 64, which is min(64, 36) = 36 entries long.
Result<IndexEntry> SegmentReader::at(uint64_t position) {
    if (position >= count_) return Status::failure("segment position out of range");
    if (whole_) return decode_index_entry(whole_->data() + position * kIndexEntryBytes);
    if (position < block_first_ || position >= block_first_ + block_count_) {
        uint64_t first = position - position % block_entries_;
        uint64_t n = std::min<uint64_t>(block_entries_, count_ - first);
        block_.resize(static_cast<size_t>(n * kIndexEntryBytes));
        if (!file_.read_exact_at(first * kIndexEntryBytes, block_)) {
            // After a failed read, block_ may hold partial bytes. Zeroing block_count_ makes the
            // next call reload instead of decoding them.
            block_count_ = 0;
            return Status::failure("cannot read segment: " + platform::error_text(file_.error()));
        }
        block_first_ = first;
        block_count_ = n;
    }
    return decode_index_entry(block_.data() + (position - block_first_) * kIndexEntryBytes);
}

// Returns the first position whose key is not less than key, or count_ when every key is smaller.
// For keys [1,3,3,7,9], searching for 3 gives 1 and searching for 10 gives 5. Each probe goes
// through at(), so in file mode nearby probes reuse the buffered block, and a read error ends the
// search with that error.
Result<uint64_t> SegmentReader::lower_bound(const std::array<uint8_t, kIndexKeyBytes>& key) {
    uint64_t low = 0, high = count_;
    while (low < high) {
        // Written as low + half the gap so that low + high cannot overflow.
        uint64_t mid = low + (high - low) / 2;
        Result<IndexEntry> entry = at(mid);
        if (!entry.ok()) return entry.status();
        if (compare_keys(entry->key, key) < 0) low = mid + 1;
        else high = mid;
    }
    return low;
}

// --- RowLiveness ---

Result<RowLiveness> RowLiveness::open(std::string_view database, std::string_view table) {
    RowLiveness live;
    // t.data is opened only to learn its storage format. The handle is not kept.
    std::shared_ptr<platform::File> data = open_for_reading(table_file_path(database, table, kDataExt));
    if (!data) return Status::failure("cannot open t.data");
    // fixed_ decides whether an offset of 0 counts as a live row in live_offset.
    live.fixed_ = storage_format(*data) == kFormatFixedV1;
    std::string off_path = table_file_path(database, table, kOffExt);
    live.off_ = open_for_reading(off_path);
    if (!live.off_) return Status::failure("cannot open t.off");
    // Reading batches keep the row list in memory.
    live.entries_ = cached_content(off_path);
    std::optional<uint64_t> size = live.off_->size();
    if (!size) return Status::failure("cannot size t.off");
    // row_count_ is fixed when the reader opens. Rows added to t.off later fall outside it and
    // read as not live.
    live.row_count_ = off_entry_count(*size);
    return live;
}

// Row ids are 1-based: row n's entry starts at (n-1)*kOffEntryBytes. Id 0, an id past row_count_,
// a missing entry or a deleted entry all give an empty result rather than an error. Only read
// failures are errors.
Result<std::optional<uint64_t>> RowLiveness::live_offset(uint64_t row_id) {
    if (row_id == 0 || row_id > row_count_) return std::optional<uint64_t>();
    Result<std::optional<OffEntry>> entry = std::optional<OffEntry>();
    // The cached copy is used only if it is long enough to hold this row. Row 3 needs at least
    // 3*kOffEntryBytes bytes; otherwise the entry is read from the file.
    if (entries_ && entries_->size() >= row_id * kOffEntryBytes)
        entry = std::optional<OffEntry>(
            decode_off_entry(std::string_view(*entries_).substr((row_id - 1) * kOffEntryBytes, kOffEntryBytes)));
    else
        entry = read_off_entry(*off_, row_id);
    if (!entry.ok()) return entry.status();
    if (!entry.value() || entry.value()->deleted) return std::optional<uint64_t>();
    // A versioned row always lies after the header; offset 0 is no record.
    if (!fixed_ && entry.value()->offset == 0) return std::optional<uint64_t>();
    return std::optional<uint64_t>(entry.value()->offset);
}

// --- Which indexes there are ---

bool index_exists(std::string_view database, std::string_view table, std::string_view index_field) {
    // Only the manifest decides whether an index exists. A leftover unique marker or segment on
    // its own does not count.
    return path_exists(index_paths(database, table, index_field).manifest);
}

// Unique means both files are present, so a marker without a manifest reads as no index at all.
bool index_is_unique(std::string_view database, std::string_view table, std::string_view index_field) {
    IndexPaths paths = index_paths(database, table, index_field);
    return path_exists(paths.manifest) && path_exists(paths.unique_marker);
}

// Returns the field names from cached_table_indexes, moved out of the returned copies. A composite
// index appears as "a~b".
std::vector<std::string> table_indexes(std::string_view database, std::string_view table, const TableSchema& schema) {
    std::vector<std::string> names;
    for (TableIndex& index : cached_table_indexes(database, table, schema)) names.push_back(std::move(index.field));
    return names;
}

// Lists the database directory for files named "<table>_...<kIndexExt>", then builds every name
// the schema allows. That means each field, plus each ordered pair of distinct fields as "a~b", so
// n fields give n + n(n-1) candidates. A candidate is kept when its computed file name is among
// the listed files and resolve_index_fields accepts it.
std::vector<std::string> find_table_indexes(std::string_view database, std::string_view table,
                                            const TableSchema& schema) {
    std::string dir = data_directory();
    std::string db_path = database_path(dir, database);
    // The prefix only narrows the listing. A table "t_x" also matches "t_", but the exact
    // file-name comparison below keeps its files out.
    std::string prefix = std::string(table) + "_";
    // Every index name the schema allows, by the file name it gets (names
    // are cut to 65 bytes, so a long composite name is only found so).
    std::vector<std::pair<std::string, std::string>> candidates;
    auto add = [&](std::string field) {
        std::string path = index_file_path(dir, database, table, field, kIndexExt);
        if (!path.empty()) candidates.emplace_back(file_name_of(path), std::move(field));
    };
    std::vector<std::string> names;
    platform::DirectoryReader reader(db_path);
    platform::DirectoryEntry entry;
    std::vector<std::string> manifests;
    while (reader.next(entry))
        if (!entry.is_directory && entry.name.starts_with(prefix) && entry.name.ends_with(kIndexExt))
            manifests.push_back(entry.name);
    // Returning here avoids building the n-squared candidate list for a table that has no index
    // files.
    if (manifests.empty()) return names;
    for (const FieldDef& f : schema.fields) add(f.name);
    for (const FieldDef& a : schema.fields)
        for (const FieldDef& b : schema.fields)
            if (a.name != b.name) add(a.name + "~" + b.name);
    std::vector<std::tuple<size_t, size_t, std::string>> found;
    for (const auto& [file, field] : candidates) {
        if (std::find(manifests.begin(), manifests.end(), file) == manifests.end()) continue;
        std::optional<IndexFields> fields = resolve_index_fields(schema, field);
        if (!fields) continue;
        // The sort key is (first field position, second position + 1, or 0 for a single field).
        // With fields x at 0 and y at 1, the order is "x" (0,0), "x~y" (0,2), "y" (1,0), "y~x"
        // (1,1).
        size_t second = fields->fields.size() > 1 ? fields->fields[1] + 1 : 0;
        found.emplace_back(fields->fields[0], second, field);
    }
    std::sort(found.begin(), found.end());
    for (auto& [first, second, field] : found) names.push_back(std::move(field));
    return names;
}

// Pending changes for the index are discarded before the existence check, so they are dropped even
// when the answer is "index not found". Removal carries on past each failure and reports them
// together at the end.
Status drop_index(std::string_view database, std::string_view table, std::string_view index_field) {
    IndexPaths paths = index_paths(database, table, index_field);
    if (paths.manifest.empty()) return Status::failure("bad index path");
    discard_pending_index(database, table, index_field);
    if (!path_exists(paths.manifest)) return Status::failure("index not found");
    // The manifest goes first: without it there is no index, whatever
    // segments a failure leaves.
    bool ok = remove_if_present(paths.manifest);
    ok &= remove_if_present(paths.unique_marker);
    std::string dir = parent_directory(paths.manifest);
    // Every file in the directory that starts with the manifest's name plus the infix is removed,
    // not only the ids the manifest lists. This catches segments it no longer names.
    std::string segment_prefix = file_name_of(paths.manifest) + std::string(kSegmentInfix);
    std::vector<std::string> segments;
    platform::DirectoryReader reader(dir);
    platform::DirectoryEntry entry;
    while (reader.next(entry))
        if (!entry.is_directory && entry.name.starts_with(segment_prefix)) segments.push_back(entry.name);
    for (const std::string& name : segments) ok &= remove_if_present(dir + "/" + name);
    // The directory sync's result is ignored. The drop's outcome depends only on the removals.
    if (sync_mode() != SyncMode::Off) (void)platform::sync_directory(dir);
    // The cached index list is forgotten even when some removal failed, because the manifest may
    // already be gone.
    forget_table_indexes(database, table);
    if (!ok) {
        engine_log("drop_index: cleanup failed db=%.*s tbl=%.*s field=%.*s", static_cast<int>(database.size()),
                   database.data(), static_cast<int>(table.size()), table.data(),
                   static_cast<int>(index_field.size()), index_field.data());
        return Status::failure("index files could not be removed");
    }
    return Status::success();
}

}  // namespace vok::sql
