#include "core/value.h"

#include <cmath>
#include <cstring>

#include "core/run_state.h"

namespace vok {

namespace {

// The shared immortal cells: 空, 真, 假 and the integers -1 .. 65535. They
// are set up during static initialisation, before any run state exists or
// any thread starts, and never change afterwards.
constexpr size_t kSharedIntCount = kSharedIntMax - kSharedIntMin + 1;

Value g_null{Kind::Null, -1, {0}, 0, 0};
Value g_true{Kind::Bool, -1, {1}, 0, 0};
Value g_false{Kind::Bool, -1, {0}, 0, 0};
Value g_ints[kSharedIntCount];

const bool g_ints_ready = [] {
    for (size_t k = 0; k < kSharedIntCount; ++k) {
        g_ints[k].kind = Kind::Int;
        g_ints[k].refs = -1;
        g_ints[k].as.i = static_cast<int64_t>(k) + kSharedIntMin;
    }
    return true;
}();

char g_empty_text[1] = {0};

// A cell of the given kind, recycled when possible.
Value* new_cell(RunState& rs, Kind kind) {
    Value* v;
    if (!rs.free_cells.empty()) {
        v = rs.free_cells.back();
        rs.free_cells.pop_back();
        *v = Value{};
    } else {
        v = rs.arena.make<Value>();
    }
    v->kind = kind;
    return v;
}

bool is_counted(const Value* v) {
    switch (v->kind) {
    case Kind::Int:
    case Kind::Float:
    case Kind::List:
    case Kind::Dict:
        return true;
    case Kind::String:
        return v->capacity > 0;
    default:
        return false;
    }
}

bool is_protected_root(const RunState& rs, const Value* v) {
    for (Value* r : rs.handles.roots)
        if (r == v) return true;
    return false;
}

}  // namespace

Value* null_value() { return &g_null; }
Value* bool_value(bool b) { return b ? &g_true : &g_false; }

bool is_shared(const Value* v) {
    return v == &g_null || v == &g_true || v == &g_false || (v >= g_ints && v < g_ints + kSharedIntCount);
}

Value* new_int(RunState& rs, int64_t i) {
    (void)g_ints_ready;
    if (i >= kSharedIntMin && i <= kSharedIntMax) return &g_ints[i - kSharedIntMin];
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
    Value* v = rs.arena.make<Value>();
    v->kind = Kind::String;
    v->as.s = static_cast<char*>(rs.heap.alloc(capacity));
    v->as.s[0] = 0;
    v->capacity = static_cast<int32_t>(capacity);
    return v;
}

Value* new_list(RunState& rs) { return new_cell(rs, Kind::List); }
Value* new_dict(RunState& rs) { return new_cell(rs, Kind::Dict); }

Value* new_function(RunState& rs, FunctionObject* fn) {
    Value* v = rs.arena.make<Value>();
    v->kind = Kind::Function;
    v->as.fn = fn;
    return v;
}

void retain_value(Value* v) {
    if (v->refs >= 0 && is_counted(v)) v->refs += 1;
}

void release_value(RunState& rs, Value* v) {
    if (v->refs > 0 && is_counted(v)) {
        v->refs -= 1;
        if (v->refs == 0) rs.pending.push_back(v);
    }
}

void sweep_pending(RunState& rs, Value* keep) {
    // Releasing a container appends its elements, so the list may grow
    // while it is walked.
    for (size_t k = 0; k < rs.pending.size(); ++k) {
        Value* p = rs.pending[k];
        if (p == keep || p->refs != 0 || is_protected_root(rs, p)) continue;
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
            rs.heap.free(p->as.s);
            p->as.s = g_empty_text;
            p->count = p->capacity = 0;
            break;
        default:
            break;
        }
        if (p->kind != Kind::String && rs.free_cells.size() < kMaxFreeCells) rs.free_cells.push_back(p);
        p->refs = -1;
    }
    rs.pending.clear();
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

Value* list_get(RunState& rs, Value* list, int64_t i) {
    if (i < 0 || i >= list->count)
        raise_script_error(rs, 0, 0, "列表下标越界：%lld（长度 %d）", static_cast<long long>(i), list->count);
    return list->as.items[i];
}

Value* dict_get(const Value* dict, const char* key) {
    for (int32_t i = 0; i < dict->count; ++i)
        if (std::strcmp(dict->as.entries[i].key, key) == 0) return dict->as.entries[i].value;
    return nullptr;
}

void dict_set(RunState& rs, Value* dict, const char* key, Value* v) {
    for (int32_t i = 0; i < dict->count; ++i) {
        DictEntry& e = dict->as.entries[i];
        if (std::strcmp(e.key, key) == 0) {
            if (e.value != v) {
                release_value(rs, e.value);
                e.value = v;
                retain_value(v);
            }
            return;
        }
    }
    if (dict->count == dict->capacity) {
        if (dict->capacity >= INT32_MAX / 2) raise_script_error(rs, 0, 0, "字典过大");
        int32_t cap = dict->capacity ? dict->capacity * 2 : kDictInitialCapacity;
        dict->as.entries = static_cast<DictEntry*>(rs.heap.resize(dict->as.entries, sizeof(DictEntry) * cap));
        dict->capacity = cap;
    }
    size_t n = std::strlen(key);
    auto* copy = static_cast<char*>(rs.heap.alloc(n + 1));
    std::memcpy(copy, key, n + 1);
    dict->as.entries[dict->count++] = DictEntry{copy, v};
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

bool is_truthy(const Value* v) {
    switch (v->kind) {
    case Kind::Null: return false;
    case Kind::Bool:
    case Kind::Int: return v->as.i != 0;
    case Kind::Float: return !(v->as.f == 0.0);
    case Kind::String:
    case Kind::List:
    case Kind::Dict: return v->count != 0;
    default: return true;
    }
}

static bool is_number(const Value* v) { return v->kind == Kind::Int || v->kind == Kind::Float; }
static double as_double(const Value* v) {
    return v->kind == Kind::Int ? static_cast<double>(v->as.i) : v->as.f;
}

bool values_equal(const Value* a, const Value* b) {
    if (is_number(a) && is_number(b)) {
        if (a->kind == Kind::Int && b->kind == Kind::Int) return a->as.i == b->as.i;
        return as_double(a) == as_double(b);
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
    if (is_number(a) && is_number(b)) {
        double x = as_double(a), y = as_double(b);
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
