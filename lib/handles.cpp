/*
 * Maps handle numbers to the records in the run state's handle table and turns builtin arguments
 * into integers, strings or typed records, raising a script error on anything else. Valid numbers
 * run from 1 to kMaxHandles; anything outside names no record.
 */
#include "lib/handles.h"

#include <cmath>
#include <cstring>

#include "core/limits.h"

namespace vok {

void* get_handle(RunState& rs, int64_t h) {
    if (h < 1 || h > kMaxHandles) return nullptr;
    return rs.handles.slots[h].object;
}

uint32_t handle_tag(RunState& rs, int64_t h) {
    void* object = get_handle(rs, h);
    if (!object) return 0;
    uint32_t tag;
    // The kind tag is the first 32 bits of every record, read by copying so the record's type need
    // not be known.
    std::memcpy(&tag, object, sizeof tag);
    return tag;
}

void release_handle(RunState& rs, int64_t h) {
    if (h < 1 || h > kMaxHandles) return;
    // The entry is copied and emptied before its release runs, so the table no longer names the
    // object while it is destroyed.
    HandleSlot slot = rs.handles.slots[h];
    rs.handles.slots[h] = HandleSlot{};
    if (slot.object && slot.release) slot.release(rs, slot.object);
}

int64_t integer_arg(RunState& rs, BuiltinArgs args, size_t i, const char* builtin) {
    const Value* v = args[i];
    if (v->kind == Kind::Int) return v->as.i;
    if (v->kind == Kind::Float) {
        // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
        double d = std::trunc(v->as.f);
        if (std::isnan(d)) return 0;
        if (d >= 9223372036854775807.0) return INT64_MAX;
        if (d <= -9223372036854775808.0) return INT64_MIN;
        return static_cast<int64_t>(d);
    }
    raise_script_error(rs, 0, 0, "%s 的第 %d 个参数应为整数", builtin, static_cast<int>(i) + 1);
}

std::string_view string_arg(RunState& rs, BuiltinArgs args, size_t i, const char* builtin) {
    if (args[i]->kind != Kind::String)
        raise_script_error(rs, 0, 0, "%s 的第 %d 个参数应为字符串", builtin, static_cast<int>(i) + 1);
    return text_view(args[i]);
}

void* handle_arg(RunState& rs, BuiltinArgs args, size_t i, const char* builtin, uint32_t tag,
                 const char* wrong_kind, int64_t* number) {
    int64_t h = integer_arg(rs, args, i, builtin);
    void* object = get_handle(rs, h);
    if (!object) raise_script_error(rs, 0, 0, "%s：句柄 %lld 无效或已关闭", builtin, static_cast<long long>(h));
    // Reached only for a live entry, so a closed handle and one of another kind raise different
    // messages.
    if (handle_tag(rs, h) != tag) raise_script_error(rs, 0, 0, wrong_kind, builtin, static_cast<long long>(h));
    if (number) *number = h;
    return object;
}

}  // namespace vok
