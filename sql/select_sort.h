// Ordering the rows of a SELECT.
//
// Every row to order becomes a key and a payload (its projected cells).
// The key is built so that plain byte comparison gives the wanted order:
// each ORDER BY column contributes an order-preserving 8-byte number or
// its text followed by a zero byte (texts hold no zero bytes), all bits
// inverted for DESC, and the row's position in t.data closes the key
// (never inverted), so that equal values keep storage order and no two
// keys are equal.
//
// A RowSorter keeps the rows in one of three ways: with a window (LIMIT's
// offset + count) a bounded heap of the best rows ("stream-sort"); without
// one everything in memory ("full-memory-qsort") until the memory budget
// is passed, then sorted runs in spill files next to the table that are
// merged at the end ("external-sort"). Spill files are removed when the
// sorter goes away, whatever happened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/row_codec.h"
#include "sql/schema.h"
#include "sql/status.h"

namespace vok::sql {

struct SortColumn {
    size_t field = 0;
    bool descending = false;
};

// Appends the key of a row: its ORDER BY columns, then the position.
// With `dates_as_keys` DATE, TIME and DATETIME columns order by their date
// keys (a single ORDER BY column does), otherwise by their text; floating
// point zero of either sign orders as one value there too.
void append_sort_key(std::string& out, const TableSchema& schema, std::span<const SortColumn> columns,
                     bool dates_as_keys, const RowImage& row, uint64_t position);

// Payloads: cells as a u32 length and the bytes, one after the other.
void append_payload_cell(std::string& out, std::string_view cell);
// The cells of a payload; false when it is damaged.
bool decode_payload(std::string_view payload, std::vector<std::string_view>& cells);

class RowSorter {
public:
    struct Options {
        int64_t window = -1;         // rows a bounded heap keeps; -1 for none
        uint64_t memory_bytes = 0;   // what the in-memory sort may hold
        std::string spill_base;      // spill files are spill_base ".srt%lu.%u"
    };

    explicit RowSorter(Options options);
    ~RowSorter();
    RowSorter(const RowSorter&) = delete;
    RowSorter& operator=(const RowSorter&) = delete;

    // Whether a row with this key would be kept (false when the heap is
    // full of better rows), so the caller can skip building its payload.
    bool wants(std::string_view key) const;
    Status add(std::string_view key, std::string_view payload);
    // Visits the payloads in key order until the visitor answers false.
    Status finish(const std::function<bool(std::string_view payload)>& visit);

    // "stream-sort(limit=N)", "full-memory-qsort" or "external-sort".
    std::string strategy() const;
    // The spill files written so far (all removed again by now unless the
    // sorter still lives).
    size_t spill_count() const { return spilled_; }

private:
    struct Item {
        uint64_t prefix = 0;  // the key's first 8 bytes, big-endian
        uint64_t at = 0;      // of the key in the arena, the payload after it
        uint32_t key_size = 0;
        uint32_t payload_size = 0;
    };
    class RunReader;

    bool item_less(const Item& a, const Item& b) const;
    Status spill();
    Status write_run(const std::string& path, const std::function<bool(std::string&)>& next_record);
    Status merge(std::vector<std::string> runs, const std::function<bool(std::string_view, std::string_view)>& emit);
    std::string next_spill_path();
    void remove_spills();

    Options options_;
    std::string arena_;
    std::vector<Item> items_;
    // The bounded heap: one reusable buffer per slot, heap_ ordering slot
    // numbers with the worst kept row on top.
    std::vector<std::string> slots_;
    std::vector<uint32_t> slot_key_sizes_;
    std::vector<uint32_t> heap_;
    std::vector<std::string> runs_;
    std::vector<std::string> spill_paths_;
    uint64_t serial_ = 0;
    size_t spilled_ = 0;
};

}  // namespace vok::sql
