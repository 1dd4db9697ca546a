// The string family: cutting, searching, building and case-folding strings.
// Every position and length going in or coming out is a byte offset or a
// byte count; nothing here decodes UTF-8, so a cut may split a multi-byte
// character. Every result is a new heap string, list or boolean; the
// arguments are never changed.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/builtins.h"
#include "core/run_state.h"
#include "lib/families.h"

namespace vok {

namespace {

// The longest string a value holds: its length is a 32-bit count and its
// buffer keeps one byte more for the terminating NUL.
constexpr uint64_t kMaxStringLength = INT32_MAX - 1;
// 重复 refuses counts above this, whatever the length of the string.
constexpr int64_t kMaxRepeatCount = 1000000;
// A non-string item of 连接 contributes its text form written into a
// buffer of this size, so at most 63 bytes.
constexpr size_t kJoinItemText = 64;

// Messages shared by the family; each builtin writes its own usage line.
constexpr const char* kWantString = "第 %d 个参数应为字符串";
constexpr const char* kWantInteger = "%s 的第 %d 个参数应为整数";
constexpr const char* kResultTooLong = "%s 结果过长";

// The text of argument i (0-based), which must be a string.
std::string_view want_string(RunState& rs, BuiltinArgs args, size_t i) {
    if (args[i]->kind != Kind::String) raise_script_error(rs, 0, 0, kWantString, static_cast<int>(i) + 1);
    return text_view(args[i]);
}

// The value of argument i (0-based), which must be an integer.
int64_t want_integer(RunState& rs, BuiltinArgs args, size_t i, const char* builtin) {
    if (args[i]->kind != Kind::Int) raise_script_error(rs, 0, 0, kWantInteger, builtin, static_cast<int>(i) + 1);
    return args[i]->as.i;
}

// A position or length taken as a 32-bit number. Values beyond that range
// saturate instead of wrapping, so a huge start lies past every string
// rather than landing somewhere inside it.
int64_t as_position(int64_t v) { return std::clamp<int64_t>(v, INT32_MIN, INT32_MAX); }

// A heap string of exactly `length` bytes for the caller to fill, or the
// error "<builtin> 结果过长" when no string can be that long. Callers size
// their result before building it, so nothing is allocated in that case.
Value* result_buffer(RunState& rs, const char* builtin, uint64_t length) {
    if (length > kMaxStringLength) raise_script_error(rs, 0, 0, kResultTooLong, builtin);
    Value* s = new_string_buffer(rs, static_cast<size_t>(length) + 1);
    s->as.s[length] = 0;
    s->count = static_cast<int32_t>(length);
    return s;
}

Value* b_substring(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 2, 3, "子串 需要 2~3 个参数：字符串, 起[, 长]");
    std::string_view s = want_string(rs, args, 0);
    int64_t length = static_cast<int64_t>(s.size());
    int64_t start = as_position(want_integer(rs, args, 1, "子串"));
    // Without a length the cut runs to the end; the length is taken from
    // the start as given, before a negative start is turned around.
    int64_t count = args.size() == 3 ? as_position(want_integer(rs, args, 2, "子串")) : length - start;
    if (start < 0) start += length;
    start = std::clamp<int64_t>(start, 0, length);
    count = std::clamp<int64_t>(count, 0, length - start);
    return new_string(rs, s.data() + start, static_cast<size_t>(count));
}

Value* b_find(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 2, 3, "查找 需要 2~3 个参数：字符串, 子串[, 起]");
    std::string_view s = want_string(rs, args, 0);
    std::string_view needle = want_string(rs, args, 1);
    // A negative start searches from the beginning; it does not count
    // from the end as in 子串.
    int64_t from = args.size() == 3 ? std::max<int64_t>(want_integer(rs, args, 2, "查找"), 0) : 0;
    if (from > static_cast<int64_t>(s.size())) return new_int(rs, -1);
    size_t at = s.find(needle, static_cast<size_t>(from));
    return new_int(rs, at == std::string_view::npos ? -1 : static_cast<int64_t>(at));
}

Value* b_replace(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 3, 3, "替换 需要 3 个参数：字符串, 旧, 新");
    std::string_view s = want_string(rs, args, 0);
    std::string_view old_text = want_string(rs, args, 1);
    std::string_view new_text = want_string(rs, args, 2);
    if (old_text.empty()) return new_string(rs, s.data(), s.size());
    // Count the matches first so the result is sized, checked and built
    // in one buffer.
    uint64_t matches = 0;
    for (size_t at = s.find(old_text); at != std::string_view::npos; at = s.find(old_text, at + old_text.size())) ++matches;
    uint64_t length = s.size() - matches * old_text.size() + matches * new_text.size();
    Value* result = result_buffer(rs, "替换", length);
    char* out = result->as.s;
    size_t done = 0;
    for (size_t at = s.find(old_text); at != std::string_view::npos; at = s.find(old_text, done)) {
        out = std::copy(s.data() + done, s.data() + at, out);
        out = std::copy(new_text.begin(), new_text.end(), out);
        done = at + old_text.size();
    }
    std::copy(s.data() + done, s.data() + s.size(), out);
    return result;
}

Value* b_split(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 2, 2, "分割 需要 2 个参数：字符串, 分隔符");
    std::string_view s = want_string(rs, args, 0);
    std::string_view separator = want_string(rs, args, 1);
    Value* list = new_list(rs);
    if (separator.empty()) {
        for (char byte : s) list_append(rs, list, new_string(rs, &byte, 1));
        return list;
    }
    // The piece after the last separator is always an item, even when
    // empty, so n separators give n + 1 items.
    size_t done = 0;
    for (size_t at = s.find(separator); at != std::string_view::npos; at = s.find(separator, done)) {
        list_append(rs, list, new_string(rs, s.data() + done, at - done));
        done = at + separator.size();
    }
    list_append(rs, list, new_string(rs, s.data() + done, s.size() - done));
    return list;
}

// The bytes a 连接 item contributes: a string's own bytes, any other
// value's text form cut to fit `buffer`.
std::string_view join_item(RunState& rs, const Value* item, char (&buffer)[kJoinItemText]) {
    if (item->kind == Kind::String) return text_view(item);
    return {buffer, value_to_text(rs, item, buffer, sizeof buffer)};
}

Value* b_join(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 2, "连接 需要 1~2 个参数：列表[, 分隔符]");
    const Value* list = args[0];
    if (list->kind != Kind::List) raise_script_error(rs, 0, 0, "连接 的第 1 个参数应为列表");
    std::string_view separator = args.size() == 2 ? want_string(rs, args, 1) : std::string_view();
    char buffer[kJoinItemText];
    // First pass: the total. Fewer than 2^31 items and separators of
    // fewer than 2^31 bytes each keep it far inside 64 bits.
    uint64_t length = 0;
    for (int32_t i = 0; i < list->count; ++i) {
        if (i) length += separator.size();
        length += join_item(rs, list->as.items[i], buffer).size();
    }
    Value* result = result_buffer(rs, "连接", length);
    char* out = result->as.s;
    for (int32_t i = 0; i < list->count; ++i) {
        if (i) out = std::copy(separator.begin(), separator.end(), out);
        std::string_view item = join_item(rs, list->as.items[i], buffer);
        out = std::copy(item.begin(), item.end(), out);
    }
    return result;
}

// Only these four bytes are blank; vertical tab, form feed and full-width
// spaces stay.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Value* b_trim(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "去空白 需要 1 个参数");
    std::string_view s = want_string(rs, args, 0);
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return new_string(rs, s.data(), s.size());
}

// Case mapping touches the ASCII letters only, as the C locale does, so
// every byte of a multi-byte character is copied unchanged and the result
// keeps the subject's length.
Value* map_case(RunState& rs, std::string_view s, char from, char to) {
    Value* result = new_string(rs, s.data(), s.size());
    for (int32_t i = 0; i < result->count; ++i) {
        char& c = result->as.s[i];
        if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
    }
    return result;
}

Value* b_upper(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "大写 需要 1 个参数");
    return map_case(rs, want_string(rs, args, 0), 'a', 'A');
}

Value* b_lower(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "小写 需要 1 个参数");
    return map_case(rs, want_string(rs, args, 0), 'A', 'a');
}

Value* b_starts_with(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 2, 2, "开头是 需要 2 个参数：字符串, 前缀");
    std::string_view s = want_string(rs, args, 0);
    return bool_value(s.starts_with(want_string(rs, args, 1)));
}

Value* b_ends_with(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 2, 2, "结尾是 需要 2 个参数：字符串, 后缀");
    std::string_view s = want_string(rs, args, 0);
    return bool_value(s.ends_with(want_string(rs, args, 1)));
}

Value* b_repeat(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 2, 2, "重复 需要 2 个参数：字符串, 次数");
    std::string_view s = want_string(rs, args, 0);
    int64_t times = want_integer(rs, args, 1, "重复");
    if (times < 0) raise_script_error(rs, 0, 0, "重复 的次数不能为负");
    if (times > kMaxRepeatCount) raise_script_error(rs, 0, 0, "重复 的次数过大");
    Value* result = result_buffer(rs, "重复", s.size() * static_cast<uint64_t>(times));
    // Copy the subject once, then keep doubling what is already written.
    size_t total = static_cast<size_t>(result->count);
    size_t filled = std::min(s.size(), total);
    std::memcpy(result->as.s, s.data(), filled);
    while (filled < total) {
        size_t chunk = std::min(filled, total - filled);
        std::memcpy(result->as.s + filled, result->as.s, chunk);
        filled += chunk;
    }
    return result;
}

}  // namespace

void register_string_builtins(RunState& rs) {
    register_builtin(rs, "子串", b_substring);
    register_builtin(rs, "查找", b_find);
    register_builtin(rs, "替换", b_replace);
    register_builtin(rs, "分割", b_split);
    register_builtin(rs, "连接", b_join);
    register_builtin(rs, "去空白", b_trim);
    register_builtin(rs, "大写", b_upper);
    register_builtin(rs, "小写", b_lower);
    register_builtin(rs, "开头是", b_starts_with);
    register_builtin(rs, "结尾是", b_ends_with);
    register_builtin(rs, "重复", b_repeat);
}

}  // namespace vok
