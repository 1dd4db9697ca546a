// Reading an index: the rows of one key, and every row in key order.
//
// The newest entry for a row id decides. Pending deltas are newer than
// every segment, and a later segment in the manifest newer than an
// earlier one; inside a segment the entries of one key and row id keep
// the order they were recorded in, so the last of them is the newest.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "sql/config.h"
#include "sql/index_files.h"

namespace vok::sql {

namespace {

// What the newest entries of a key say about row ids: whether the row
// holds the key (false when a tombstone removed it), and whether a pending
// delta said so.
struct Decision {
    bool holds = false;
    bool pending = false;
};
using Decisions = std::unordered_map<uint64_t, Decision>;

bool hash_matches(const IndexEntry& entry, uint64_t text_hash) {
    return text_hash == 0 || entry.text_hash == text_hash;
}

Result<IndexManifest> existing_manifest(std::string_view database, std::string_view table, const IndexPaths& paths) {
    if (indexes_left_stale(database, table)) return Status::failure("index not rebuilt after a crash");
    Result<std::optional<IndexManifest>> manifest = read_manifest(paths.manifest);
    if (!manifest.ok()) return manifest.status();
    if (!manifest.value()) return Status::failure("no index " + paths.manifest);
    return std::move(*manifest.value());
}

// Decides the row ids of the key in one segment that no newer entry
// decided.
Status decide_in_segment(const std::string& path, const IndexKey& key, uint64_t text_hash, Decisions& decided) {
    Result<SegmentReader> opened = SegmentReader::open(path);
    if (!opened.ok()) return opened.status();
    SegmentReader& segment = opened.value();
    Result<uint64_t> first = segment.lower_bound(key.bytes);
    if (!first.ok()) return first.status();
    // The newest matching entry of the current row id so far.
    IndexEntry current;
    bool have_current = false;
    auto settle = [&] {
        if (have_current) decided.try_emplace(current.row_id, Decision{!current.tombstone, false});
        have_current = false;
    };
    uint64_t previous_row = 0;
    bool any = false;
    for (uint64_t i = first.value(); i < segment.count(); ++i) {
        Result<IndexEntry> entry = segment.at(i);
        if (!entry.ok()) return entry.status();
        if (compare_keys(entry->key, key.bytes) != 0) break;
        if (any && entry->row_id != previous_row) settle();
        any = true;
        previous_row = entry->row_id;
        if (hash_matches(*entry, text_hash)) {
            current = *entry;
            have_current = true;
        }
    }
    settle();
    return Status::success();
}

}  // namespace

Status visit_index_rows(std::string_view database, std::string_view table, std::string_view index_field,
                        const IndexKey& key, uint64_t text_hash,
                        const std::function<bool(const IndexHit& hit, bool pending)>& visit) {
    IndexPaths paths = index_paths(database, table, index_field);
    Result<IndexManifest> manifest = existing_manifest(database, table, paths);
    if (!manifest.ok()) return manifest.status();

    Decisions decided;
    std::vector<IndexEntry> pending = pending_index_entries(database, table, index_field, key.bytes);
    for (auto it = pending.rbegin(); it != pending.rend(); ++it)
        if (hash_matches(*it, text_hash)) decided.try_emplace(it->row_id, Decision{!it->tombstone, true});
    const std::vector<uint32_t>& segments = manifest->segments;
    for (auto it = segments.rbegin(); it != segments.rend(); ++it)
        if (Status s = decide_in_segment(paths.segment(*it), key, text_hash, decided); !s.ok()) return s;

    std::vector<std::pair<uint64_t, bool>> rows;
    for (const auto& [row_id, decision] : decided)
        if (decision.holds) rows.emplace_back(row_id, decision.pending);
    if (rows.empty()) return Status::success();
    std::sort(rows.begin(), rows.end());
    Result<RowLiveness> live = RowLiveness::open(database, table);
    if (!live.ok()) return live.status();
    for (auto [row_id, pending_decided] : rows) {
        Result<std::optional<uint64_t>> offset = live->live_offset(row_id);
        if (!offset.ok()) return offset.status();
        if (!offset.value()) continue;
        if (!visit(IndexHit{row_id, *offset.value()}, pending_decided)) break;
    }
    return Status::success();
}

Result<std::vector<IndexHit>> index_lookup(std::string_view database, std::string_view table,
                                           std::string_view index_field, const IndexKey& key, size_t cap) {
    std::vector<IndexHit> hits;
    Status s = visit_index_rows(database, table, index_field, key, key.text_hash, [&](const IndexHit& hit, bool) {
        hits.push_back(hit);
        return cap == 0 || hits.size() < cap;
    });
    if (!s.ok()) return s;
    return hits;
}

Result<uint64_t> index_count(std::string_view database, std::string_view table, std::string_view index_field,
                             const IndexKey& key) {
    uint64_t count = 0;
    Status s = visit_index_rows(database, table, index_field, key, key.text_hash, [&](const IndexHit&, bool) {
        ++count;
        return true;
    });
    if (!s.ok()) return s;
    return count;
}

// --- Key order ---

namespace {

// One source of entries in key order: a segment file, or the pending
// deltas sorted. Walks forward or backward one key at a time.
class OrderedSource {
public:
    OrderedSource(std::optional<SegmentReader> file, std::vector<IndexEntry> memory, bool descending)
        : file_(std::move(file)), memory_(std::move(memory)), descending_(descending) {
        count_ = file_ ? file_->count() : memory_.size();
        next_ = descending_ ? count_ : 0;
    }

    bool done() const { return descending_ ? next_ == 0 : next_ >= count_; }

    // Skips the keys before `start` in the walk's direction: below it when
    // ascending, above it when descending.
    Status seek(const std::array<uint8_t, kIndexKeyBytes>& start) {
        uint64_t low = 0, high = count_;
        // The first position whose key is above `start` (descending) or
        // not below it (ascending).
        while (low < high) {
            uint64_t mid = low + (high - low) / 2;
            Result<IndexEntry> e = entry(mid);
            if (!e.ok()) return e.status();
            int c = compare_keys(e->key, start);
            if (descending_ ? c <= 0 : c < 0) low = mid + 1;
            else high = mid;
        }
        next_ = low;
        return Status::success();
    }

    // The key the source is at.
    Result<std::array<uint8_t, kIndexKeyBytes>> key() {
        Result<IndexEntry> e = entry(descending_ ? next_ - 1 : next_);
        if (!e.ok()) return e.status();
        return e->key;
    }

    // Takes every entry of the key the source is at, in file order.
    Status take_key(const std::array<uint8_t, kIndexKeyBytes>& key, std::vector<IndexEntry>& out) {
        size_t start = out.size();
        while (!done()) {
            Result<IndexEntry> e = entry(descending_ ? next_ - 1 : next_);
            if (!e.ok()) return e.status();
            if (compare_keys(e->key, key) != 0) break;
            out.push_back(*e);
            descending_ ? --next_ : ++next_;
        }
        if (descending_) std::reverse(out.begin() + static_cast<long>(start), out.end());
        return Status::success();
    }

private:
    Result<IndexEntry> entry(uint64_t i) {
        if (file_) return file_->at(i);
        return memory_[static_cast<size_t>(i)];
    }

    std::optional<SegmentReader> file_;
    std::vector<IndexEntry> memory_;
    bool descending_ = false;
    uint64_t count_ = 0;
    uint64_t next_ = 0;
};

}  // namespace

Status scan_index_in_order(std::string_view database, std::string_view table, std::string_view index_field,
                           bool descending, const std::function<bool(const IndexHit&)>& visit) {
    return scan_index_in_order(database, table, index_field, descending, nullptr, visit);
}

Status scan_index_in_order(std::string_view database, std::string_view table, std::string_view index_field,
                           bool descending, const IndexKey* start,
                           const std::function<bool(const IndexHit&)>& visit) {
    IndexPaths paths = index_paths(database, table, index_field);
    Result<IndexManifest> manifest = existing_manifest(database, table, paths);
    if (!manifest.ok()) return manifest.status();
    Result<RowLiveness> live = RowLiveness::open(database, table);
    if (!live.ok()) return live.status();

    // Sources newest first; each reads blocks of its share of the memory.
    size_t sources = manifest->segments.size() + 1;
    uint64_t budget = static_cast<uint64_t>(engine_config().idx_scan_mem_mb) * 1024 * 1024;
    size_t block = static_cast<size_t>(
        std::max<uint64_t>(kIndexReadBlockEntries, budget / sources / kIndexEntryBytes));
    // A walk from a start key is searched into first and usually stops
    // soon: it reads small blocks.
    if (start) block = kIndexReadBlockEntries;
    std::vector<OrderedSource> ordered;
    std::vector<IndexEntry> pending = pending_index_entries(database, table, index_field);
    sort_index_entries(pending);
    ordered.emplace_back(std::nullopt, std::move(pending), descending);
    for (auto it = manifest->segments.rbegin(); it != manifest->segments.rend(); ++it) {
        Result<SegmentReader> reader = SegmentReader::open(paths.segment(*it), block);
        if (!reader.ok()) return reader.status();
        ordered.emplace_back(std::move(reader.value()), std::vector<IndexEntry>(), descending);
    }

    if (start)
        for (OrderedSource& source : ordered)
            if (Status s = source.seek(start->bytes); !s.ok()) return s;

    std::vector<IndexEntry> group;
    std::vector<uint64_t> rows;
    std::unordered_set<uint64_t> decided;
    for (;;) {
        // The next key over all sources.
        std::optional<std::array<uint8_t, kIndexKeyBytes>> next;
        for (OrderedSource& source : ordered) {
            if (source.done()) continue;
            Result<std::array<uint8_t, kIndexKeyBytes>> key = source.key();
            if (!key.ok()) return key.status();
            if (!next || (descending ? compare_keys(*key, *next) > 0 : compare_keys(*key, *next) < 0)) next = *key;
        }
        if (!next) return Status::success();
        // Newest source first; inside a source the last entry of a row id
        // is the newest.
        rows.clear();
        decided.clear();
        for (OrderedSource& source : ordered) {
            if (source.done()) continue;
            group.clear();
            if (Status s = source.take_key(*next, group); !s.ok()) return s;
            for (auto it = group.rbegin(); it != group.rend(); ++it)
                if (decided.insert(it->row_id).second && !it->tombstone) rows.push_back(it->row_id);
        }
        std::sort(rows.begin(), rows.end());
        for (uint64_t row_id : rows) {
            Result<std::optional<uint64_t>> offset = live->live_offset(row_id);
            if (!offset.ok()) return offset.status();
            if (!offset.value()) continue;
            if (!visit(IndexHit{row_id, *offset.value()})) return Status::success();
        }
    }
}

}  // namespace vok::sql
