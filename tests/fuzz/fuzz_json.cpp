// Feeds arbitrary bytes to 解JSON and writes back what it read with 转JSON.
// Every input must be read or refused with one script error; whatever was
// read must be written (unless it holds a float that is not finite), and
// reading the written text again must give the same text when written,
// with and without indentation.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "app/all_builtins.h"
#include "core/run_state.h"

namespace {

using vok::RunState;
using vok::Value;

// Calls a builtin; null when it raised a script error, whose message is
// then in `message`.
Value* call(RunState& rs, const char* name, std::initializer_list<Value*> args, std::string* message = nullptr) {
    Value* b = vok::lookup_builtin(rs, name);
    if (!b) std::abort();
    std::vector<Value*> list(args);
    try {
        return rs.builtins[b->count].fn(rs, list);
    } catch (const vok::ScriptUnwind&) {
        if (message) *message = rs.error_text;
        return nullptr;
    }
}

std::string text_of(const Value* v) { return std::string(v->as.s, static_cast<size_t>(v->count)); }

[[noreturn]] void fault(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", what, text.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One run state for all inputs; a sweep after each recycles its values,
    // as the statement boundaries of a script would.
    static vok::RunState* rs = [] {
        vok::RunState* state = vok::new_run_state().release();
        state->protected_active = true;
        vok::register_all_builtins(*state);
        return state;
    }();
    struct Sweep {
        RunState& rs;
        ~Sweep() { vok::sweep_pending(rs, nullptr); }
    } sweep{*rs};
    Value* input = vok::new_string(*rs, reinterpret_cast<const char*>(data), size);

    std::string message;
    Value* read = call(*rs, "解JSON", {input}, &message);
    if (!read) {
        if (message.rfind("解JSON 失败：第 ", 0) != 0) fault("unexpected reader message", message);
        return 0;
    }
    Value* written = call(*rs, "转JSON", {read}, &message);
    if (!written) {
        if (message.find("小数不是有限数") == std::string::npos) fault("unexpected writer message", message);
        return 0;
    }
    Value* again = call(*rs, "解JSON", {written}, &message);
    if (!again) fault("written text does not read back", text_of(written) + "\n" + message);
    Value* rewritten = call(*rs, "转JSON", {again});
    if (!rewritten || text_of(rewritten) != text_of(written)) fault("second writing differs", text_of(written));

    Value* indented = call(*rs, "转JSON", {read, vok::new_int(*rs, 2)});
    if (!indented) fault("indented writing failed", text_of(written));
    Value* from_indented = call(*rs, "解JSON", {indented}, &message);
    if (!from_indented) fault("indented text does not read back", text_of(indented) + "\n" + message);
    Value* compact = call(*rs, "转JSON", {from_indented});
    if (!compact || text_of(compact) != text_of(written)) fault("indented text reads back differently", text_of(indented));
    return 0;
}
