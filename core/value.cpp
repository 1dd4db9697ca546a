#include "core/value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "core/run_state.h"

namespace vok {

namespace {

// The shared immortal cells: 空, 真, 假 and the integers -1 .. 65535. They
// are constant-initialised, so they are complete before any code runs
// (including other files' static initialisers and any thread) and never
// change afterwards.
constexpr SharedIntCells make_shared_ints() {
    SharedIntCells t{};
    for (size_t k = 0; k < kSharedIntCount; ++k)
        t.cells[k] = Value{Kind::Int, -1, {static_cast<int64_t>(k) + kSharedIntMin}, 0, 0};
    return t;
}

constinit Value g_null{Kind::Null, -1, {0}, 0, 0};
constinit Value g_true{Kind::Bool, -1, {1}, 0, 0};
constinit Value g_false{Kind::Bool, -1, {0}, 0, 0};

// What a released heap string points at: no bytes of its own, but still
// a NUL-terminated empty text for code that reads it.
char g_empty_text[1] = {0};

// The pending-release and free lists grow on the C++ heap; running out
// of memory there ends the process like every other allocation failure.
// A free list that gets long jumps straight to its bound instead of
// doubling on: its untouched tail costs no memory, and releasing a big
// container then fills it without copying it over and over.
template <class T>
[[gnu::noinline]] void push_slow(std::vector<T>& list, T v, bool bounded) {
    try {
        if (bounded && list.size() >= kFreeListJump) list.reserve(kMaxFreeCells);
        list.push_back(v);
    } catch (const std::bad_alloc&) {
        fatal_out_of_memory();
    }
}

template <class T>
[[gnu::always_inline]] inline void push_fast(std::vector<T>& list, T v, bool bounded) {
    if (list.size() < list.capacity()) [[likely]] list.push_back(v);
    else push_slow(list, v, bounded);
}

[[gnu::always_inline]] inline void push_cell(std::vector<Value*>& list, Value* v) { push_fast(list, v, false); }

// Free lists take at most kMaxFreeCells entries; what does not fit stays
// in the arena until the run state ends.
template <class T>
void push_free(std::vector<T>& list, T v) {
    if (list.size() < kMaxFreeCells) push_fast(list, v, true);
}

// A counted cell of the given kind, recycled when possible. It starts on
// the pending-release list: a temporary that is never stored anywhere is
// then recycled by the next sweep, unless it is still on the value stack.
[[gnu::always_inline]] inline Value* new_cell(RunState& rs, Kind kind) {
    Value* v;
    if (!rs.free_cells.empty()) {
        v = rs.free_cells.back();
        rs.free_cells.pop_back();
        *v = Value{};
    } else {
        v = rs.arena.make<Value>();
    }
    v->kind = kind;
    push_cell(rs.pending, v);
    return v;
}

// The count a held value carries during a sweep once it is queued for the
// next one, so that a value listed twice is queued once.
constexpr int32_t kQueued = -3;

void free_value(RunState& rs, Value* p) {
    switch (p->kind) {
    case Kind::List:
        for (int32_t i = 0; i < p->count; ++i) release_value(rs, p->as.items[i]);
        rs.heap.free(p->as.items);
        p->as.items = nullptr;
        p->count = p->capacity = 0;
        break;
    case Kind::Dict:
        for (int32_t i = 0; i < p->count; ++i) {
            release_value(rs, p->as.entries[i].value);
            rs.heap.free(p->as.entries[i].key);
        }
        rs.heap.free(p->as.entries);
        p->as.entries = nullptr;
        p->count = p->capacity = 0;
        break;
    case Kind::String:
        if (static_cast<size_t>(p->capacity) > kSmallStringBuffer) rs.heap.free(p->as.s);
        else push_free(rs.free_small_buffers, p->as.s);
        p->as.s = g_empty_text;
        p->count = p->capacity = 0;
        break;
    default:
        break;
    }
    push_free(rs.free_cells, p);
    p->refs = -1;
}

// --- The hash index of a large dict ---
//
// From kDictIndexThreshold entry slots on, the block holding a dict's
// entries continues with an open-addressing table of twice as many slots
// (a power of two), each holding an entry's position + 1 or 0 for empty.
// Entries are never removed, so the table only grows with the block.

bool dict_indexed(int32_t capacity) { return capacity >= kDictIndexThreshold; }

uint32_t dict_index_slots(int32_t capacity) { return std::bit_ceil(static_cast<uint32_t>(capacity) * 2); }

size_t dict_block_bytes(int32_t capacity) {
    size_t bytes = sizeof(DictEntry) * static_cast<size_t>(capacity);
    if (dict_indexed(capacity)) bytes += sizeof(uint32_t) * dict_index_slots(capacity);
    return bytes;
}

struct DictIndex {
    uint32_t* slots;
    uint32_t mask;
};

DictIndex dict_index(const Value* dict) {
    return DictIndex{reinterpret_cast<uint32_t*>(dict->as.entries + dict->capacity),
                     dict_index_slots(dict->capacity) - 1};
}

// The key's hash: its first eight bytes (the head) mixed, then the bytes
// after them.
uint32_t key_hash(const char* key, uint64_t head) {
    uint64_t h = head * 0x9E3779B97F4A7C15ull;
    if (head >> 56)
        for (const char* p = key + 8; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 0x100000001B3ull;
    return static_cast<uint32_t>(h >> 32) ^ static_cast<uint32_t>(h);
}

void index_entry(Value* dict, int32_t at) {
    const DictIndex index = dict_index(dict);
    const DictEntry& e = dict->as.entries[at];
    uint32_t slot = key_hash(e.key, e.head) & index.mask;
    while (index.slots[slot] != 0) slot = (slot + 1) & index.mask;
    index.slots[slot] = static_cast<uint32_t>(at) + 1;
}

void index_all_entries(Value* dict) {
    const DictIndex index = dict_index(dict);
    std::memset(index.slots, 0, sizeof(uint32_t) * (index.mask + 1));
    for (int32_t i = 0; i < dict->count; ++i) index_entry(dict, i);
}

}  // namespace

// The integer cells, reached inline through new_int.
constinit SharedIntCells g_shared_ints = make_shared_ints();

Value* null_value() { return &g_null; }
Value* bool_value(bool b) { return b ? &g_true : &g_false; }

bool is_shared(const Value* v) {
    return v == &g_null || v == &g_true || v == &g_false ||
           (v >= g_shared_ints.cells && v < g_shared_ints.cells + kSharedIntCount);
}

Value* new_counted_int(RunState& rs, int64_t i) {
    Value* v = new_cell(rs, Kind::Int);
    v->as.i = i;
    return v;
}

Value* new_float(RunState& rs, double d) {
    Value* v = new_cell(rs, Kind::Float);
    v->as.f = d;
    return v;
}

Value* new_string(RunState& rs, const char* bytes, size_t length) {
    if (length > INT32_MAX - 1) raise_script_error(rs, 0, 0, "字符串过长");
    Value* v = new_string_buffer(rs, length + 1);
    if (length) std::memcpy(v->as.s, bytes, length);
    v->as.s[length] = 0;
    v->count = static_cast<int32_t>(length);
    return v;
}

Value* new_arena_string(RunState& rs, const char* bytes, size_t length) {
    if (length > INT32_MAX - 1) raise_script_error(rs, 0, 0, "字符串过长");
    auto* v = static_cast<Value*>(rs.arena.alloc(sizeof(Value) + length + 1));
    char* text = reinterpret_cast<char*>(v + 1);
    if (length) std::memcpy(text, bytes, length);
    v->kind = Kind::String;
    v->as.s = text;
    v->count = static_cast<int32_t>(length);
    return v;
}

Value* new_string(RunState& rs, std::string_view text) { return new_string(rs, text.data(), text.size()); }

Value* new_string(RunState& rs, const char* c_text) {
    if (!c_text) c_text = "";
    return new_string(rs, c_text, std::strlen(c_text));
}

Value* new_string_buffer(RunState& rs, size_t capacity) {
    if (capacity < 1) capacity = 1;
    if (capacity > INT32_MAX) raise_script_error(rs, 0, 0, "字符串过长");
    Value* v = new_cell(rs, Kind::String);
    if (capacity <= kSmallStringBuffer) {
        capacity = kSmallStringBuffer;
        if (rs.free_small_buffers.empty()) {
            v->as.s = static_cast<char*>(rs.arena.alloc_raw(kSmallStringBuffer));
        } else {
            v->as.s = rs.free_small_buffers.back();
            rs.free_small_buffers.pop_back();
        }
    } else {
        v->as.s = static_cast<char*>(rs.heap.alloc(capacity));
    }
    v->as.s[0] = 0;
    v->capacity = static_cast<int32_t>(capacity);
    return v;
}

void reserve_string(RunState& rs, Value* s, size_t capacity) {
    auto old = static_cast<size_t>(s->capacity);
    if (capacity <= old) return;
    if (capacity > INT32_MAX) raise_script_error(rs, 0, 0, "字符串过长");
    capacity = std::min<size_t>(std::max(capacity, old + old / 2), INT32_MAX);
    if (old > kSmallStringBuffer) {
        s->as.s = static_cast<char*>(rs.heap.resize(s->as.s, capacity));
    } else {
        auto* bigger = static_cast<char*>(rs.heap.alloc(capacity));
        std::memcpy(bigger, s->as.s, static_cast<size_t>(s->count) + 1);
        push_free(rs.free_small_buffers, s->as.s);
        s->as.s = bigger;
    }
    s->capacity = static_cast<int32_t>(capacity);
}

Value* new_list(RunState& rs) { return new_cell(rs, Kind::List); }
Value* new_dict(RunState& rs) { return new_cell(rs, Kind::Dict); }

Value* new_function(RunState& rs, FunctionObject* fn) {
    Value* v = rs.arena.make<Value>();
    v->kind = Kind::Function;
    v->as.fn = fn;
    return v;
}

void release_to_pending(RunState& rs, Value* v) { push_cell(rs.pending, v); }

void sweep_pending(RunState& rs, Value* keep) {
    std::vector<Value*>& pending = rs.pending;
    // Values the running code still holds (the kept value, the spans of
    // handle slot 0, a root set) are not freed but stay pending for the next
    // sweep. Spans are searched one by one, so holders of many values (a
    // deep value stack) pass a root set that indexes them instead.
    const RootSet* root_set = rs.handles.root_set;
    std::vector<Value*>& next = rs.pending_next;
    next.clear();
    // The kept value and the values of the spans are queued first, each
    // once: a value whose count is 0 is pending (cells start out pending
    // and go back to the list when their count drops to 0), and once queued
    // its count is no longer 0, so the walk below passes it by. This costs
    // one look at each root rather than a search of the roots for each
    // pending value.
    auto queue_root = [&](Value* v) {
        if (v && v->refs == 0 && is_counted(v)) {
            v->refs = kQueued;
            push_cell(next, v);
        }
    };
    queue_root(keep);
    for (auto roots : rs.handles.roots)
        for (Value* r : roots) queue_root(r);
    // Freeing a container releases its elements, which appends to the
    // list while it is walked; a value whose count is not 0 is owned, was
    // freed already, or is already queued for the next sweep. An element
    // whose count drops to 0 that way was not queued above even if a root
    // holds it, so once a container has been freed every value is searched
    // for among the roots.
    auto in_spans = [&](const Value* v) {
        for (auto roots : rs.handles.roots)
            for (const Value* r : roots)
                if (r == v) return true;
        return false;
    };
    bool freed_container = false;
    for (size_t k = 0; k < pending.size(); ++k) {
        Value* p = pending[k];
        if (p->refs != 0) continue;
        if ((root_set && root_set->holds(p)) || (freed_container && (p == keep || in_spans(p)))) {
            p->refs = kQueued;
            push_cell(next, p);
            continue;
        }
        if (p->kind == Kind::List || p->kind == Kind::Dict) freed_container = true;
        free_value(rs, p);
    }
    for (Value* p : next) p->refs = 0;
    pending.swap(next);
    next.clear();
}

void list_append(RunState& rs, Value* list, Value* v) {
    if (list->count == list->capacity) {
        if (list->capacity >= INT32_MAX / 2) raise_script_error(rs, 0, 0, "列表过长");
        int32_t cap = list->capacity ? list->capacity * 2 : kListInitialCapacity;
        list->as.items = static_cast<Value**>(rs.heap.resize(list->as.items, sizeof(Value*) * cap));
        list->capacity = cap;
    }
    list->as.items[list->count++] = v;
    retain_value(v);
}

// Cells and short buffers are multiples of 8 bytes, so carving them from
// one reservation keeps every cell aligned.
static_assert(sizeof(Value) % alignof(Value) == 0 && kSmallStringBuffer % alignof(Value) == 0);

BulkValueMaker::~BulkValueMaker() {
    if (next_ != end_) rs_.arena.give_back(next_, end_);
}

char* BulkValueMaker::take(size_t size) {
    if (static_cast<size_t>(end_ - next_) < size) {
        if (next_ != end_) rs_.arena.give_back(next_, end_);
        reserve_ = reserve_ == 0 ? kBulkReserveFirst : std::min(reserve_ * kBulkReserveGrowth, kBulkReserveMax);
        next_ = static_cast<char*>(rs_.arena.alloc_raw(reserve_));
        end_ = next_ + reserve_;
    }
    char* p = next_;
    next_ += size;
    return p;
}

Value* BulkValueMaker::take_cell(Kind kind) {
    Value* v;
    if (!rs_.free_cells.empty()) {
        v = rs_.free_cells.back();
        rs_.free_cells.pop_back();
    } else {
        v = reinterpret_cast<Value*>(take(sizeof(Value)));
    }
    *v = Value{kind, 0, {}, 0, 0};
    return v;
}

Value* BulkValueMaker::make_string(std::string_view text) {
    size_t length = text.size();
    if (length > INT32_MAX - 1) raise_script_error(rs_, 0, 0, "字符串过长");
    char* buffer;
    size_t capacity = length + 1;
    if (capacity <= kSmallStringBuffer) {
        capacity = kSmallStringBuffer;
        if (rs_.free_small_buffers.empty()) {
            buffer = take(kSmallStringBuffer);
        } else {
            buffer = rs_.free_small_buffers.back();
            rs_.free_small_buffers.pop_back();
        }
    } else {
        buffer = static_cast<char*>(rs_.heap.alloc(capacity));
    }
    if (length) std::memcpy(buffer, text.data(), length);
    buffer[length] = 0;
    Value* v = take_cell(Kind::String);
    v->as.s = buffer;
    v->count = static_cast<int32_t>(length);
    v->capacity = static_cast<int32_t>(capacity);
    return v;
}

Value* BulkValueMaker::make_list(std::span<Value* const> items) {
    if (items.size() > INT32_MAX / 2) raise_script_error(rs_, 0, 0, "列表过长");
    auto n = static_cast<int32_t>(items.size());
    Value** array = n ? static_cast<Value**>(rs_.heap.alloc(sizeof(Value*) * items.size())) : nullptr;
    for (int32_t i = 0; i < n; ++i) {
        array[i] = items[i];
        retain_value(items[i]);
    }
    Value* list = take_cell(Kind::List);
    list->as.items = array;
    list->count = list->capacity = n;
    return list;
}

Value* BulkValueMaker::make_dict(std::span<const DictMember> members) {
    if (members.size() > INT32_MAX / 2) raise_script_error(rs_, 0, 0, "字典过大");
    auto n = static_cast<int32_t>(members.size());
    auto* entries = n ? static_cast<DictEntry*>(rs_.heap.alloc(dict_block_bytes(n))) : nullptr;
    for (int32_t i = 0; i < n; ++i) {
        const DictMember& m = members[i];
        auto* key = static_cast<char*>(rs_.heap.alloc(m.key.size() + 1));
        if (!m.key.empty()) std::memcpy(key, m.key.data(), m.key.size());
        key[m.key.size()] = 0;
        entries[i] = DictEntry{key, m.value, key_head(key)};
        retain_value(m.value);
    }
    Value* dict = take_cell(Kind::Dict);
    dict->as.entries = entries;
    dict->count = dict->capacity = n;
    if (dict_indexed(n)) index_all_entries(dict);
    return dict;
}

Value* list_get(RunState& rs, Value* list, int64_t i) {
    if (i < 0 || i >= list->count)
        raise_script_error(rs, 0, 0, "列表下标越界：%lld（长度 %d）", static_cast<long long>(i), list->count);
    return list->as.items[i];
}

int32_t dict_find_slow(const Value* dict, const char* key, uint64_t head, int32_t& hint) {
    int32_t at = -1;
    if (dict_indexed(dict->capacity)) {
        const DictIndex index = dict_index(dict);
        for (uint32_t slot = key_hash(key, head) & index.mask;; slot = (slot + 1) & index.mask) {
            uint32_t held = index.slots[slot];
            if (held == 0) break;
            if (entry_has_key(dict->as.entries[held - 1], key, head)) {
                at = static_cast<int32_t>(held - 1);
                break;
            }
        }
    } else {
        for (int32_t i = 0; i < dict->count; ++i) {
            if (entry_has_key(dict->as.entries[i], key, head)) {
                at = i;
                break;
            }
        }
    }
    if (at >= 0) hint = at;
    return at;
}

Value* dict_get(const Value* dict, const char* key) {
    int32_t hint = -1;
    return dict_get_hinted(dict, key, key_head(key), hint);
}

void dict_set_hinted(RunState& rs, Value* dict, const char* key, uint64_t head, Value* v, int32_t& hint) {
    int32_t at = dict_find(dict, key, head, hint);
    if (at >= 0) replace_held(rs, dict->as.entries[at].value, v);
    else dict_append_new(rs, dict, key, v);
}

void dict_set(RunState& rs, Value* dict, const char* key, Value* v) {
    int32_t hint = -1;
    dict_set_hinted(rs, dict, key, key_head(key), v, hint);
}

void dict_append_new(RunState& rs, Value* dict, const char* key, Value* v) {
    if (dict->count == dict->capacity) {
        if (dict->capacity >= INT32_MAX / 4) raise_script_error(rs, 0, 0, "字典过大");
        int32_t cap = dict->capacity ? dict->capacity * 2 : kDictInitialCapacity;
        if (dict_indexed(cap)) {
            // A fresh block: the index behind the entries moves with the
            // capacity, so it is built anew rather than copied.
            auto* entries = static_cast<DictEntry*>(rs.heap.alloc(dict_block_bytes(cap)));
            if (dict->count) std::memcpy(entries, dict->as.entries, sizeof(DictEntry) * dict->count);
            rs.heap.free(dict->as.entries);
            dict->as.entries = entries;
            dict->capacity = cap;
            index_all_entries(dict);
        } else {
            dict->as.entries = static_cast<DictEntry*>(rs.heap.resize(dict->as.entries, dict_block_bytes(cap)));
            dict->capacity = cap;
        }
    }
    size_t n = std::strlen(key);
    auto* copy = static_cast<char*>(rs.heap.alloc(n + 1));
    std::memcpy(copy, key, n + 1);
    int32_t at = dict->count++;
    dict->as.entries[at] = DictEntry{copy, v, key_head(copy)};
    if (dict_indexed(dict->capacity)) index_entry(dict, at);
    retain_value(v);
}

const char* kind_name(Kind kind) {
    switch (kind) {
    case Kind::Null: return "空";
    case Kind::Bool: return "布尔";
    case Kind::Int: return "整数";
    case Kind::Float: return "小数";
    case Kind::String: return "字符串";
    case Kind::List: return "列表";
    case Kind::Dict: return "字典";
    case Kind::Function: return "函数";
    case Kind::Builtin: return "内置函数";
    }
    return "未知";
}

const char* kind_name(const Value* v) { return kind_name(v->kind); }



bool values_equal(const Value* a, const Value* b) {
    if (is_number(a) && is_number(b)) {
        if (a->kind == Kind::Int && b->kind == Kind::Int) return a->as.i == b->as.i;
        return number_as_double(a) == number_as_double(b);
    }
    if (a->kind != b->kind) return false;
    switch (a->kind) {
    case Kind::Null: return true;
    case Kind::Bool: return a->as.i == b->as.i;
    case Kind::String:
        return a->count == b->count && (a->count == 0 || std::memcmp(a->as.s, b->as.s, a->count) == 0);
    default: return a == b;
    }
}

int compare_values(RunState& rs, const Value* a, const Value* b, int line, int column) {
    if (a->kind == Kind::Int && b->kind == Kind::Int) return a->as.i < b->as.i ? -1 : (b->as.i < a->as.i ? 1 : 0);
    if (is_number(a) && is_number(b)) {
        double x = number_as_double(a), y = number_as_double(b);
        return x < y ? -1 : (y < x ? 1 : 0);
    }
    if (a->kind == Kind::String && b->kind == Kind::String) {
        int32_t n = a->count < b->count ? a->count : b->count;
        int c = n ? std::memcmp(a->as.s, b->as.s, n) : 0;
        if (c != 0) return c < 0 ? -1 : 1;
        return a->count < b->count ? -1 : (a->count > b->count ? 1 : 0);
    }
    raise_script_error(rs, line, column, "无法比较 %s 与 %s", kind_name(a), kind_name(b));
}

}  // namespace vok
