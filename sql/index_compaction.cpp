// Compaction: an index whose manifest lists many segments gets one fresh
// segment built from the table, which supersedes every segment whose rows
// it covers.
//
// The build covers every row id up to the table's row count when it
// starts. A segment whose highest row id is at most that is superseded.
// Any other segment holds rows the build did not see; it is kept, but
// only with its entries of those rows: an entry it holds for a covered
// row would otherwise still answer lookups of that row's old key, since
// the new segment holds no tombstone for it.
#include <algorithm>
#include <deque>
#include <mutex>

#include "platform/filesystem.h"
#include "sql/config.h"
#include "sql/engine_log.h"
#include "sql/index_files.h"

namespace vok::sql {

namespace {

struct QueuedIndex {
    std::string data_dir;
    std::string database;
    std::string table;
    std::string field;
    bool operator==(const QueuedIndex&) const = default;
};

struct CompactionQueue {
    std::mutex lock;
    std::deque<QueuedIndex> queue;
};

CompactionQueue& compaction_queue() {
    static CompactionQueue q;
    return q;
}

// The entries of a segment for rows past `covered`, and whether it had
// any entry at all past it.
Result<std::vector<IndexEntry>> entries_after(const std::string& path, uint64_t covered, bool& has_later) {
    Result<SegmentReader> reader = SegmentReader::open(path, 4096);
    if (!reader.ok()) return reader.status();
    std::vector<IndexEntry> later;
    has_later = false;
    for (uint64_t i = 0; i < reader->count(); ++i) {
        Result<IndexEntry> entry = reader->at(i);
        if (!entry.ok()) return entry.status();
        if (entry->row_id > covered) {
            has_later = true;
            later.push_back(*entry);
        }
    }
    return later;
}

}  // namespace

Status compact_index(std::string_view database, std::string_view table, std::string_view index_field,
                     const TableSchema& schema, uint64_t covered_limit) {
    IndexPaths paths = index_paths(database, table, index_field);
    Result<std::optional<IndexManifest>> read = read_manifest(paths.manifest);
    if (!read.ok()) return read.status();
    if (!read.value() || read.value()->segments.size() <= kCompactionMinSegments) return Status::success();
    if (Status s = flush_index_deltas(); !s.ok()) return s;
    // The flush may have added a segment.
    read = read_manifest(paths.manifest);
    if (!read.ok()) return read.status();
    if (!read.value()) return Status::success();
    IndexManifest old = std::move(*read.value());

    uint32_t new_id = std::max<uint32_t>(old.next_id, 1);
    BuildOptions options;
    options.max_row_id = covered_limit;
    Result<BuildOutcome> built =
        build_index_segment(database, table, index_field, schema, paths.segment(new_id), options);
    if (!built.ok()) {
        engine_log("index compaction build failed field=%.*s: %s", static_cast<int>(index_field.size()),
                   index_field.data(), built.message().c_str());
        return built.status();
    }
    uint64_t covered = built->covered_row_id;

    IndexManifest manifest;
    uint32_t next = new_id + 1;
    std::vector<uint32_t> removed;
    std::vector<uint32_t> written;
    auto undo = [&] {
        (void)platform::remove_file(paths.segment(new_id));
        for (uint32_t id : written) (void)platform::remove_file(paths.segment(id));
    };
    for (uint32_t id : old.segments) {
        bool has_later = false;
        Result<std::vector<IndexEntry>> later = entries_after(paths.segment(id), covered, has_later);
        if (!later.ok()) {
            undo();
            return later.status();
        }
        removed.push_back(id);
        if (!has_later) continue;
        uint32_t kept = next++;
        if (Status s = write_segment(paths.segment(kept), later.value()); !s.ok()) {
            undo();
            return s;
        }
        written.push_back(kept);
        manifest.segments.push_back(kept);
    }
    manifest.segments.push_back(new_id);
    manifest.next_id = next;
    if (Status s = write_manifest(paths.manifest, manifest); !s.ok()) {
        undo();
        return s;
    }
    for (uint32_t id : removed)
        if (id != new_id && std::find(written.begin(), written.end(), id) == written.end())
            (void)platform::remove_file(paths.segment(id));
    index_trace("idx-trace mode=compact field=" + std::string(index_field) + " seg=" + std::to_string(new_id) +
                " superseded=" + std::to_string(removed.size() - written.size()) +
                " kept=" + std::to_string(written.size()) + " covered=" + std::to_string(covered) + "\n");
    return Status::success();
}

void queue_index_compaction(std::string_view database, std::string_view table, std::string_view index_field) {
    QueuedIndex item{data_directory(), std::string(database), std::string(table), std::string(index_field)};
    CompactionQueue& q = compaction_queue();
    std::lock_guard<std::mutex> hold(q.lock);
    if (q.queue.size() >= kCompactionQueueSize) return;
    if (std::find(q.queue.begin(), q.queue.end(), item) != q.queue.end()) return;
    q.queue.push_back(std::move(item));
}

void work_off_compaction_queue() {
    QueuedIndex item;
    {
        CompactionQueue& q = compaction_queue();
        std::lock_guard<std::mutex> hold(q.lock);
        if (q.queue.empty()) return;
        item = std::move(q.queue.front());
        q.queue.pop_front();
    }
    if (item.data_dir != data_directory()) return;
    Result<std::optional<TableSchema>> schema = load_schema(item.database, item.table);
    if (!schema.ok() || !schema.value()) return;
    if (Status s = compact_index(item.database, item.table, item.field, *schema.value()); !s.ok())
        engine_log("index compaction failed db=%s tbl=%s field=%s: %s", item.database.c_str(), item.table.c_str(),
                   item.field.c_str(), s.message().c_str());
}

std::vector<std::string> queued_compactions() {
    CompactionQueue& q = compaction_queue();
    std::lock_guard<std::mutex> hold(q.lock);
    std::vector<std::string> out;
    for (const QueuedIndex& item : q.queue) out.push_back(item.database + "." + item.table + "." + item.field);
    return out;
}

}  // namespace vok::sql
