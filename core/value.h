// The dynamically typed value of Vok and the rules every part of the
// runtime shares: kinds and their names, construction, reference counts
// with deferred release, containers, truth, equality, ordering and the two
// text forms.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "core/limits.h"

namespace vok {

struct RunState;
struct Value;
struct Scope;
struct Node;
struct Instruction;
struct Name;

enum class Kind : uint32_t {
    Null = 0,
    Bool = 1,
    Int = 2,
    Float = 3,
    String = 4,
    List = 5,
    Dict = 6,
    Function = 7,
    Builtin = 8,
};

struct DictEntry {
    char* key;  // private NUL-terminated copy
    Value* value;
    uint64_t head;  // key_head of the key
};

// The first eight bytes of a key text as one number, the bytes from its NUL
// on taken as 0. Two keys with equal heads are equal when the head ends
// within the eight bytes (its last byte is 0); otherwise their texts from
// the ninth byte on decide.
inline uint64_t key_head(const char* key) {
    uint64_t h = 0;
    for (int i = 0; i < 8 && key[i]; ++i) h |= static_cast<uint64_t>(static_cast<unsigned char>(key[i])) << (8 * i);
    return h;
}

// A script function: the compiled code or, for the tree walker, the body.
struct FunctionObject {
    const char* name;  // null for an anonymous function
    int32_t param_count;
    const char* const* params;
    Node* body;
    Scope* captured;
    const Instruction* code;
    int32_t code_length;
    const Name* param_names;  // params prepared for lookups
    bool params_distinct;     // no parameter name repeats
    bool self_after_params;   // params_distinct, and none is named 本
};

// One value cell. `refs` is -1 for cells that are never counted (shared
// cells, prepared constants) and for cells that have been freed.
struct Value {
    Kind kind;
    int32_t refs;
    union {
        int64_t i;
        double f;
        char* s;
        Value** items;
        DictEntry* entries;
        FunctionObject* fn;
        RunState* owner;
    } as;
    // String length in bytes, list length, dict entry count; for a builtin
    // value the index of its builtin-table entry.
    int32_t count;
    // String: size of its own buffer (0 for an arena string);
    // list and dict: allocated slots.
    int32_t capacity;
};

// The arguments of a builtin. The array belongs to the caller and is valid
// only during the call.
using BuiltinArgs = std::span<Value* const>;

// A native function called by scripts.
using BuiltinFn = Value* (*)(RunState& rs, BuiltinArgs args);

// --- Construction -----------------------------------------------------------

Value* null_value();
Value* bool_value(bool b);
// The shared cells of the integers kSharedIntMin .. kSharedIntMax.
inline constexpr size_t kSharedIntCount = kSharedIntMax - kSharedIntMin + 1;
struct SharedIntCells {
    Value cells[kSharedIntCount];
};
extern SharedIntCells g_shared_ints;
Value* new_counted_int(RunState& rs, int64_t i);
inline Value* new_int(RunState& rs, int64_t i) {
    if (i >= kSharedIntMin && i <= kSharedIntMax) return &g_shared_ints.cells[i - kSharedIntMin];
    return new_counted_int(rs, i);
}
Value* new_float(RunState& rs, double d);
// Strings made at run time are heap strings: counted, and recycled when
// no longer held.
Value* new_string(RunState& rs, const char* bytes, size_t length);
Value* new_string(RunState& rs, std::string_view text);
Value* new_string(RunState& rs, const char* c_text);  // null counts as ""
Value* new_string_buffer(RunState& rs, size_t capacity);
// Gives a heap string a buffer of at least `capacity` bytes, keeping its
// text: at least half as large again as the old one, so that repeated
// appends stay linear.
void reserve_string(RunState& rs, Value* s, size_t capacity);
// An uncounted string living as long as the run state (literals, names).
Value* new_arena_string(RunState& rs, const char* bytes, size_t length);
Value* new_list(RunState& rs);
Value* new_dict(RunState& rs);
Value* new_function(RunState& rs, FunctionObject* fn);

bool is_shared(const Value* v);

// --- Lifetime ---------------------------------------------------------------

// Whether a value's count is kept: integers and floats outside the shared
// cells, lists, dicts and heap strings.
inline bool is_counted(const Value* v) {
    switch (v->kind) {
    case Kind::Int:
    case Kind::Float:
    case Kind::List:
    case Kind::Dict: return true;
    case Kind::String: return v->capacity > 0;
    default: return false;
    }
}

inline void retain_value(Value* v) {
    if (v->refs >= 0 && is_counted(v)) v->refs += 1;
}

// Lists a value whose count drops to 0 for the next sweep.
void release_to_pending(RunState& rs, Value* v);

inline void release_value(RunState& rs, Value* v) {
    if (v->refs > 0 && is_counted(v) && --v->refs == 0) release_to_pending(rs, v);
}
// Makes a holder's slot (list element, dict value, scope binding) hold v
// instead of its old value, moving the count across.
inline void replace_held(RunState& rs, Value*& slot, Value* v) {
    if (slot == v) return;
    release_value(rs, slot);
    slot = v;
    retain_value(v);
}

// Frees values whose count dropped to 0, except `keep` and the values the
// run state's handle slot 0 protects (root spans and a root set); those
// stay pending for the next sweep.
void sweep_pending(RunState& rs, Value* keep);

// --- Containers -------------------------------------------------------------

void list_append(RunState& rs, Value* list, Value* v);
Value* list_get(RunState& rs, Value* list, int64_t i);
Value* dict_get(const Value* dict, const char* key);  // null when absent
void dict_set(RunState& rs, Value* dict, const char* key, Value* v);
// Whether two key texts are equal up to their NUL. Keys are short; an
// inline comparison beats a library call here.
inline bool same_key(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}
// Whether the entry's key is the key text whose key_head is `head`.
inline bool entry_has_key(const DictEntry& e, const char* key, uint64_t head) {
    return e.head == head && ((head >> 56) == 0 || same_key(e.key + 8, key + 8));
}
int32_t dict_find_slow(const Value* dict, const char* key, uint64_t head, int32_t& hint);
// Position of the key (whose key_head is `head`) in the dict or -1, looking
// first at entry `hint` and setting it to where the key was found: code
// that reads or writes one key of one dict over and over then compares a
// single key.
inline int32_t dict_find(const Value* dict, const char* key, uint64_t head, int32_t& hint) {
    int32_t h = hint;
    if (static_cast<uint32_t>(h) < static_cast<uint32_t>(dict->count) && entry_has_key(dict->as.entries[h], key, head))
        return h;
    return dict_find_slow(dict, key, head, hint);
}
inline Value* dict_get_hinted(const Value* dict, const char* key, uint64_t head, int32_t& hint) {
    int32_t at = dict_find(dict, key, head, hint);
    return at >= 0 ? dict->as.entries[at].value : nullptr;
}
void dict_set_hinted(RunState& rs, Value* dict, const char* key, uint64_t head, Value* v, int32_t& hint);
// Appends an entry whose key the caller knows is not in the dict yet,
// without searching for it.
void dict_append_new(RunState& rs, Value* dict, const char* key, Value* v);

// One key and its value for BulkValueMaker::make_dict.
struct DictMember {
    std::string_view key;
    Value* value;
};

// Makes the values of a structure that is built from the bottom up, every
// element before the container that holds it, for builtins that build
// large structures (a document parser). It carves cells and short string
// buffers that the free lists cannot supply from arena reservations made
// ahead of need, and its values skip the pending-release list, because a container
// holds them from birth: containers are made whole, with buffers of exactly
// the needed size. Whatever ends up held by no container (the finished
// root, the pieces left after an error) the caller hands to
// release_to_pending, so that the next sweep sees it.
class BulkValueMaker {
public:
    explicit BulkValueMaker(RunState& rs) : rs_(rs) {}
    ~BulkValueMaker();
    BulkValueMaker(const BulkValueMaker&) = delete;
    BulkValueMaker& operator=(const BulkValueMaker&) = delete;

    Value* make_int(int64_t i) {
        if (i >= kSharedIntMin && i <= kSharedIntMax) return &g_shared_ints.cells[i - kSharedIntMin];
        Value* v = take_cell(Kind::Int);
        v->as.i = i;
        return v;
    }
    Value* make_float(double d) {
        Value* v = take_cell(Kind::Float);
        v->as.f = d;
        return v;
    }
    Value* make_string(std::string_view text);
    // A list of `items` in order.
    Value* make_list(std::span<Value* const> items);
    // A dict of `members` in order. No two keys may be equal, and no key
    // may hold a zero byte.
    Value* make_dict(std::span<const DictMember> members);

private:
    Value* take_cell(Kind kind);
    char* take(size_t size);

    RunState& rs_;
    char* next_ = nullptr;  // the unused part of the current reservation
    char* end_ = nullptr;
    size_t reserve_ = 0;    // size of the current reservation
};

// Appends new heap strings to one list, each exactly as
// list_append(rs, list, new_string(rs, bytes, length)) would, for builtins
// that make long lists of strings (held by the list from birth, see
// BulkValueMaker).
class ListStringAppender {
public:
    ListStringAppender(RunState& rs, Value* list) : rs_(rs), list_(list), maker_(rs) {}

    void append(std::string_view text) { list_append(rs_, list_, maker_.make_string(text)); }

private:
    RunState& rs_;
    Value* list_;
    BulkValueMaker maker_;
};

// --- Value rules ------------------------------------------------------------

inline bool is_number(const Value* v) { return v->kind == Kind::Int || v->kind == Kind::Float; }
// A number as a double (integers converted).
inline double number_as_double(const Value* v) {
    return v->kind == Kind::Int ? static_cast<double>(v->as.i) : v->as.f;
}
// The bytes of a string value.
inline std::string_view text_view(const Value* v) { return {v->as.s, static_cast<size_t>(v->count)}; }

const char* kind_name(const Value* v);
const char* kind_name(Kind kind);
inline bool is_truthy(const Value* v) {
    switch (v->kind) {
    case Kind::Null: return false;
    case Kind::Bool:
    case Kind::Int: return v->as.i != 0;
    case Kind::Float: return !(v->as.f == 0.0);  // NaN is true
    case Kind::String:
    case Kind::List:
    case Kind::Dict: return v->count != 0;
    default: return true;
    }
}
bool values_equal(const Value* a, const Value* b);
// -1, 0 or 1; raises "无法比较 %s 与 %s" (at line/column when given).
int compare_values(RunState& rs, const Value* a, const Value* b, int line = 0, int column = 0);

// Display form (打印): top-level strings bare, nested strings quoted.
void print_value(RunState& rs, std::FILE* stream, const Value* v);
// Appends the display form to `out`.
void append_display(RunState& rs, std::string& out, const Value* v);
// Text form (转字, string concatenation) into a bounded buffer of `size`
// bytes, cut to size - 1; returns the length written.
size_t value_to_text(RunState& rs, const Value* v, char* buffer, size_t size);
// "%.15g", and with `point` a ".0" when the text looks like an integer.
std::string format_float(double d, bool point);

}  // namespace vok
