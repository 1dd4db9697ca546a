/*
 * Turns each SELECT row into a byte-comparable key plus a length-prefixed payload, and orders
 * those pairs in one of three ways chosen by RowSorter's options. With a window, add keeps at most
 * window rows in per-slot buffers ordered by a max-heap whose top is the worst kept key, evicting
 * it when a better key arrives, and finish sorts the survivors. Without a window, keys and
 * payloads pile into one arena described by small Item records, and once arena plus items pass the
 * memory budget each batch is sorted and written as a run file. finish then merges the runs in
 * passes of at most kSortMergeFanIn through buffered RunReaders and a min-heap, and the destructor
 * deletes every spill path the sorter listed.
 */
#include "sql/select_sort.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/file_io.h"
#include "platform/filesystem.h"
#include "sql/byte_order.h"
#include "sql/limits.h"
#include "sql/where.h"

namespace vok::sql {

namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;
// A run record: u32 key size, u32 payload size, the key, the payload.
constexpr size_t kRunRecordHead = 8;
// Spill files are written in pieces of this size.
constexpr size_t kRunWriteBytes = 1 << 20;

// Spill file names differ between the sorts of one process.
std::atomic<uint64_t> spill_serial{0};

// Writes v most significant byte first, so memcmp order equals numeric order; for example 0x0102
// becomes six zero bytes then 01 02. With invert all 64 bits are complemented, which reverses the
// order for DESC.
void append_u64_be(std::string& out, uint64_t v, bool invert) {
    if (invert) v = ~v;
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

uint64_t ordered_signed(int64_t v) { return static_cast<uint64_t>(v) ^ kSignBit; }

// Negative doubles have the sign bit set, and complementing all their bits reverses magnitude
// order so -2.0 sorts below -1.0. Setting the sign bit on non-negative values lifts them above
// every negative. +0 and -0 give different results here, which is why append_sort_key folds them
// together.
uint64_t ordered_double(double d) {
    uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    return (bits & kSignBit) ? ~bits : bits | kSignBit;
}

// Packs the first 8 key bytes big-endian and zero-pads shorter keys, so integer comparison of two
// prefixes agrees with memcmp on those bytes; bytes 01 02 03 give 0x0102030000000000. Equal
// prefixes do not mean equal keys, so callers must fall back to the full comparison.
uint64_t prefix_of(std::string_view key) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
    return v;
}

// Byte-wise unsigned order; when one key is a prefix of the other, the shorter key ranks first.
int compare_keys(std::string_view a, std::string_view b) {
    int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (c != 0) return c;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace

// Float is widened to double so Float, Double and Decimal share one 8-byte encoding. Numeric and
// date columns add exactly 8 bytes and texts end in a zero byte, so the segments of two keys line
// up and the first differing byte decides the order.
void append_sort_key(std::string& out, const TableSchema& schema, std::span<const SortColumn> columns,
                     bool dates_as_keys, const RowImage& row, uint64_t position) {
    for (const SortColumn& column : columns) {
        const FieldDef& field = schema.fields[column.field];
        bool invert = column.descending;
        switch (field.type) {
            case FieldType::Int: append_u64_be(out, ordered_signed(get_int(row, field)), invert); break;
            case FieldType::BigInt: append_u64_be(out, ordered_signed(get_bigint(row, field)), invert); break;
            case FieldType::Float:
            case FieldType::Double:
            case FieldType::Decimal: {
                double d = field.type == FieldType::Float ? static_cast<double>(get_float(row, field))
                                                          : get_double(row, field);
                if (dates_as_keys && d == 0) d = 0;  // -0 and 0 are one value
                append_u64_be(out, ordered_double(d), invert);
                break;
            }
            case FieldType::Date:
            case FieldType::Time:
            case FieldType::DateTime:
                // Temporal columns become signed numeric keys only with dates_as_keys; otherwise
                // they fall through and order by their stored text.
                if (dates_as_keys) {
                    append_u64_be(out, ordered_signed(date_key(field.type, get_text(row, field))), invert);
                    break;
                }
                [[fallthrough]];
            default: {
                size_t start = out.size();
                out.append(get_text(row, field));
                out.push_back('\0');
                // The inversion also covers the terminating zero, so under DESC a text that is a
                // prefix of another sorts after it: "ab" precedes "abc" ascending, because 0 is
                // below 'c', and follows it descending, because the inverted terminator is 0xFF.
                if (invert)
                    for (size_t i = start; i < out.size(); ++i) out[i] = static_cast<char>(~out[i]);
                break;
            }
        }
    }
    append_u64_be(out, position, false);
}

// The length is written with store_u32 and read back by decode_payload with load_u32, so both
// sides share one byte order.
void append_payload_cell(std::string& out, std::string_view cell) {
    char size[4];
    store_u32(size, static_cast<uint32_t>(cell.size()));
    out.append(size, 4);
    out.append(cell);
}

// Walks the payload cell by cell; a length field shorter than 4 bytes or a length running past the
// end marks it damaged. An empty payload gives zero cells and true. The views point into payload,
// which must outlive cells.
bool decode_payload(std::string_view payload, std::vector<std::string_view>& cells) {
    cells.clear();
    while (!payload.empty()) {
        if (payload.size() < 4) return false;
        uint32_t size = load_u32(payload.data());
        payload.remove_prefix(4);
        if (payload.size() < size) return false;
        cells.push_back(payload.substr(0, size));
        payload.remove_prefix(size);
    }
    return true;
}

// Reads the records of one run in order through a buffer.
class RowSorter::RunReader {
public:
    // The file is opened here; callers check open() before the first next().
    explicit RunReader(const std::string& path) : file_(platform::File::open(path, platform::FileMode::Read)) {}

    bool open() const { return file_.is_open(); }
    bool failed() const { return failed_; }
    std::string_view key() const { return key_; }
    std::string_view payload() const { return payload_; }

    // Moves to the next record; false at the end or on an error.
    bool next() {
        // A clean end of file before a header ends the run without failure. Once a header is read
        // its whole record must follow, so a short body sets failed_.
        if (!fill(kRunRecordHead)) return false;
        uint32_t key_size = load_u32(buffer_.data() + used_);
        uint32_t payload_size = load_u32(buffer_.data() + used_ + 4);
        size_t whole = kRunRecordHead + size_t{key_size} + payload_size;
        if (!fill(whole)) {
            failed_ = true;
            return false;
        }
        // key_ and payload_ point into buffer_ and stay valid only until the next call to next(),
        // whose fill may move or resize the buffer.
        key_ = std::string_view(buffer_.data() + used_ + kRunRecordHead, key_size);
        payload_ = std::string_view(buffer_.data() + used_ + kRunRecordHead + key_size, payload_size);
        used_ += whole;
        return true;
    }

private:
    // Makes `bytes` bytes from used_ on present in the buffer; false when
    // the run ends first (an error unless it ends exactly at a record).
    bool fill(size_t bytes) {
        if (filled_ - used_ >= bytes) return true;
        // Unread bytes slide to the front before more is read, so a record always sits
        // contiguously in the buffer; the buffer grows to at least kSortRunBufferBytes, or to a
        // whole record when that is larger.
        std::memmove(buffer_.data(), buffer_.data() + used_, filled_ - used_);
        filled_ -= used_;
        used_ = 0;
        size_t want = std::max(bytes, kSortRunBufferBytes);
        if (buffer_.size() < want) buffer_.resize(want);
        // read_at may return fewer bytes than asked, so reading repeats until enough bytes are
        // present. No value means an I/O error; zero bytes means end of file, which counts as
        // failure only while part of a record is buffered.
        while (filled_ < bytes) {
            std::optional<size_t> n = file_.read_at(offset_, std::span<char>(buffer_.data() + filled_,
                                                                             buffer_.size() - filled_));
            if (!n) {
                failed_ = true;
                return false;
            }
            if (*n == 0) {
                if (filled_ != 0) failed_ = true;
                return false;
            }
            filled_ += *n;
            offset_ += *n;
        }
        return true;
    }

    platform::File file_;
    std::string buffer_;
    size_t used_ = 0;
    size_t filled_ = 0;
    uint64_t offset_ = 0;
    std::string_view key_;
    std::string_view payload_;
    bool failed_ = false;
};

RowSorter::RowSorter(Options options) : options_(std::move(options)) {
    // The serial comes from a process-wide atomic counter, so sorters running at the same time
    // name their spill files apart.
    serial_ = ++spill_serial;
    if (options_.window > 0) {
        // Slots start at the window size capped at 1024 and grow in add as rows arrive, so a large
        // window costs memory only for rows actually kept.
        slots_.resize(static_cast<size_t>(std::min<int64_t>(options_.window, 1024)));
        slot_key_sizes_.resize(slots_.size());
        heap_.reserve(slots_.size());
    }
}

// Runs even when finish was never called or failed, so no spill file outlives the sorter.
RowSorter::~RowSorter() { remove_spills(); }

std::string RowSorter::strategy() const {
    // A window of 0 also reports stream-sort, although wants then refuses every row.
    if (options_.window >= 0) return "stream-sort(limit=" + std::to_string(options_.window) + ")";
    return spilled_ > 0 ? "external-sort" : "full-memory-qsort";
}

bool RowSorter::item_less(const Item& a, const Item& b) const {
    // Most pairs are settled by the integer prefix without touching the arena; only equal prefixes
    // fall back to the full key comparison.
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return compare_keys(std::string_view(arena_.data() + a.at, a.key_size),
                        std::string_view(arena_.data() + b.at, b.key_size)) < 0;
}

bool RowSorter::wants(std::string_view key) const {
    if (options_.window < 0) return true;
    if (options_.window == 0) return false;
    // A full heap admits a key only if it is strictly below the worst kept key. With window 3
    // holding keys ranked 1, 4 and 7, a key ranked 5 is admitted and 8 is refused.
    if (heap_.size() < static_cast<size_t>(options_.window)) return true;
    uint32_t worst = heap_.front();
    return compare_keys(key, std::string_view(slots_[worst]).substr(0, slot_key_sizes_[worst])) < 0;
}

Status RowSorter::add(std::string_view key, std::string_view payload) {
    if (options_.window >= 0) {
        if (!wants(key)) return Status::success();
        // This comparator makes heap_ a max-heap by key, so heap_.front() is the worst kept row:
        // the one wants compares against and the one evicted first.
        auto worse_on_top = [this](uint32_t a, uint32_t b) {
            return compare_keys(std::string_view(slots_[a]).substr(0, slot_key_sizes_[a]),
                                std::string_view(slots_[b]).substr(0, slot_key_sizes_[b])) < 0;
        };
        uint32_t slot = 0;
        if (heap_.size() < static_cast<size_t>(options_.window)) {
            slot = static_cast<uint32_t>(heap_.size());
            if (slot >= slots_.size()) {
                // Growth doubles plus one but never goes past the window; slots are handed out in
                // order 0, 1, 2 while the heap fills.
                slots_.resize(std::min<size_t>(static_cast<size_t>(options_.window), slots_.size() * 2 + 1));
                slot_key_sizes_.resize(slots_.size());
            }
        } else {
            // pop_heap moves the worst slot to the back, and its buffer is reused for the new row
            // instead of being freed.
            std::pop_heap(heap_.begin(), heap_.end(), worse_on_top);
            slot = heap_.back();
            heap_.pop_back();
        }
        // A slot holds the key and then the payload back to back; slot_key_sizes_ records where
        // the payload begins.
        std::string& held = slots_[slot];
        held.assign(key);
        held.append(payload);
        slot_key_sizes_[slot] = static_cast<uint32_t>(key.size());
        heap_.push_back(slot);
        std::push_heap(heap_.begin(), heap_.end(), worse_on_top);
        return Status::success();
    }
    // In unbounded mode an Item records where key and payload lie in arena_, so sorting moves only
    // these small records and not the bytes.
    Item item;
    item.prefix = prefix_of(key);
    item.at = arena_.size();
    item.key_size = static_cast<uint32_t>(key.size());
    item.payload_size = static_cast<uint32_t>(payload.size());
    arena_.append(key);
    arena_.append(payload);
    items_.push_back(item);
    // Item records count toward the budget along with arena bytes. Passing it sorts and writes
    // everything held as one run; with memory_bytes 0 every row becomes its own run.
    if (arena_.size() + items_.size() * sizeof(Item) > options_.memory_bytes) return spill();
    return Status::success();
}

// The index counts every file this sorter has created, merge outputs included, so names never
// repeat within one sorter. The path is listed before the file exists, so the destructor also
// removes partly written files.
std::string RowSorter::next_spill_path() {
    std::string path = options_.spill_base + ".srt" + std::to_string(serial_) + "." +
                       std::to_string(spill_paths_.size());
    spill_paths_.push_back(path);
    return path;
}

void RowSorter::remove_spills() {
    // The result of each removal is not checked; paths already removed during merging are still
    // listed and are removed again.
    for (const std::string& path : spill_paths_) platform::remove_file(path);
    spill_paths_.clear();
}

// Records collect in a buffer and go out in writes of at least kRunWriteBytes, with the remainder
// written at the end. A failing run file is left for remove_spills.
Status RowSorter::write_run(const std::string& path, const std::function<bool(std::string&)>& next_record) {
    platform::File file = platform::File::open(path, platform::FileMode::CreateTruncate);
    if (!file.is_open()) return Status::failure("cannot create " + path);
    std::string buffer;
    uint64_t offset = 0;
    while (next_record(buffer)) {
        if (buffer.size() < kRunWriteBytes) continue;
        if (!file.write_at(offset, buffer)) return Status::failure("cannot write " + path);
        offset += buffer.size();
        buffer.clear();
    }
    if (!buffer.empty() && !file.write_at(offset, buffer)) return Status::failure("cannot write " + path);
    if (!file.close()) return Status::failure("cannot close " + path);
    return Status::success();
}

Status RowSorter::spill() {
    // Each run is sorted before it is written, which the merge relies on.
    std::sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) { return item_less(a, b); });
    std::string path = next_spill_path();
    // spilled_ is counted before writing, so a failed write still shows in spill_count and
    // strategy.
    ++spilled_;
    size_t next = 0;
    Status written = write_run(path, [&](std::string& out) {
        if (next == items_.size()) return false;
        const Item& item = items_[next++];
        char head[kRunRecordHead];
        store_u32(head, item.key_size);
        store_u32(head + 4, item.payload_size);
        out.append(head, kRunRecordHead);
        // Key and payload are contiguous in the arena, so one append copies the whole record body.
        out.append(arena_, item.at, size_t{item.key_size} + item.payload_size);
        return true;
    });
    if (!written.ok()) return written;
    // Only a fully written run joins runs_. Clearing arena and items lets the next batch start its
    // offsets at zero.
    runs_.push_back(path);
    arena_.clear();
    items_.clear();
    return Status::success();
}

// K-way merge: every reader holds its current record, and the heap orders reader indices by that
// record's key, so each pop yields the smallest remaining key.
Status RowSorter::merge(std::vector<std::string> runs,
                        const std::function<bool(std::string_view, std::string_view)>& emit) {
    std::vector<std::unique_ptr<RunReader>> readers;
    for (const std::string& path : runs) {
        readers.push_back(std::make_unique<RunReader>(path));
        if (!readers.back()->open()) return Status::failure("cannot open sort run " + path);
    }
    // Min-heap of readers by their current key.
    auto later = [&](size_t a, size_t b) { return compare_keys(readers[a]->key(), readers[b]->key()) > 0; };
    std::vector<size_t> heap;
    for (size_t i = 0; i < readers.size(); ++i) {
        if (readers[i]->next()) heap.push_back(i);
        else if (readers[i]->failed()) return Status::failure("cannot read sort run " + runs[i]);
    }
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        size_t top = heap.back();
        // The views are emitted before next() advances this reader, because advancing may
        // overwrite the buffer they point into. A visitor answering false ends the merge with
        // success.
        if (!emit(readers[top]->key(), readers[top]->payload())) return Status::success();
        if (readers[top]->next()) {
            // The reader now holds a new key, so its index, still at the back, is pushed back into
            // the heap.
            std::push_heap(heap.begin(), heap.end(), later);
        } else {
            if (readers[top]->failed()) return Status::failure("cannot read sort run " + runs[top]);
            heap.pop_back();
        }
    }
    return Status::success();
}

Status RowSorter::finish(const std::function<bool(std::string_view payload)>& visit) {
    if (options_.window >= 0) {
        // The heap's rows, best first.
        std::vector<uint32_t> order(heap_.begin(), heap_.end());
        std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
            return compare_keys(std::string_view(slots_[a]).substr(0, slot_key_sizes_[a]),
                                std::string_view(slots_[b]).substr(0, slot_key_sizes_[b])) < 0;
        });
        for (uint32_t slot : order)
            if (!visit(std::string_view(slots_[slot]).substr(slot_key_sizes_[slot]))) break;
        return Status::success();
    }
    // No run was written, so all rows fit in memory and are sorted once, in place.
    if (runs_.empty()) {
        std::sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) { return item_less(a, b); });
        for (const Item& item : items_)
            if (!visit(std::string_view(arena_.data() + item.at + item.key_size, item.payload_size))) break;
        return Status::success();
    }
    // The rows still in memory become one last run, so the merge sees every row on disk.
    if (!items_.empty())
        if (Status s = spill(); !s.ok()) return s;
    // Merge in passes until one pass can take every run.
    std::vector<std::string> runs = runs_;
    // Each pass merges groups of kSortMergeFanIn runs into one new run. If the fan-in were 16, 40
    // runs would become 3 after one pass (groups of 16, 16 and 8), and the final merge would take
    // all 3.
    while (runs.size() > kSortMergeFanIn) {
        std::vector<std::string> merged;
        for (size_t at = 0; at < runs.size(); at += kSortMergeFanIn) {
            std::vector<std::string> group(runs.begin() + static_cast<std::ptrdiff_t>(at),
                                           runs.begin() + static_cast<std::ptrdiff_t>(
                                                              std::min(runs.size(), at + kSortMergeFanIn)));
            // A lone leftover run is carried into the next pass unchanged rather than copied.
            if (group.size() == 1) {
                merged.push_back(group[0]);
                continue;
            }
            std::string path = next_spill_path();
            platform::File file = platform::File::open(path, platform::FileMode::CreateTruncate);
            if (!file.is_open()) return Status::failure("cannot create " + path);
            std::string buffer;
            uint64_t offset = 0;
            bool write_failed = false;
            // Merged records are framed with the same 8-byte head, so the output is itself a valid
            // run for the next pass.
            Status s = merge(group, [&](std::string_view key, std::string_view payload) {
                char head[kRunRecordHead];
                store_u32(head, static_cast<uint32_t>(key.size()));
                store_u32(head + 4, static_cast<uint32_t>(payload.size()));
                buffer.append(head, kRunRecordHead);
                buffer.append(key);
                buffer.append(payload);
                if (buffer.size() >= kRunWriteBytes) {
                    if (!file.write_at(offset, buffer)) {
                        write_failed = true;
                        return false;
                    }
                    offset += buffer.size();
                    buffer.clear();
                }
                return true;
            });
            if (!s.ok()) return s;
            // A failed write makes the emitter answer false, which merge reports as success, so
            // write_failed is checked here.
            if (write_failed || (!buffer.empty() && !file.write_at(offset, buffer)) || !file.close())
                return Status::failure("cannot write " + path);
            // Inputs are removed once the merged run is closed; their paths stay listed for
            // remove_spills.
            for (const std::string& done : group) platform::remove_file(done);
            merged.push_back(path);
        }
        runs = std::move(merged);
    }
    // The final merge hands payloads straight to the visitor and stops when the visitor answers
    // false.
    return merge(runs, [&](std::string_view, std::string_view payload) { return visit(payload); });
}

}  // namespace vok::sql
