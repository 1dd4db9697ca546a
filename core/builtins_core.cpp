// The core builtins every script relies on.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/builtins.h"
#include "core/run_state.h"
#include "platform/platform.h"

namespace vok {

namespace {

// A number as a 64-bit integer: floats are truncated toward zero and
// saturate at the ends of the range; NaN gives 0.
int64_t truncate_to_int(double d) {
    // A NaN has no integer value; mapping it to 0 keeps the cast below defined.
    if (std::isnan(d)) return 0;
    // The literal rounds to 2^63 as a double, so every value still left lies inside int64 and the
    // cast is defined. For example, 1e19 gives INT64_MAX and -3.7 gives -3.
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
}

Value* b_print(RunState& rs, BuiltinArgs args) {
    // Script threads may print to the same stream: the line stays whole.
    platform::StreamLock lock(rs.out);
    for (size_t i = 0; i < args.size(); ++i) {
        // Arguments are separated by single spaces and followed by one newline; with no arguments
        // only the newline is printed. The result is null.
        if (i) std::fputc(' ', rs.out);
        print_value(rs, rs.out, args[i]);
    }
    std::fputc('\n', rs.out);
    return null_value();
}

Value* b_length(RunState& rs, BuiltinArgs args) {
    if (args.size() != 1) raise_script_error(rs, 0, 0, "长度 需要 1 个参数");
    Value* x = args[0];
    // The result is the value's count field for strings, lists and dicts. Every other kind raises
    // an error naming the kind.
    if (x->kind == Kind::String || x->kind == Kind::List || x->kind == Kind::Dict) return new_int(rs, x->count);
    raise_script_error(rs, 0, 0, "长度 不支持 %s", kind_name(x));
}

Value* b_range(RunState& rs, BuiltinArgs args) {
    if (args.empty() || args.size() > 3) raise_script_error(rs, 0, 0, "范围 需要 1~3 个参数");
    // The slots follow argument positions and are remapped below according to how many arguments
    // came.
    int64_t n[3] = {0, 0, 1};
    for (size_t i = 0; i < args.size(); ++i) {
        const Value* v = args[i];
        // Floats are truncated toward zero, so 范围(2.9) behaves as 范围(2).
        if (v->kind == Kind::Int) n[i] = v->as.i;
        else if (v->kind == Kind::Float) n[i] = truncate_to_int(v->as.f);
        else raise_script_error(rs, 0, 0, "范围 的第 %d 个参数应为数字", static_cast<int>(i) + 1);
    }
    // For example, 范围(5) is 0..4. 范围(2,10,3) has span 8 and count (8-1)/3+1 = 3, giving 2, 5, 8.
    // 范围(10,0,-3) has span 10 and count 9/3+1 = 4, giving 10, 7, 4, 1.
    int64_t start = args.size() == 1 ? 0 : n[0];
    int64_t stop = args.size() == 1 ? n[0] : n[1];
    int64_t step = args.size() == 3 ? n[2] : 1;
    if (step == 0) raise_script_error(rs, 0, 0, "范围 的步长不能为 0");
    // Count first, in wide arithmetic, so no value overflows and a range
    // too long for a list fails before anything is allocated.
    __int128 span = step > 0 ? static_cast<__int128>(stop) - start : static_cast<__int128>(start) - stop;
    __int128 mag = step > 0 ? static_cast<__int128>(step) : -static_cast<__int128>(step);
    // A span of zero or less gives count 0 and an empty list; 范围(5,5) and 范围(0,5,-1) are both
    // empty.
    __int128 count = span > 0 ? (span - 1) / mag + 1 : 0;
    // The limit is checked before new_list, so an oversized range allocates nothing.
    if (count > INT32_MAX / 2) raise_script_error(rs, 0, 0, "范围 太大：最多 %d 个元素", INT32_MAX / 2);
    Value* list = new_list(rs);
    // start+i*step is computed in 128 bits, and every produced value lies between start and stop,
    // so the narrowing fits int64.
    for (__int128 i = 0; i < count; ++i) list_append(rs, list, new_int(rs, static_cast<int64_t>(start + i * step)));
    return list;
}

Value* b_type(RunState& rs, BuiltinArgs args) {
    if (args.size() != 1) raise_script_error(rs, 0, 0, "类型 需要 1 个参数");
    return new_string(rs, kind_name(args[0]));
}

Value* b_to_text(RunState& rs, BuiltinArgs args) {
    if (args.size() != 1) raise_script_error(rs, 0, 0, "转字 需要 1 个参数");
    char text[kTextFormSize];
    // n is the length that value_to_text reports for the text written into the kTextFormSize
    // buffer.
    size_t n = value_to_text(rs, args[0], text, sizeof text);
    return new_string(rs, text, n);
}

Value* b_to_number(RunState& rs, BuiltinArgs args) {
    if (args.size() != 1) raise_script_error(rs, 0, 0, "转数 需要 1 个参数");
    Value* x = args[0];
    // Numbers come back as the same value. Kinds other than number and string give null rather
    // than an error.
    if (x->kind == Kind::Int || x->kind == Kind::Float) return x;
    if (x->kind != Kind::String) return null_value();
    char* end = nullptr;
    double d = std::strtod(x->as.s, &end);
    // Null only when strtod parsed nothing. strtod skips leading blanks and stops at the first
    // unusable byte, so " 12abc" gives the integer 12.
    if (end == x->as.s) return null_value();
    bool looks_integer = std::memchr(x->as.s, '.', x->count) == nullptr && std::memchr(x->as.s, 'e', x->count) == nullptr &&
                         std::memchr(x->as.s, 'E', x->count) == nullptr;
    // An integer-looking text too large for an integer (or "inf") stays a
    // float rather than wrapping.
    if (looks_integer && std::isfinite(d) && std::fabs(d) < 9223372036854775808.0)
        return new_int(rs, static_cast<int64_t>(d));
    return new_float(rs, d);
}

Value* b_append(RunState& rs, BuiltinArgs args) {
    if (args.size() != 2) raise_script_error(rs, 0, 0, "追加 需要 2 个参数");
    if (args[0]->kind != Kind::List) raise_script_error(rs, 0, 0, "追加 的第一个参数必须是列表");
    list_append(rs, args[0], args[1]);
    // The list is changed in place and returned itself, not a copy.
    return args[0];
}

Value* b_truncate(RunState& rs, BuiltinArgs args) {
    if (args.size() != 1) raise_script_error(rs, 0, 0, "取整 需要 1 个参数");
    Value* x = args[0];
    // Integers are returned unchanged; 3.9 gives 3 and -3.9 gives -3.
    if (x->kind == Kind::Int) return x;
    if (x->kind == Kind::Float) return new_int(rs, truncate_to_int(x->as.f));
    raise_script_error(rs, 0, 0, "取整 只接受数字");
}

Value* b_time(RunState& rs, BuiltinArgs) { return new_int(rs, platform::unix_time()); }

Value* b_read_file(RunState& rs, BuiltinArgs args) {
    if (args.size() != 1 || args[0]->kind != Kind::String) raise_script_error(rs, 0, 0, "读文件 需要 1 个字符串参数");
    std::string bytes;
    // A file that cannot be read gives null instead of an error. 写文件 likewise reports failure only
    // through its boolean result.
    if (!platform::read_file(text_view(args[0]), bytes)) return null_value();
    return new_string(rs, bytes);
}

Value* b_write_file(RunState& rs, BuiltinArgs args) {
    if (args.size() != 2 || args[0]->kind != Kind::String || args[1]->kind != Kind::String)
        raise_script_error(rs, 0, 0, "写文件 需要 2 个字符串参数");
    return bool_value(platform::write_file(text_view(args[0]), text_view(args[1])));
}

Value* b_memory(RunState& rs, BuiltinArgs) {
    // The arena figures are the run state's bump memory and its page count; the heap figures are
    // the separately freed buffers and their number.
    MemoryStats m = memory_stats(rs);
    Value* d = new_dict(rs);
    dict_set(rs, d, "字节", new_int(rs, m.arena_bytes));
    dict_set(rs, d, "页", new_int(rs, m.arena_chunks));
    dict_set(rs, d, "堆", new_int(rs, m.heap_bytes));
    dict_set(rs, d, "块", new_int(rs, m.heap_blocks));
    return d;
}

// The name depends only on rs.vm_active: one string when it is set, the other when it is not.
Value* b_engine(RunState& rs, BuiltinArgs) { return new_string(rs, rs.vm_active ? "字节码" : "树遍历"); }

Value* b_keys(RunState& rs, BuiltinArgs args) {
    if (args.size() != 1) raise_script_error(rs, 0, 0, "键 需要 1 个参数");
    Value* x = args[0];
    if (x->kind != Kind::Dict && x->kind != Kind::List) raise_script_error(rs, 0, 0, "键 只支持字典与列表");
    Value* list = new_list(rs);
    // Dict keys come back as strings in entry order; a list yields its indexes 0..count-1.
    for (int32_t i = 0; i < x->count; ++i)
        list_append(rs, list, x->kind == Kind::Dict ? new_string(rs, x->as.entries[i].key) : new_int(rs, i));
    return list;
}

}  // namespace

// With first registration winning, these fourteen names take precedence over any family registered
// later under the same name.
void register_core_builtins(RunState& rs) {
    register_builtin(rs, "打印", b_print);
    register_builtin(rs, "长度", b_length);
    register_builtin(rs, "范围", b_range);
    register_builtin(rs, "类型", b_type);
    register_builtin(rs, "转字", b_to_text);
    register_builtin(rs, "转数", b_to_number);
    register_builtin(rs, "追加", b_append);
    register_builtin(rs, "取整", b_truncate);
    register_builtin(rs, "时间", b_time);
    register_builtin(rs, "读文件", b_read_file);
    register_builtin(rs, "写文件", b_write_file);
    register_builtin(rs, "内存", b_memory);
    register_builtin(rs, "引擎", b_engine);
    register_builtin(rs, "键", b_keys);
}

}  // namespace vok
