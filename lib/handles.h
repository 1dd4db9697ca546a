// The handle table's typed side: the records builtins keep in it and the
// resolution of handle arguments. Every record begins with a 32-bit kind
// tag (four ASCII letters read as a big-endian number); a record owns its
// operating-system object and releases it in its destructor, so emptying
// a table entry and destroying a run state both close what scripts left
// open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/run_state.h"
#include "core/value.h"

namespace vok {

inline constexpr uint32_t kFileTag = 0x46494C45;      // FILE
inline constexpr uint32_t kProcessTag = 0x50524F43;   // PROC
inline constexpr uint32_t kThreadTag = 0x54485244;    // THRD
inline constexpr uint32_t kSocketTag = 0x534F434B;    // SOCK
inline constexpr uint32_t kListenerTag = 0x4C495354;  // LIST

// The wrong-kind messages: file builtins name the expected kind, the
// others only say the kind is wrong.
inline constexpr const char* kNotAFile = "%s：句柄 %lld 不是文件";
inline constexpr const char* kWrongHandleKind = "%s：句柄 %lld 类型不对";

// Stores an owned record; the table entry then owns it and destroys it on
// release. Returns the handle number, or 0 when the table is full (the
// record is destroyed then, closing what it holds).
template <class Record>
int add_record(RunState& rs, std::unique_ptr<Record> record) {
    int h = add_handle(rs, record.get(), [](RunState&, void* object) {
        std::unique_ptr<Record> owned(static_cast<Record*>(object));
    });
    if (h) record.release();
    return h;
}

// The object stored under handle number h, or null.
void* get_handle(RunState& rs, int64_t h);
// The kind tag of the record under handle number h, or 0 when there is
// none.
uint32_t handle_tag(RunState& rs, int64_t h);
// Empties entry h, releasing its object; nothing when it is empty.
void release_handle(RunState& rs, int64_t h);

// Argument i (0-based) as a number: an integer, or a float truncated
// toward zero (saturating at the ends of the 64-bit range); anything else
// raises "%s 的第 %d 个参数应为整数".
int64_t integer_arg(RunState& rs, BuiltinArgs args, size_t i, const char* builtin);

// Argument i (0-based) as a string; anything else raises
// "%s 的第 %d 个参数应为字符串".
std::string_view string_arg(RunState& rs, BuiltinArgs args, size_t i, const char* builtin);

// Argument i (0-based) as a handle of the given kind: a number that names
// no open handle raises "%s：句柄 %lld 无效或已关闭", an entry of another
// kind raises wrong_kind (kNotAFile or kWrongHandleKind). The handle
// number is stored in *number when asked for.
void* handle_arg(RunState& rs, BuiltinArgs args, size_t i, const char* builtin, uint32_t tag,
                 const char* wrong_kind, int64_t* number = nullptr);

template <class Record>
Record* record_arg(RunState& rs, BuiltinArgs args, size_t i, const char* builtin, const char* wrong_kind,
                   int64_t* number = nullptr) {
    return static_cast<Record*>(handle_arg(rs, args, i, builtin, Record::kTag, wrong_kind, number));
}

}  // namespace vok
