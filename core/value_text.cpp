// The two text forms of values: the display form of 打印 (nested strings
// quoted) and the bounded text form of 转字, 抛 and concatenation.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/run_state.h"
#include "core/value.h"

namespace vok {

std::string format_float(double d, bool point) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", d);
    std::string s(buf);
    // Only texts that read as an integer get the ".0": exponents, inf and
    // nan already show that the value is a float.
    if (point && s.find_first_of(".eEni") == std::string::npos) s += ".0";
    return s;
}

namespace {

// 打印 hands the display form to its stream in pieces of about this size,
// so that showing a huge container never holds all of its text at once.
constexpr size_t kDisplaySpillBytes = 65536;

// Where a display form is being built.
struct DisplayOut {
    explicit DisplayOut(std::string& t, std::FILE* s = nullptr, size_t l = SIZE_MAX) : text(t), stream(s), limit(l) {}

    std::string& text;
    // When set, text is written here whenever it grows past the spill size.
    std::FILE* stream;
    // Building stops once text holds this many bytes: the bounded text form
    // then costs no more than its buffer, even for a container whose full
    // form would be enormous (a list holding the same list many times).
    size_t limit;
    // Containers being shown, outermost first.
    std::vector<const Value*> open;

    bool full() const { return text.size() >= limit; }
    void spill() {
        if (stream && text.size() >= kDisplaySpillBytes) {
            std::fwrite(text.data(), 1, text.size(), stream);
            text.clear();
        }
    }
};

void append_form(DisplayOut& out, const Value* v, bool nested) {
    std::string& text = out.text;
    switch (v->kind) {
    case Kind::Null: text += "空"; return;
    case Kind::Bool: text += v->as.i ? "真" : "假"; return;
    case Kind::Int: text += std::to_string(v->as.i); return;
    case Kind::Float: text += format_float(v->as.f, true); return;
    case Kind::String:
        if (nested) {
            // Quoted and cut at the first NUL, like the key texts of dicts.
            text += '"';
            text.append(v->as.s, ::strnlen(v->as.s, static_cast<size_t>(v->count)));
            text += '"';
        } else {
            text.append(v->as.s, static_cast<size_t>(v->count));
        }
        return;
    case Kind::Function:
        text += "<函数 ";
        if (v->as.fn && v->as.fn->name) text += v->as.fn->name;
        text += '>';
        return;
    case Kind::Builtin: {
        text += "<内置函数 ";
        const RunState* owner = v->as.owner;
        if (owner && v->count >= 0 && v->count < owner->builtin_count) text += owner->builtins[v->count].name;
        text += '>';
        return;
    }
    case Kind::List:
    case Kind::Dict:
        break;
    default:
        text += "未知";
        return;
    }
    // A container met again inside itself, or nested deeper than the display
    // depth, is shown abbreviated instead of recursing without end.
    bool is_list = v->kind == Kind::List;
    bool repeated = false;
    for (const Value* o : out.open) repeated = repeated || o == v;
    if (repeated || out.open.size() >= static_cast<size_t>(kMaxDisplayDepth)) {
        text += is_list ? "[...]" : "{...}";
        return;
    }
    out.open.push_back(v);
    text += is_list ? '[' : '{';
    for (int32_t i = 0; i < v->count && !out.full(); ++i) {
        if (i) text += ", ";
        if (is_list) {
            append_form(out, v->as.items[i], true);
        } else {
            text += '"';
            text += v->as.entries[i].key;
            text += "\": ";
            append_form(out, v->as.entries[i].value, true);
        }
        out.spill();
    }
    text += is_list ? ']' : '}';
    out.open.pop_back();
}

size_t copy_cut(const char* bytes, size_t length, char* buffer, size_t size) {
    size_t n = length < size - 1 ? length : size - 1;
    if (n) std::memcpy(buffer, bytes, n);
    buffer[n] = 0;
    return n;
}

}  // namespace

void append_display(RunState&, std::string& out, const Value* v) {
    DisplayOut display(out);
    append_form(display, v, false);
}

void print_value(RunState&, std::FILE* stream, const Value* v) {
    if (v->kind == Kind::String) {
        std::fwrite(v->as.s, 1, static_cast<size_t>(v->count), stream);
        return;
    }
    std::string text;
    DisplayOut display(text, stream);
    append_form(display, v, false);
    std::fwrite(text.data(), 1, text.size(), stream);
}

size_t value_to_text(RunState&, const Value* v, char* buffer, size_t size) {
    if (size == 0) return 0;
    if (v->kind == Kind::String) return copy_cut(v->as.s, static_cast<size_t>(v->count), buffer, size);
    std::string text;
    try {
        if (v->kind == Kind::Float) {
            text = format_float(v->as.f, false);
        } else {
            DisplayOut display(text, nullptr, size - 1);
            append_form(display, v, false);
        }
    } catch (const std::bad_alloc&) {
        // The text could not be built; "?" stands in for it.
        text.assign(1, '?');
    }
    return copy_cut(text.data(), text.size(), buffer, size);
}

}  // namespace vok
