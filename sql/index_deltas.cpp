// Index deltas: the entries every row change adds to the indexes of its
// table, kept in memory per index until the end of the statement batch
// (or until a list grows past its limits) and then written as one small
// sorted segment per index. The "stale" marker beside a table covers the
// time between a change of the table and the write of its deltas.
#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/filesystem.h"
#include "sql/config.h"
#include "sql/engine_log.h"
#include "sql/file_commit.h"
#include "sql/index_files.h"
#include "sql/read_cache.h"
#include "sql/table_paths.h"

namespace vok::sql {

namespace {

// Passed where an index field name would go, so the marker file sits among the table's index files
// and takes the index extension.
constexpr std::string_view kStaleMarkerField = "~stale";

// Names one table (or index) in one data directory.
struct TableId {
    std::string data_dir;
    std::string database;
    std::string table;
    auto operator<=>(const TableId&) const = default;
};

// One list per table and index field; entries stay in the order they were added, and rows counts
// the add_index_deltas calls that appended to it, even calls that added no entry.
struct PendingList {
    TableId table;
    std::string field;
    std::vector<IndexEntry> entries;
    uint32_t rows = 0;
};

// Everything process-wide about deltas, under its own lock.
struct DeltaState {
    // Guards every member below; the functions here hold it only around short steps and release it
    // before reading or writing index files.
    std::mutex lock;
    std::vector<PendingList> pending;
    // The indexes of tables this batch changed, read once per batch.
    std::map<TableId, std::vector<TableIndex>> indexes;
    // Tables whose marker this process wrote and has not removed yet.
    std::set<TableId> marked;
    // Calls of add_index_deltas, and delta bytes written per index since
    // it was last queued for compaction.
    uint64_t calls = 0;
    // Keyed by table and field; grows by entry count times kIndexEntryBytes for each delta segment
    // written and drops back to zero once it passes kCompactionDeltaBytes.
    std::map<std::pair<TableId, std::string>, uint64_t> written_bytes;
    // Tables some of whose deltas could not be written: their markers stay.
    std::set<TableId> unwritten;
};

DeltaState& state() {
    static DeltaState s;
    return s;
}

// Reads data_directory() at each call, so an id keeps naming the directory that was current when
// it was made.
TableId table_id(std::string_view database, std::string_view table) {
    return TableId{data_directory(), std::string(database), std::string(table)};
}

std::string marker_path(std::string_view database, std::string_view table) {
    return index_file_path(data_directory(), database, table, kStaleMarkerField, kIndexExt);
}

// Whether a stale marker is there; reading batches remember the answer
// (markers come and go only in writing batches and recoveries).
std::unordered_map<std::string, bool> known_markers;
uint64_t markers_filled_under = 0;

// With the read cache off, every call asks the filesystem. Otherwise try_emplace stores a
// placeholder, and only a newly inserted path is checked on disk; later look-ups of that path in
// the same map return the stored answer.
bool marker_exists(const std::string& path) {
    if (!read_cache_enabled()) return path_exists(path);
    auto& known = fresh_cache(known_markers, markers_filled_under);
    auto [it, inserted] = known.try_emplace(path, false);
    if (inserted) it->second = path_exists(path);
    return it->second;
}

// Example: row ids 7, 3 and 12 give "3..12"; an empty list gives "0..0" because low is reset.
std::string trace_range(const std::vector<IndexEntry>& entries) {
    uint64_t low = UINT64_MAX, high = 0;
    for (const IndexEntry& e : entries) {
        low = std::min(low, e.row_id);
        high = std::max(high, e.row_id);
    }
    if (entries.empty()) low = 0;
    return std::to_string(low) + ".." + std::to_string(high);
}

// Writes entries (in record order) as a new delta segment of the index:
// the segment first, then the manifest that names it. A delta for an
// index that is gone is dropped.
Status write_delta_segment(const TableId& table, const std::string& field, std::vector<IndexEntry> entries) {
    // An empty list writes neither a segment nor the manifest, so next_id does not move.
    if (entries.empty()) return Status::success();
    std::string manifest_path = index_file_path(table.data_dir, table.database, table.table, field, kIndexExt);
    Result<std::optional<IndexManifest>> read = read_manifest(manifest_path);
    if (!read.ok()) return read.status();
    if (!read.value()) {
        index_trace("idx-trace mode=delta-drop field=" + field + " count=" + std::to_string(entries.size()) +
                    " reason=no-index\n");
        return Status::success();
    }
    IndexManifest manifest = std::move(*read.value());
    // A next_id of 0 is taken as 1: with next_id 0 the segment gets id 1 and the manifest's
    // next_id becomes 2.
    uint32_t id = std::max<uint32_t>(manifest.next_id, 1);
    // Checked before anything is written, so on failure the manifest and files stay as they were.
    if (manifest.segments.size() >= kMaxIndexSegments) return Status::failure("index has too many segments");
    IndexPaths paths{manifest_path, manifest_path + ".uq"};
    // Entries arrive in record order and are sorted only here, just before the segment is written.
    sort_index_entries(entries);
    // The segment is written before the manifest that names it; if the manifest write fails, the
    // new segment file is removed again.
    if (Status s = write_segment(paths.segment(id), entries); !s.ok()) return s;
    manifest.segments.push_back(id);
    manifest.next_id = id + 1;
    if (Status s = write_manifest(manifest_path, manifest); !s.ok()) {
        (void)platform::remove_file(paths.segment(id));
        return s;
    }
    index_trace("idx-trace mode=delta-write field=" + field + " seg=" + std::to_string(id) +
                " count=" + std::to_string(entries.size()) + " row=" + trace_range(entries) + "\n");
    bool queue = false;
    {
        std::lock_guard<std::mutex> hold(state().lock);
        uint64_t& bytes = state().written_bytes[{table, field}];
        bytes += entries.size() * kIndexEntryBytes;
        if (bytes > kCompactionDeltaBytes) {
            bytes = 0;
            queue = true;
        }
    }
    // queue_index_compaction records the current data directory, so a delta of a table in another
    // directory is not queued.
    if (queue && table.data_dir == data_directory()) queue_index_compaction(table.database, table.table, field);
    return Status::success();
}

// Takes every pending list.
std::vector<PendingList> take_pending() {
    // Swapping leaves pending empty, so changes added while these lists are written start new
    // lists.
    std::lock_guard<std::mutex> hold(state().lock);
    std::vector<PendingList> taken;
    taken.swap(state().pending);
    return taken;
}

// Writes the lists; the tables whose deltas could not all be written are
// remembered until the end of the batch.
void write_lists(std::vector<PendingList> lists, Status& result) {
    // A failed list does not stop the others; only the first failure goes into result.
    for (PendingList& list : lists) {
        Status s = write_delta_segment(list.table, list.field, std::move(list.entries));
        if (!s.ok()) {
            engine_log("index delta write failed db=%s tbl=%s field=%s: %s", list.table.database.c_str(),
                       list.table.table.c_str(), list.field.c_str(), s.message().c_str());
            if (result.ok()) result = s;
            std::lock_guard<std::mutex> hold(state().lock);
            // Recording the table here keeps its stale marker in place at the end of the batch.
            state().unwritten.insert(list.table);
        }
    }
}

// Stops at the first failed build; the indexes rebuilt before it stay rebuilt.
Status rebuild_all(std::string_view database, std::string_view table, const TableSchema& schema,
                   const std::vector<TableIndex>& indexes) {
    for (const TableIndex& index : indexes) {
        Result<BuildOutcome> built = install_index_build(database, table, index.field, schema, BuildOptions{});
        if (!built.ok()) return built.status();
    }
    return Status::success();
}

}  // namespace

// Prints only when idx_trace is set, flushing each line at once.
void index_trace(const std::string& line) {
    if (!engine_config().idx_trace) return;
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// The first call for a table reads its indexes from disk outside the lock and stores the list
// until a writing batch ends or a discard or forget drops it; callers get a copy.
std::vector<TableIndex> cached_table_indexes(std::string_view database, std::string_view table,
                                             const TableSchema& schema) {
    TableId id = table_id(database, table);
    {
        std::lock_guard<std::mutex> hold(state().lock);
        auto it = state().indexes.find(id);
        if (it != state().indexes.end()) return it->second;
    }
    std::vector<TableIndex> indexes;
    for (std::string& field : find_table_indexes(database, table, schema)) {
        bool unique = index_is_unique(database, table, field);
        indexes.push_back(TableIndex{std::move(field), unique});
    }
    std::lock_guard<std::mutex> hold(state().lock);
    state().indexes[id] = indexes;
    return indexes;
}

// Each table and field has at most one pending list, so the first match is the whole answer,
// tombstones included.
std::vector<IndexEntry> pending_index_entries(std::string_view database, std::string_view table,
                                              std::string_view index_field) {
    TableId id = table_id(database, table);
    std::lock_guard<std::mutex> hold(state().lock);
    for (const PendingList& list : state().pending)
        if (list.table == id && list.field == index_field) return list.entries;
    return {};
}

std::vector<IndexEntry> pending_index_entries(std::string_view database, std::string_view table,
                                              std::string_view index_field,
                                              const std::array<uint8_t, kIndexKeyBytes>& key) {
    TableId id = table_id(database, table);
    std::vector<IndexEntry> out;
    std::lock_guard<std::mutex> hold(state().lock);
    for (const PendingList& list : state().pending)
        if (list.table == id && list.field == index_field)
            for (const IndexEntry& entry : list.entries)
                if (compare_keys(entry.key, key) == 0) out.push_back(entry);
    return out;
}

// Also drops the cached index list of the whole table, so the next change reads its indexes again.
void discard_pending_index(std::string_view database, std::string_view table, std::string_view index_field) {
    TableId id = table_id(database, table);
    std::lock_guard<std::mutex> hold(state().lock);
    std::erase_if(state().pending,
                  [&](const PendingList& list) { return list.table == id && list.field == index_field; });
    state().indexes.erase(id);
}

void forget_table_indexes(std::string_view database, std::string_view table) {
    std::lock_guard<std::mutex> hold(state().lock);
    state().indexes.erase(table_id(database, table));
}

// An empty table name matches every table of the database in the current data directory.
void discard_index_deltas(std::string_view database, std::string_view table) {
    std::string dir = data_directory();
    auto matches = [&](const TableId& id) {
        return id.data_dir == dir && id.database == database && (table.empty() || id.table == table);
    };
    std::lock_guard<std::mutex> hold(state().lock);
    std::erase_if(state().pending, [&](const PendingList& list) { return matches(list.table); });
    std::erase_if(state().indexes, [&](const auto& item) { return matches(item.first); });
    // The marker goes with the table's files.
    std::erase_if(state().marked, matches);
    std::erase_if(state().unwritten, matches);
}

// Writes every pending list but leaves markers and the unwritten set alone; finish_index_batch
// handles those.
Status flush_index_deltas() {
    Status result = Status::success();
    write_lists(take_pending(), result);
    return result;
}

// Runs before each change is recorded; once a table is marked in this batch it returns at once,
// and a table with no indexes gets no marker.
Status prepare_index_changes(std::string_view database, std::string_view table, const TableSchema& schema) {
    TableId id = table_id(database, table);
    {
        std::lock_guard<std::mutex> hold(state().lock);
        if (state().marked.count(id)) return Status::success();
    }
    std::vector<TableIndex> indexes = cached_table_indexes(database, table, schema);
    if (indexes.empty()) return Status::success();
    std::string path = marker_path(database, table);
    if (path.empty()) return Status::failure("bad index path");
    // A marker nobody in this process wrote: a killed process changed the
    // table; its indexes are made whole before anything else.
    if (path_exists(path)) {
        if (Status s = rebuild_all(database, table, schema, indexes); !s.ok()) return s;
    }
    // Written atomically, so the marker is either absent or complete.
    std::string text = "db=" + std::string(database) + "\ntbl=" + std::string(table) + "\n";
    if (Status s = replace_file_atomically(path, text); !s.ok()) return s;
    // The table counts as marked only after the file is in place; if writing it fails, the next
    // change tries again.
    std::lock_guard<std::mutex> hold(state().lock);
    state().marked.insert(id);
    return Status::success();
}

// old_row alone yields tombstones, new_row alone live entries, both an update; for each index the
// old key becomes a tombstone with old_stamp and the new key a live entry with stamp.
Status add_index_deltas(std::string_view database, std::string_view table, const TableSchema& schema,
                        const RowImage* old_row, const RowImage* new_row, uint64_t row_id, RowStamp stamp,
                        RowStamp old_stamp) {
    if (!old_row && !new_row) return Status::success();
    std::vector<TableIndex> indexes = cached_table_indexes(database, table, schema);
    if (indexes.empty()) return Status::success();
    // Indexes past kMaxIndexedFields get no delta entries.
    if (indexes.size() > kMaxIndexedFields) indexes.resize(kMaxIndexedFields);
    // The marker goes down before any delta of this change is queued or written.
    if (Status s = prepare_index_changes(database, table, schema); !s.ok()) return s;

    TableId id = table_id(database, table);
    std::vector<std::pair<std::string, std::vector<IndexEntry>>> changes;
    for (const TableIndex& index : indexes) {
        const std::string& field = index.field;
        std::optional<IndexFields> fields = resolve_index_fields(schema, field);
        if (!fields) continue;
        if (old_row && new_row && index_fields_unchanged(schema, *fields, *old_row, *new_row)) continue;
        std::vector<IndexEntry> entries;
        // Example: updating row 5 from key a to key b yields a tombstone for a with old_stamp,
        // then a live entry for b with stamp; a row with no key for this index adds nothing.
        for (auto [row, row_stamp, tombstone] : {std::tuple{old_row, old_stamp, true}, {new_row, stamp, false}}) {
            if (!row) continue;
            std::optional<IndexKey> key = index_key_for(schema, field, *row);
            if (!key) continue;
            entries.push_back(IndexEntry{key->bytes, key->text_hash, row_id, row_stamp, tombstone});
        }
        changes.emplace_back(field, std::move(entries));
    }

    EngineConfig config = engine_config();
    bool due_for_compaction = false;
    {
        std::lock_guard<std::mutex> hold(state().lock);
        // One counter for all tables: every kCompactionCallInterval-th call queues each index of
        // the table that call changed.
        due_for_compaction = ++state().calls % kCompactionCallInterval == 0;
    }
    // Without batching, each index gets its own segment for this single change.
    if (!config.index_delta_batch) {
        for (auto& [field, entries] : changes)
            if (Status s = write_delta_segment(id, field, std::move(entries)); !s.ok()) return s;
    } else {
        bool flush = false;
        {
            std::lock_guard<std::mutex> hold(state().lock);
            for (auto& change : changes) {
                const std::string& field = change.first;
                const std::vector<IndexEntry>& entries = change.second;
                auto it = std::find_if(state().pending.begin(), state().pending.end(),
                                       [&, &name = field](const PendingList& list) {
                                           return list.table == id && list.field == name;
                                       });
                if (it == state().pending.end()) {
                    state().pending.push_back(PendingList{id, field, {}, 0});
                    it = state().pending.end() - 1;
                    it->entries.reserve(kPendingDeltaInitialEntries);
                }
                it->entries.insert(it->entries.end(), entries.begin(), entries.end());
                ++it->rows;
                // Reaching either limit flushes every pending list, not only this one.
                if (it->entries.size() > kMaxPendingDeltaEntries || it->rows >= kPendingDeltaRows) flush = true;
            }
        }
        if (flush)
            if (Status s = flush_index_deltas(); !s.ok()) return s;
    }
    if (due_for_compaction)
        for (const TableIndex& index : indexes) queue_index_compaction(database, table, index.field);
    return Status::success();
}

// Deltas are written before any marker is removed, and a marker goes only when all of its table's
// deltas were written. The marked set empties either way, so the next batch writes the marker
// again before its first change.
void finish_index_batch(bool writing) {
    Status result = Status::success();
    write_lists(take_pending(), result);
    std::set<TableId> marked;
    std::set<TableId> failed;
    {
        std::lock_guard<std::mutex> hold(state().lock);
        marked.swap(state().marked);
        failed.swap(state().unwritten);
        // Which indexes a table has changes only in writing batches.
        if (writing) state().indexes.clear();
    }
    for (const TableId& id : marked) {
        if (failed.count(id)) continue;
        std::string path = index_file_path(id.data_dir, id.database, id.table, kStaleMarkerField, kIndexExt);
        // Not synced: a removal lost to a power failure costs one rebuild
        // of the indexes, nothing more.
        if (!remove_if_present(path))
            engine_log("index stale marker stays db=%s tbl=%s", id.database.c_str(), id.table.c_str());
    }
    // Each writing batch compacts at most one queued index.
    if (writing) work_off_compaction_queue();
}

// True when the marker exists but this process did not write it, or wrote it and failed or
// abandoned some of the table's deltas.
bool indexes_left_stale(std::string_view database, std::string_view table) {
    std::string path = marker_path(database, table);
    if (path.empty() || !marker_exists(path)) return false;
    TableId id = table_id(database, table);
    std::lock_guard<std::mutex> hold(state().lock);
    return state().marked.count(id) == 0 || state().unwritten.count(id) != 0;
}

// A marked table is moved into unwritten, so its marker outlives finish_index_batch and
// indexes_left_stale reports true.
void abandon_index_deltas(std::string_view database, std::string_view table) {
    TableId id = table_id(database, table);
    std::lock_guard<std::mutex> hold(state().lock);
    std::erase_if(state().pending, [&](const PendingList& list) { return list.table == id; });
    if (state().marked.count(id)) state().unwritten.insert(id);
}

// Only a marker this process did not write is recovered: all indexes are rebuilt, then the marker
// is removed.
Status recover_table_indexes(std::string_view database, std::string_view table, const TableSchema& schema) {
    std::string path = marker_path(database, table);
    if (path.empty() || !path_exists(path)) return Status::success();
    {
        std::lock_guard<std::mutex> hold(state().lock);
        if (state().marked.count(table_id(database, table))) return Status::success();
    }
    std::vector<TableIndex> indexes = cached_table_indexes(database, table, schema);
    std::string db(database), tbl(table);
    // On a failed rebuild the marker stays, so a later call tries again.
    if (Status s = rebuild_all(database, table, schema, indexes); !s.ok()) {
        engine_log("index recovery failed db=%s tbl=%s: %s", db.c_str(), tbl.c_str(), s.message().c_str());
        return s;
    }
    if (!remove_if_present(path)) return Status::failure("cannot remove " + path);
    engine_log("index recovery db=%s tbl=%s rebuilt=%zu", db.c_str(), tbl.c_str(), indexes.size());
    return Status::success();
}

}  // namespace vok::sql
