// The two text forms of values: the display form of 打印 (nested strings
// quoted) and the bounded text form of 转字, 抛 and concatenation.
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/run_state.h"
#include "core/value.h"

namespace vok {

std::string format_float(double d, bool point) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", d);
    std::string s(buf);
    if (point && s.find_first_of(".eEni") == std::string::npos) s += ".0";
    return s;
}

namespace {

// Containers being shown, to print a container that holds itself as
// "[...]" instead of recursing forever.
struct DisplayWalk {
    std::vector<const Value*> open;
};

void append_form(std::string& out, const Value* v, bool nested, DisplayWalk& walk, const RunState& rs) {
    switch (v->kind) {
    case Kind::Null: out += "空"; return;
    case Kind::Bool: out += v->as.i ? "真" : "假"; return;
    case Kind::Int: out += std::to_string(v->as.i); return;
    case Kind::Float: out += format_float(v->as.f, true); return;
    case Kind::String:
        if (nested) {
            out += '"';
            out.append(v->as.s, ::strnlen(v->as.s, static_cast<size_t>(v->count)));
            out += '"';
        } else {
            out.append(v->as.s, static_cast<size_t>(v->count));
        }
        return;
    case Kind::Function:
        out += "<函数 ";
        if (v->as.fn && v->as.fn->name) out += v->as.fn->name;
        out += '>';
        return;
    case Kind::Builtin: {
        out += "<内置函数 ";
        const RunState* owner = v->as.owner;
        if (owner && v->count >= 0 && v->count < owner->builtin_count) out += owner->builtins[v->count].name;
        out += '>';
        return;
    }
    case Kind::List:
    case Kind::Dict:
        break;
    default:
        out += "未知";
        return;
    }
    bool is_list = v->kind == Kind::List;
    for (const Value* o : walk.open) {
        if (o == v) {
            out += is_list ? "[...]" : "{...}";
            return;
        }
    }
    if (walk.open.size() >= static_cast<size_t>(kMaxDisplayDepth)) {
        out += is_list ? "[...]" : "{...}";
        return;
    }
    walk.open.push_back(v);
    out += is_list ? '[' : '{';
    for (int32_t i = 0; i < v->count; ++i) {
        if (i) out += ", ";
        if (is_list) {
            append_form(out, v->as.items[i], true, walk, rs);
        } else {
            out += '"';
            out += v->as.entries[i].key;
            out += "\": ";
            append_form(out, v->as.entries[i].value, true, walk, rs);
        }
    }
    out += is_list ? ']' : '}';
    walk.open.pop_back();
}

}  // namespace

void append_display(RunState& rs, std::string& out, const Value* v) {
    DisplayWalk walk;
    append_form(out, v, false, walk, rs);
}

void print_value(RunState& rs, std::FILE* stream, const Value* v) {
    if (v->kind == Kind::String) {
        std::fwrite(v->as.s, 1, static_cast<size_t>(v->count), stream);
        return;
    }
    std::string text;
    append_display(rs, text, v);
    std::fwrite(text.data(), 1, text.size(), stream);
}

size_t value_to_text(RunState& rs, const Value* v, char* buffer, size_t size) {
    if (size == 0) return 0;
    if (v->kind == Kind::String) {
        size_t n = static_cast<size_t>(v->count) < size - 1 ? static_cast<size_t>(v->count) : size - 1;
        std::memcpy(buffer, v->as.s, n);
        buffer[n] = 0;
        return n;
    }
    std::string text;
    switch (v->kind) {
    case Kind::Float: text = format_float(v->as.f, false); break;
    default: append_display(rs, text, v); break;
    }
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
    return n;
}

}  // namespace vok
