// The file-handle family: files opened by scripts and held by handle
// number, read and written by line, by text and by byte, positioned and
// flushed. The standard-stream builtins of lib/streams.cpp are registered
// here too, at their place in the family's order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins.h"
#include "core/run_state.h"
#include "lib/families.h"
#include "lib/handles.h"
#include "lib/streams.h"
#include "platform/filesystem.h"
#include "platform/platform.h"

namespace vok {

namespace {

// Single reads are capped so one call cannot ask for unbounded memory.
constexpr int64_t kMaxTextRead = 64 * 1024 * 1024;   // 读文本
constexpr int64_t kMaxByteRead = 16 * 1024 * 1024;   // 读字节
constexpr int64_t kDefaultByteRead = 4096;           // 读字节 without a count
constexpr size_t kTextBufferStart = 4096;

struct StreamCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using StreamPtr = std::unique_ptr<std::FILE, StreamCloser>;

// The last transfer on a stream. A stream open for both reading and
// writing must be flushed or positioned between a write and a read (and
// between a read and a write); the record remembers which came last so
// that the builtins can do that for the script.
enum class Transfer : uint8_t { None, Read, Write };

// What a file handle holds: the kind tag first, as in every record of the
// handle table, then the open stream, its directions and the path it was
// opened under.
struct FileRecord {
    static constexpr uint32_t kTag = kFileTag;
    uint32_t tag = kTag;
    StreamPtr stream;
    int32_t readable = 0;
    int32_t writable = 0;
    std::string path;
    Transfer last = Transfer::None;
};

struct OpenMode {
    std::string_view word;
    std::string_view synonym;
    const char* stream_mode;
    bool readable;
    bool writable;
};

// Files are always opened in binary mode: bytes go in and out unchanged.
constexpr OpenMode kOpenModes[] = {
    {"读", "r", "rb", true, false},       {"写", "w", "wb", false, true},
    {"追加", "a", "ab", false, true},     {"读写", "r+", "r+b", true, true},
    {"二读", "rb", "rb", true, false},    {"二写", "wb", "wb", false, true},
};

struct SeekOrigin {
    std::string_view word;
    std::string_view synonym;
    int origin;
};

constexpr SeekOrigin kSeekOrigins[] = {
    {"头", "set", SEEK_SET},
    {"当前", "cur", SEEK_CUR},
    {"尾", "end", SEEK_END},
};

constexpr const char* kOnlyWritable = "%s：这个句柄是只写的";
constexpr const char* kOnlyReadable = "%s：这个句柄是只读的";

FileRecord* file_arg(RunState& rs, BuiltinArgs args, const char* builtin) {
    return record_arg<FileRecord>(rs, args, 0, builtin, kNotAFile);
}

// The handle of a reading builtin; a write-only one is refused.
FileRecord* readable_file(RunState& rs, BuiltinArgs args, const char* builtin) {
    FileRecord* file = file_arg(rs, args, builtin);
    if (!file->readable) raise_script_error(rs, 0, 0, kOnlyWritable, builtin);
    return file;
}

FileRecord* writable_file(RunState& rs, BuiltinArgs args, const char* builtin) {
    FileRecord* file = file_arg(rs, args, builtin);
    if (!file->writable) raise_script_error(rs, 0, 0, kOnlyReadable, builtin);
    return file;
}

// Called before every transfer: switching direction on a stream needs a
// positioning call in between, which leaves the position where it was.
std::FILE* stream_for(FileRecord* file, Transfer next) {
    std::FILE* f = file->stream.get();
    if (file->last != Transfer::None && file->last != next) std::fseek(f, 0, SEEK_CUR);
    file->last = next;
    return f;
}

// A count or list element given as a float counts by its value truncated
// toward zero, saturating at the ends of the 64-bit range.
int64_t truncated(double d) {
    d = std::trunc(d);
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
}

Value* b_open_file(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 2, 2, "打开文件 需要 2 个参数：路径, 模式");
    std::string_view path = string_arg(rs, args, 0, "打开文件");
    std::string_view word = string_arg(rs, args, 1, "打开文件");
    const OpenMode* mode = nullptr;
    for (const OpenMode& m : kOpenModes)
        if (word == m.word || word == m.synonym) mode = &m;
    if (!mode)
        raise_script_error(rs, 0, 0, "打开文件：不认识的模式 %.*s（读/写/追加/读写/二读/二写）",
                           static_cast<int>(word.size()), word.data());
    // A path the system boundary cannot hold (a NUL byte in it, or too
    // long) opens nothing.
    if (!platform::path_fits(path)) return new_int(rs, 0);
    // Some systems open a directory for reading; it is not a file.
    if (mode->readable) {
        std::optional<platform::PathInfo> info = platform::examine_path(path);
        if (info && info->is_directory) return new_int(rs, 0);
    }
    StreamPtr stream(platform::open_file(path, mode->stream_mode));
    if (!stream) return new_int(rs, 0);
    std::unique_ptr<FileRecord> record;
    try {
        record = std::make_unique<FileRecord>();
        record->path.assign(path);
    } catch (const std::bad_alloc&) {
        raise_out_of_memory(rs, "打开文件");
    }
    record->stream = std::move(stream);
    record->readable = mode->readable;
    record->writable = mode->writable;
    int h = add_record(rs, std::move(record));
    if (!h) raise_script_error(rs, 0, 0, "打开文件：句柄表已满（最多同时开 64 个）");
    return new_int(rs, h);
}

Value* b_close_file(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "关闭文件 需要 1 个参数");
    int64_t h = integer_arg(rs, args, 0, "关闭文件");
    const void* object = get_handle(rs, h);
    // Any other number, another kind of handle included, is left alone.
    uint32_t tag = 0;
    if (object) std::memcpy(&tag, object, sizeof tag);
    if (tag != kFileTag) return bool_value(false);
    release_handle(rs, h);
    return bool_value(true);
}

Value* b_read_line(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "读一行 需要 1 个参数");
    std::FILE* f = stream_for(readable_file(rs, args, "读一行"), Transfer::Read);
    std::string line;
    try {
        if (!read_stream_line(f, line)) return null_value();
    } catch (const std::bad_alloc&) {
        raise_out_of_memory(rs, "读一行");
    }
    return new_string(rs, line);
}

Value* b_read_text(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 2, "读文本 需要 1 或 2 个参数：句柄[, 字节数]");
    FileRecord* file = readable_file(rs, args, "读文本");
    int64_t count = args.size() == 2 ? integer_arg(rs, args, 1, "读文本") : -1;
    if (count > kMaxTextRead) raise_script_error(rs, 0, 0, "读文本：一次最多 64 MB");
    std::FILE* f = stream_for(file, Transfer::Read);
    std::string text;
    try {
        if (count < 0) {
            read_stream_rest(f, text);
        } else {
            // Grow toward the count instead of taking it all up front, so
            // asking for 64 MB of a small file costs little.
            size_t want = static_cast<size_t>(count);
            size_t used = 0;
            size_t size = std::min(want, kTextBufferStart);
            while (size > 0) {
                text.resize(size);
                used += std::fread(text.data() + used, 1, size - used, f);
                if (used < size || size == want) break;
                size = std::min(want, size * 2);
            }
            text.resize(used);
        }
    } catch (const std::bad_alloc&) {
        raise_out_of_memory(rs, "读文本");
    }
    return new_string(rs, text);
}

Value* b_write_text(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 2, 2, "写文本 需要 2 个参数：句柄, 内容");
    FileRecord* file = writable_file(rs, args, "写文本");
    std::string_view text = string_arg(rs, args, 1, "写文本");
    std::fwrite(text.data(), 1, text.size(), stream_for(file, Transfer::Write));
    return new_int(rs, static_cast<int64_t>(text.size()));
}

Value* b_write_line(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 2, 2, "写行 需要 2 个参数：句柄, 内容");
    FileRecord* file = writable_file(rs, args, "写行");
    std::string_view text = string_arg(rs, args, 1, "写行");
    std::FILE* f = stream_for(file, Transfer::Write);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fputc('\n', f);
    return new_int(rs, static_cast<int64_t>(text.size()) + 1);
}

Value* b_end_of_file(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "文件末尾 需要 1 个参数");
    FileRecord* file = file_arg(rs, args, "文件末尾");
    // Nothing can be read from a write-only stream; probing it would only
    // set its error flag.
    if (!file->readable) return bool_value(true);
    std::FILE* f = stream_for(file, Transfer::Read);
    int c = std::getc(f);
    if (c == EOF) return bool_value(true);
    std::ungetc(c, f);
    return bool_value(false);
}

Value* b_flush_file(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "刷新文件 需要 1 个参数");
    FileRecord* file = file_arg(rs, args, "刷新文件");
    return bool_value(std::fflush(file->stream.get()) == 0);
}

Value* b_seek_file(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 2, 3, "定位文件 需要 2 或 3 个参数：句柄, 位置[, 起点]");
    FileRecord* file = file_arg(rs, args, "定位文件");
    // Offsets are 32-bit: wider numbers wrap to their low 32 bits.
    auto offset = static_cast<int32_t>(integer_arg(rs, args, 1, "定位文件"));
    int origin = SEEK_SET;
    if (args.size() == 3) {
        std::string_view word = string_arg(rs, args, 2, "定位文件");
        const SeekOrigin* found = nullptr;
        for (const SeekOrigin& o : kSeekOrigins)
            if (word == o.word || word == o.synonym) found = &o;
        if (!found) raise_script_error(rs, 0, 0, "定位文件：起点只能是 头/当前/尾");
        origin = found->origin;
    }
    file->last = Transfer::None;
    return bool_value(std::fseek(file->stream.get(), offset, origin) == 0);
}

Value* b_file_position(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "文件位置 需要 1 个参数");
    FileRecord* file = file_arg(rs, args, "文件位置");
    long at = std::ftell(file->stream.get());
    // Positions are 32-bit; one past that range cannot be told.
    if (at < 0 || at > INT32_MAX) return new_int(rs, -1);
    return new_int(rs, at);
}

Value* b_read_bytes(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 2, "读字节 需要 1 或 2 个参数：句柄[, 个数]");
    FileRecord* file = readable_file(rs, args, "读字节");
    int64_t count = args.size() == 2 ? integer_arg(rs, args, 1, "读字节") : kDefaultByteRead;
    if (count < 0) count = 0;
    if (count > kMaxByteRead) raise_script_error(rs, 0, 0, "读字节：一次最多 16 MB");
    std::vector<unsigned char> bytes;
    try {
        bytes.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        raise_out_of_memory(rs, "读字节");
    }
    size_t got = std::fread(bytes.data(), 1, bytes.size(), stream_for(file, Transfer::Read));
    Value* list = new_list(rs);
    for (size_t i = 0; i < got; ++i) list_append(rs, list, new_int(rs, bytes[i]));
    return list;
}

Value* b_write_bytes(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 2, 2, "写字节 需要 2 个参数：句柄, 字节列表");
    FileRecord* file = writable_file(rs, args, "写字节");
    const Value* list = args[1];
    if (list->kind != Kind::List) raise_script_error(rs, 0, 0, "写字节 的第 2 个参数应为列表");
    if (list->count == 0) return new_int(rs, 0);
    // Every element is checked before anything is written.
    std::vector<unsigned char> bytes;
    try {
        bytes.reserve(static_cast<size_t>(list->count));
    } catch (const std::bad_alloc&) {
        raise_out_of_memory(rs, "写字节");
    }
    for (int32_t i = 0; i < list->count; ++i) {
        const Value* item = list->as.items[i];
        int64_t byte;
        if (item->kind == Kind::Int) byte = item->as.i;
        else if (item->kind == Kind::Float) byte = truncated(item->as.f);
        else raise_script_error(rs, 0, 0, "写字节：第 %d 个元素不是整数", i + 1);
        if (byte < 0 || byte > 255)
            raise_script_error(rs, 0, 0, "写字节：第 %d 个元素 %lld 超出 0-255", i + 1, static_cast<long long>(byte));
        bytes.push_back(static_cast<unsigned char>(byte));
    }
    size_t written = std::fwrite(bytes.data(), 1, bytes.size(), stream_for(file, Transfer::Write));
    return new_int(rs, static_cast<int64_t>(written));
}

struct BuiltinName {
    const char* name;
    BuiltinFn fn;
};

constexpr BuiltinName kFileHandleBuiltins[] = {
    {"打开文件", b_open_file},
    {"关闭文件", b_close_file},
    {"读一行", b_read_line},
    {"读文本", b_read_text},
    {"写文本", b_write_text},
    {"写行", b_write_line},
    {"文件末尾", b_end_of_file},
    {"刷新文件", b_flush_file},
    {"读输入", builtin_read_input},
    {"读输入全部", builtin_read_all_input},
    {"写错误", builtin_write_error},
    {"输出到文件", builtin_output_to_file},
    {"还原输出", builtin_restore_output},
    {"定位文件", b_seek_file},
    {"文件位置", b_file_position},
    {"读字节", b_read_bytes},
    {"写字节", b_write_bytes},
};

}  // namespace

void register_file_handle_builtins(RunState& rs) {
    for (const BuiltinName& b : kFileHandleBuiltins) register_builtin(rs, b.name, b.fn);
}

}  // namespace vok
