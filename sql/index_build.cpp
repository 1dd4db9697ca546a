// Building an index from its table: one entry per live row, sorted by key
// and row id. Entries are sorted in memory up to QXDB_IDX_BUILD_MEM_MB;
// a larger table is sorted in runs written to temporary files beside the
// index ("<t_f>.idx.seg-run-<random hex>-<n>", so that dropping the index
// or the table also removes any a crash left), which are then merged into
// the segment. Every temporary file is removed when the build ends,
// whether it succeeded or not.
#include <algorithm>
#include <queue>

#include "platform/filesystem.h"
#include "platform/platform.h"
#include "sql/config.h"
#include "sql/engine_log.h"
#include "sql/file_commit.h"
#include "sql/index_files.h"
#include "sql/off_rebuild.h"
#include "sql/table_paths.h"

namespace vok::sql {

namespace {

// Output is buffered up to this many bytes between writes.
constexpr size_t kWriteBufferBytes = 1 << 20;

std::string file_name_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A random-enough 32-bit value for temporary names: the clock mixed with
// a counter (names only need to differ from those of earlier builds).
uint32_t temp_name_value() {
    // The counter gives two builds started in the same millisecond different values; the result
    // appears as 8 hex digits in run names.
    static uint64_t counter = 0;
    uint64_t x = static_cast<uint64_t>(platform::unix_time_milliseconds()) + 0x9E3779B97F4A7C15ull * ++counter;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    return static_cast<uint32_t>(x);
}

// Temporary files of one build, removed when it ends.
class TempFiles {
public:
    // Removal failures are ignored, so paths that were renamed away or never created cause no
    // error.
    ~TempFiles() {
        for (const std::string& path : paths_) (void)platform::remove_file(path);
    }
    void add(std::string path) { paths_.push_back(std::move(path)); }

private:
    std::vector<std::string> paths_;
};

// Writes entries to a file through a buffer.
class EntryWriter {
public:
    Status open(const std::string& path) {
        file_ = platform::File::open(path, platform::FileMode::CreateTruncate);
        if (!file_.is_open()) return Status::failure("cannot create " + path + ": " + platform::error_text(file_.error()));
        return Status::success();
    }
    Status add(const IndexEntry& entry) {
        append_index_entry(buffer_, entry);
        // Entries collect in the buffer and go to the file once it reaches 1 MiB; the rest stays
        // buffered until flush, which must come before the file is closed.
        return buffer_.size() >= kWriteBufferBytes ? flush() : Status::success();
    }
    Status flush() {
        if (!buffer_.empty() && !file_.write_at(written_, buffer_))
            return Status::failure("cannot write index file: " + platform::error_text(file_.error()));
        // written_ is the file offset of the next write, so each flush lands after the previous
        // one.
        written_ += buffer_.size();
        buffer_.clear();
        return Status::success();
    }
    platform::File& file() { return file_; }

private:
    platform::File file_;
    std::string buffer_;
    uint64_t written_ = 0;
};

// Looks at the sorted entries as they are written for two live rows
// holding the same value. Keys of fields longer than 32 bytes are only
// prefixes: entries with the same key and hash are compared in full.
class DuplicateFinder {
public:
    DuplicateFinder(std::string_view database, std::string_view table, const TableSchema& schema, size_t field)
        : database_(database), table_(table), schema_(schema), field_(field),
          long_field_(schema.fields[field].size > kIndexKeyBytes) {}

    Result<bool> duplicate(const IndexEntry& entry) {
        // run_ holds the consecutive entries that share key and text hash with the one before; a
        // change in either clears it.
        bool same_run = !run_.empty() && compare_keys(run_.back().key, entry.key) == 0 &&
                        run_.back().text_hash == entry.text_hash;
        if (!same_run) run_.clear();
        IndexKey key{entry.key, entry.text_hash};
        // An empty text key never counts as a duplicate, and the first entry of a run has nothing
        // to match.
        bool candidate = same_run && !is_empty_text_key(key);
        run_.push_back(entry);
        if (!candidate) return false;
        // Fields that fit within kIndexKeyBytes are decided by key and hash alone.
        if (!long_field_) return true;
        // The stored texts are opened only at the first long-field candidate, so builds without
        // one never read row texts.
        if (!texts_) {
            Result<StoredTexts> opened = StoredTexts::open(database_, table_, schema_);
            if (!opened.ok()) return opened.status();
            texts_.emplace(std::move(opened.value()));
        }
        Result<std::optional<std::string>> mine = texts_->text(entry.row_id, field_);
        if (!mine.ok()) return mine.status();
        // A row that is no longer live duplicates nothing.
        if (!mine.value()) return false;
        // Compares the full text with each earlier live entry of the run; texts that share the key
        // prefix but differ after it give no duplicate.
        for (size_t i = 0; i + 1 < run_.size(); ++i) {
            Result<std::optional<std::string>> other = texts_->text(run_[i].row_id, field_);
            if (!other.ok()) return other.status();
            if (other.value() && *other.value() == *mine.value()) return true;
        }
        return false;
    }

private:
    std::string_view database_;
    std::string_view table_;
    const TableSchema& schema_;
    size_t field_;
    bool long_field_;
    std::vector<IndexEntry> run_;
    std::optional<StoredTexts> texts_;
};

// An explicit max_entries_in_memory wins. Otherwise the configured megabytes are divided by the
// entry size, with a floor of 1024, so a setting of 0 still sorts in batches of 1024 entries.
size_t entries_in_memory(const BuildOptions& options) {
    if (options.max_entries_in_memory) return options.max_entries_in_memory;
    uint64_t bytes = static_cast<uint64_t>(engine_config().idx_build_mem_mb) * 1024 * 1024;
    return static_cast<size_t>(std::max<uint64_t>(1024, bytes / sizeof(IndexEntry)));
}

Status write_run(const std::string& path, const std::vector<IndexEntry>& entries) {
    EntryWriter writer;
    if (Status s = writer.open(path); !s.ok()) return s;
    for (const IndexEntry& entry : entries)
        if (Status s = writer.add(entry); !s.ok()) return s;
    if (Status s = writer.flush(); !s.ok()) return s;
    if (!writer.file().close()) return Status::failure("cannot close " + path);
    return Status::success();
}

}  // namespace

// Both the data file reader and the row liveness must open; a table without a data file is a
// failure here.
Result<StoredTexts> StoredTexts::open(std::string_view database, std::string_view table, const TableSchema& schema) {
    StoredTexts texts;
    Result<std::optional<TableReader>> reader = TableReader::open(database, table, schema);
    if (!reader.ok()) return reader.status();
    if (!reader.value()) return Status::failure("table has no data file");
    texts.reader_.emplace(std::move(*reader.value()));
    Result<RowLiveness> live = RowLiveness::open(database, table);
    if (!live.ok()) return live.status();
    texts.live_.emplace(std::move(live.value()));
    return texts;
}

Result<std::optional<std::string>> StoredTexts::text(uint64_t row_id, size_t field) {
    Result<std::optional<uint64_t>> offset = live_->live_offset(row_id);
    if (!offset.ok()) return offset.status();
    // An id without a live offset gives an empty optional, not an error.
    if (!offset.value()) return std::optional<std::string>();
    if (Status s = reader_->read_at(*offset.value(), row_, FieldMask{1} << field); !s.ok()) return s;
    return std::optional<std::string>(std::string(get_text(row_, reader_->schema().fields[field])));
}

Result<BuildOutcome> build_index_segment(std::string_view database, std::string_view table,
                                         std::string_view index_field, const TableSchema& schema,
                                         const std::string& path, const BuildOptions& options) {
    std::optional<IndexFields> fields = resolve_index_fields(schema, index_field);
    if (!fields) return Status::failure("index field not in the table");
    if (Status s = flush_index_deltas(); !s.ok()) return s;
    if (Status s = ensure_off_file(database, table, schema); !s.ok()) return s;
    Result<std::optional<TableReader>> opened = TableReader::open(database, table, schema);
    if (!opened.ok()) return opened.status();
    if (!opened.value()) return Status::failure("table has no data file");
    TableReader& reader = *opened.value();

    BuildOutcome outcome;
    // Rows with larger ids are left out: with 1000 rows and max_row_id 800, only ids up to 800 are
    // indexed, while a max_row_id of 0 or above the count keeps every row.
    outcome.covered_row_id = row_count(database, table);
    if (options.max_row_id && options.max_row_id < outcome.covered_row_id) outcome.covered_row_id = options.max_row_id;
    FieldMask mask = 0;
    for (size_t f : fields->fields) mask |= FieldMask{1} << f;

    // Declared before the writer and the readers, so those are destroyed, closing their files,
    // before its destructor removes the paths on every return.
    TempFiles temps;
    // Runs take the segment path up to its last kSegmentInfix, then "-run-", 8 hex digits and the
    // run number, such as ...-run-1a2b3c4d-0, then -1.
    std::string run_prefix = path.substr(0, path.rfind(kSegmentInfix)) + std::string(kSegmentInfix) + "-run-" +
                             format_text("%08x", temp_name_value()) + "-";
    std::vector<std::string> runs;
    size_t limit = entries_in_memory(options);
    std::vector<IndexEntry> entries;
    Status failure = Status::success();
    Status scanned = reader.scan(mask, [&](const ScannedRow& row) {
        // Returning true skips the row and keeps scanning; rows that yield no key are skipped the
        // same way.
        if (row.row_id > outcome.covered_row_id) return true;
        std::optional<IndexKey> key = index_key_for(schema, index_field, row.row);
        if (!key) return true;
        entries.push_back(IndexEntry{key->bytes, key->text_hash, row.row_id, row.stamp, false});
        // At the limit the batch is sorted and written as a run. The name is registered with temps
        // before writing, so a half-written run is removed too. A write failure is kept in
        // `failure`, and returning false stops the scan.
        if (entries.size() >= limit) {
            std::string run = run_prefix + std::to_string(runs.size());
            temps.add(run);
            sort_index_entries(entries);
            failure = write_run(run, entries);
            if (!failure.ok()) return false;
            runs.push_back(run);
            entries.clear();
        }
        return true;
    });
    if (!scanned.ok()) return scanned;
    // A run that failed to write stopped the scan from the callback, and its status is in
    // `failure`.
    if (!failure.ok()) return failure;
    sort_index_entries(entries);

    std::optional<DuplicateFinder> duplicates;
    // Duplicates are looked for only on single-field indexes with refuse_duplicates set.
    if (options.refuse_duplicates && fields->fields.size() == 1)
        duplicates.emplace(database, table, schema, fields->fields[0]);
    std::string tmp = tmp_path_for(path);
    // The temporary segment is registered as well; after a successful commit it has been renamed
    // away, so its removal just fails.
    temps.add(tmp);
    EntryWriter out;
    if (Status s = out.open(tmp); !s.ok()) return s;
    // Every entry, whether from memory or from the merge, passes here in final order, so the
    // duplicate check sees it sorted. A duplicate sets outcome.duplicate and stops writing with a
    // failure.
    auto emit = [&](const IndexEntry& entry) -> Status {
        if (duplicates) {
            Result<bool> dup = duplicates->duplicate(entry);
            if (!dup.ok()) return dup.status();
            if (dup.value()) {
                outcome.duplicate = true;
                return Status::failure("duplicate");
            }
        }
        ++outcome.entries;
        return out.add(entry);
    };

    Status written = Status::success();
    // No runs means everything fitted in memory, and the sorted vector is emitted directly.
    if (runs.empty()) {
        for (const IndexEntry& entry : entries)
            if (written = emit(entry); !written.ok()) break;
    } else {
        // The leftover batch, sorted above, becomes the last run, so the merge reads every entry
        // from files.
        if (!entries.empty()) {
            std::string run = run_prefix + std::to_string(runs.size());
            temps.add(run);
            if (Status s = write_run(run, entries); !s.ok()) return s;
            runs.push_back(run);
        }
        entries = {};
        // The memory limit is split across the runs' read blocks: a limit of 1,000,000 with 4 runs
        // gives 250,000 entries per block, never fewer than kIndexReadBlockEntries.
        size_t block = std::max<size_t>(kIndexReadBlockEntries, limit / runs.size());
        std::vector<SegmentReader> readers;
        for (const std::string& run : runs) {
            Result<SegmentReader> r = SegmentReader::open(run, block);
            if (!r.ok()) return r.status();
            readers.push_back(std::move(r.value()));
        }
        struct Head {
            IndexEntry entry;
            size_t run;
            uint64_t next;
        };
        // later(a, b) means a comes after b, so the queue's top is the smallest entry; equal
        // entries leave lowest run first, and runs follow scan order.
        auto later = [](const Head& a, const Head& b) {
            if (entry_before(b.entry, a.entry)) return true;
            if (entry_before(a.entry, b.entry)) return false;
            return a.run > b.run;
        };
        std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
        for (size_t i = 0; i < readers.size(); ++i) {
            if (readers[i].count() == 0) continue;
            Result<IndexEntry> e = readers[i].at(0);
            if (!e.ok()) return e.status();
            heads.push(Head{*e, i, 1});
        }
        while (!heads.empty() && written.ok()) {
            Head head = heads.top();
            heads.pop();
            written = emit(head.entry);
            // The run's next entry takes the place of the one emitted; an exhausted run drops out
            // of the queue.
            if (written.ok() && head.next < readers[head.run].count()) {
                Result<IndexEntry> e = readers[head.run].at(head.next);
                if (!e.ok()) return e.status();
                heads.push(Head{*e, head.run, head.next + 1});
            }
        }
    }
    // A duplicate is an outcome, not an error: the caller sees duplicate set, nothing is
    // committed, and temps removes the files.
    if (outcome.duplicate) return outcome;
    if (!written.ok()) return written;
    // Sends the buffered tail before commit_tmp_file syncs and closes the file.
    if (Status s = out.flush(); !s.ok()) return s;
    if (!commit_tmp_file(out.file(), tmp, path)) return Status::failure("cannot commit " + path);
    return outcome;
}

Result<BuildOutcome> install_index_build(std::string_view database, std::string_view table,
                                         std::string_view index_field, const TableSchema& schema,
                                         const BuildOptions& options) {
    IndexPaths paths = index_paths(database, table, index_field);
    if (paths.manifest.empty()) return Status::failure("bad index path");
    // Deltas still pending for the index describe the table the build is
    // about to read.
    if (Status s = flush_index_deltas(); !s.ok()) return s;
    Result<std::optional<IndexManifest>> old = read_manifest(paths.manifest);
    uint32_t id = 1;
    // The new segment takes the old manifest's next_id, at least 1; a missing or unreadable
    // manifest starts at 1.
    if (old.ok() && old.value()) id = std::max<uint32_t>(old.value()->next_id, 1);
    std::string segment = paths.segment(id);
    Result<BuildOutcome> built = build_index_segment(database, table, index_field, schema, segment, options);
    if (!built.ok() || built->duplicate) {
        // The failed segment file is removed unless the old manifest lists that id, so a listed
        // segment is never deleted here.
        if (!old.ok() || !old.value() || std::find(old.value()->segments.begin(), old.value()->segments.end(), id) ==
                                             old.value()->segments.end())
            (void)platform::remove_file(segment);
        return built;
    }
    IndexManifest manifest;
    // The manifest names only the new segment: an old one with segments {5, 6} and next_id 7
    // becomes {7} with next_id 8.
    manifest.segments = {id};
    manifest.next_id = id + 1;
    if (Status s = write_manifest(paths.manifest, manifest); !s.ok()) {
        (void)platform::remove_file(segment);
        return s;
    }
    // The old segments, and anything an interrupted build left.
    std::string dir = parent_directory(paths.manifest);
    // Every file in the manifest's directory whose name starts with the manifest's name plus
    // kSegmentInfix is removed, except the new segment; in the example, segments 5 and 6 go.
    std::string prefix = file_name_of(paths.manifest) + std::string(kSegmentInfix);
    std::string keep = file_name_of(segment);
    std::vector<std::string> stale;
    platform::DirectoryReader listing(dir);
    platform::DirectoryEntry entry;
    while (listing.next(entry))
        if (!entry.is_directory && entry.name.starts_with(prefix) && entry.name != keep) stale.push_back(entry.name);
    for (const std::string& name : stale) (void)platform::remove_file(dir + "/" + name);
    forget_table_indexes(database, table);
    index_trace("idx-trace mode=build field=" + std::string(index_field) + " seg=" + std::to_string(id) +
                " count=" + std::to_string(built->entries) + "\n");
    return built;
}

Status build_index(std::string_view database, std::string_view table, std::string_view index_field,
                   const TableSchema& schema) {
    // Uses default options and keeps only the status, dropping the entry count and the duplicate
    // flag.
    Result<BuildOutcome> built = install_index_build(database, table, index_field, schema, BuildOptions{});
    return built.status();
}

}  // namespace vok::sql
