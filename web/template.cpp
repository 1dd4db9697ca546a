#include "web/template.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/builtins.h"
#include "core/lexer.h"
#include "core/run_state.h"
#include "core/runner.h"
#include "core/scope.h"
#include "core/value.h"
#include "platform/platform.h"
#include "web/families.h"
#include "web/http_text.h"
#include "web/response_head.h"
#include "web/web_request.h"

namespace vok {

namespace {

constexpr const char* kUsage = "渲染 需要 1 或 2 个参数：渲染(模板路径[, 数据])";
constexpr const char* kPathNotString = "渲染 的第一个参数应是模板路径（字符串）";
constexpr const char* kDataNotDict = "渲染 的第二个参数应是字典，比如 渲染(\"页.html\", {\"标题\": \"首页\"})";
constexpr const char* kNotFound = "渲染：找不到模板 %s（相对当前脚本 %s）";
constexpr const char* kCannotRead = "渲染：模板打不开 %s";
constexpr const char* kRunFailed = "渲染 %s 出错：%s";
constexpr const char* kTooLarge = "渲染：结果超过 64 MB，八成是模板里写了死循环";
constexpr const char* kNoTempFile = "渲染：创建临时文件失败";
constexpr const char* kOutOfMemory = "渲染：内存不足";
constexpr const char* kDataTooDeep = "渲染：数据嵌套太深（超过 %d 层）";
constexpr const char* kUnknownError = "未知错误";

constexpr const char* kUnclosedExpression = "模板 %s 第 %d 行：{{ 没闭合";
constexpr const char* kUnclosedStatement = "模板 %s 第 %d 行：{%% 没闭合";
constexpr const char* kIncludeTooDeep = "模板 %s：包含 嵌套超过 %d 层（%s）";
constexpr const char* kIncludeNotFound = "模板 %s：包含 找不到 %s";
constexpr const char* kIncludeCannotRead = "模板 %s：包含 打不开 %s";

// Values the template writes that are not strings are cut to this many
// bytes of their display text.
constexpr size_t kMaxDisplayWrite = 511;
// Data nested deeper than this is refused: a list that holds itself would
// otherwise never finish being copied.
constexpr int kMaxDataDepth = 200;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_absolute_path(std::string_view path) {
    if (!path.empty() && is_separator(path[0])) return true;
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// name as it is when absolute, else beside the file `base` names.
std::string resolve_beside(std::string_view base, std::string_view name) {
    if (is_absolute_path(name)) return std::string(name);
    size_t cut = base.find_last_of("/\\");
    if (cut == std::string_view::npos) return std::string(name);
    std::string out(base.substr(0, cut));
    out += '/';
    out += name;
    return out;
}

bool read_stream(std::FILE* f, std::string& out) {
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    return !std::ferror(f);
}

// Appends text as a string literal the lexer reads back byte for byte.
// Curly double quotes also close a literal, so they get a backslash too.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
                static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(text[i + 2]) == 0x9C || static_cast<unsigned char>(text[i + 2]) == 0x9D))
                out += '\\';
            out += c;
        }
    }
    out += '"';
}

// A copy of a data value made in the template's run state, as a literal
// of it in the template's source would read back: functions and builtins
// become 空, and a float whose shortest exact form is a whole number
// arrives as an integer.
Value* copy_value(RunState& from, RunState& to, const Value* v, int depth) {
    if (depth > kMaxDataDepth) raise_script_error(from, 0, 0, kDataTooDeep, kMaxDataDepth);
    switch (v->kind) {
    case Kind::Bool: return bool_value(v->as.i != 0);
    case Kind::Int: return new_int(to, v->as.i);
    case Kind::Float: {
        char number[64];
        std::snprintf(number, sizeof number, "%.17g", v->as.f);
        if (number[std::strspn(number, "-0123456789")] == '\0') return new_int(to, std::strtoll(number, nullptr, 10));
        return new_float(to, v->as.f);
    }
    case Kind::String: return new_string(to, v->as.s, static_cast<size_t>(v->count));
    case Kind::List: {
        Value* list = new_list(to);
        for (int32_t i = 0; i < v->count; ++i) list_append(to, list, copy_value(from, to, v->as.items[i], depth + 1));
        return list;
    }
    case Kind::Dict: {
        Value* dict = new_dict(to);
        for (int32_t i = 0; i < v->count; ++i)
            dict_append_new(to, dict, v->as.entries[i].key, copy_value(from, to, v->as.entries[i].value, depth + 1));
        return dict;
    }
    default: return null_value();
    }
}

size_t count_line_ends(std::string_view text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// One compilation: the generated program grows line by line, and the first
// error stops every later emit.
class TemplateCompiler {
public:
    explicit TemplateCompiler(CompiledTemplate& out) : out_(out) {}

    void compile(std::string_view text, const std::string& path, int depth, int32_t include_line) {
        int32_t line = 1;
        size_t pos = 0;         // where the scan for the next tag goes on
        size_t text_start = 0;  // start of the ordinary text not yet emitted
        while (!failed()) {
            size_t open = text.find('{', pos);
            if (open == std::string_view::npos || open + 1 >= text.size()) break;
            char kind = text[open + 1];
            if (kind != '{' && kind != '%' && kind != '*') {
                pos = open + 1;
                continue;
            }
            line = emit_text(text.substr(text_start, open - text_start), line, depth, include_line);
            const char* closer = kind == '{' ? "}}" : kind == '%' ? "%}" : "*}";
            size_t close = text.find(closer, open + 2);
            if (close == std::string_view::npos) {
                if (kind == '{') return fail(kUnclosedExpression, path.c_str(), line);
                if (kind == '%') return fail(kUnclosedStatement, path.c_str(), line);
                return;  // an unclosed comment swallows the rest
            }
            std::string_view inner = text.substr(open + 2, close - open - 2);
            int32_t map_line = depth > 0 ? include_line : line;
            if (kind == '{') {
                std::string code = "模板写(";
                code += inner;
                code += ')';
                emit_line(code, map_line, depth == 0);
            } else if (kind == '%') {
                std::string name;
                if (include_name(inner, name))
                    include(name, path, depth, depth > 0 ? include_line : line);
                else
                    emit_line(inner, map_line, depth == 0);
            }
            line += static_cast<int32_t>(count_line_ends(inner));
            pos = close + 2;
            // A statement or comment alone on its line takes its line end
            // with it, so block tags leave no empty lines behind.
            bool starts_line = open == 0 || text[open - 1] == '\n';
            if (kind != '{' && starts_line && pos < text.size() && text[pos] == '\n') {
                pos += 1;
                line += 1;
            }
            text_start = pos;
        }
        if (!failed()) emit_text(text.substr(text_start), line, depth, include_line);
    }

private:
    bool failed() const { return !out_.error.empty(); }

    void fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (failed()) return;
        char text[kTemplateErrorSize];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        out_.error = text;
    }

    // One statement of generated source; text that spans several lines
    // maps them to successive template lines at the top level.
    void emit_line(std::string_view code, int32_t map_line, bool advance) {
        if (failed()) return;
        out_.source += code;
        out_.source += '\n';
        size_t lines = count_line_ends(code) + 1;
        for (size_t i = 0; i < lines; ++i) out_.line_map.push_back(map_line + (advance ? static_cast<int32_t>(i) : 0));
    }

    // Ordinary text, one write per line of it; returns the line after it.
    int32_t emit_text(std::string_view text, int32_t line, int depth, int32_t include_line) {
        while (!text.empty() && !failed()) {
            size_t end = text.find('\n');
            size_t piece_length = end == std::string_view::npos ? text.size() : end + 1;
            std::string code = "模板写(";
            append_quoted(code, text.substr(0, piece_length));
            code += ')';
            emit_line(code, depth > 0 ? include_line : line, false);
            if (end != std::string_view::npos) line += 1;
            text.remove_prefix(piece_length);
        }
        return line;
    }

    // Whether a statement is an include; the quoted name goes to name.
    static bool include_name(std::string_view statement, std::string& name) {
        constexpr std::string_view kKeyword = "包含";
        auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
        size_t i = 0;
        while (i < statement.size() && is_space(statement[i])) ++i;
        if (statement.substr(i, kKeyword.size()) != kKeyword) return false;
        i += kKeyword.size();
        size_t spaces = i;
        while (i < statement.size() && is_space(statement[i])) ++i;
        if (i == spaces || i >= statement.size() || statement[i] != '"') return false;
        size_t close = statement.find('"', i + 1);
        if (close == std::string_view::npos || close == i + 1 || close - i - 1 > kMaxIncludeName) return false;
        name.assign(statement.substr(i + 1, close - i - 1));
        return true;
    }

    void include(const std::string& name, const std::string& path, int depth, int32_t include_line) {
        if (depth >= kMaxIncludeDepth) return fail(kIncludeTooDeep, path.c_str(), kMaxIncludeDepth, name.c_str());
        std::string resolved = resolve_beside(path, name);
        FilePtr file(platform::open_file(resolved, "rb"));
        if (!file) return fail(kIncludeNotFound, path.c_str(), name.c_str());
        std::string text;
        if (!read_stream(file.get(), text)) return fail(kIncludeCannotRead, path.c_str(), resolved.c_str());
        file.reset();
        compile(text, resolved, depth + 1, include_line);
    }

    CompiledTemplate& out_;
};

// The template run on this thread, for 模板写 to count its output against.
struct TemplateRun {
    RunState* rs;
    size_t written = 0;
    bool over_limit = false;
};
thread_local TemplateRun* current_run = nullptr;

class CurrentRunScope {
public:
    explicit CurrentRunScope(TemplateRun& run) : saved_(current_run) { current_run = &run; }
    ~CurrentRunScope() { current_run = saved_; }
    CurrentRunScope(const CurrentRunScope&) = delete;
    CurrentRunScope& operator=(const CurrentRunScope&) = delete;

private:
    TemplateRun* saved_;
};

Value* b_template_write(RunState& rs, BuiltinArgs args) {
    TemplateRun* run = current_run && current_run->rs == &rs ? current_run : nullptr;
    std::string display;
    for (Value* v : args) {
        std::string_view bytes;
        if (v->kind == Kind::String) {
            bytes = text_view(v);
        } else {
            display.clear();
            append_display(rs, display, v);
            if (display.size() > kMaxDisplayWrite) display.resize(kMaxDisplayWrite);
            bytes = display;
        }
        if (run) {
            // Checked while writing: a template stuck in a loop would
            // otherwise fill the disk before its run ever ends.
            run->written += bytes.size();
            if (run->written > kMaxRenderedBytes) {
                run->over_limit = true;
                raise_script_error(rs, 0, 0, "%s", kTooLarge);
            }
        }
        std::fwrite(bytes.data(), 1, bytes.size(), rs.out);
    }
    return null_value();
}

// Renders the template of a 渲染 or 渲染页 call into text.
std::string render(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 2, kUsage);
    if (args[0]->kind != Kind::String) raise_script_error(rs, 0, 0, "%s", kPathNotString);
    const Value* data = args.size() > 1 ? args[1] : nullptr;
    if (data && data->kind != Kind::Dict && data->kind != Kind::Null) raise_script_error(rs, 0, 0, "%s", kDataNotDict);
    if (data && data->kind == Kind::Null) data = nullptr;

    std::string given(text_view(args[0]).substr(0, text_view(args[0]).find('\0')));
    const char* current = rs.file_name && rs.file_name[0] ? rs.file_name : "?";
    std::string path = resolve_beside(rs.file_name ? rs.file_name : "", given);

    CompiledTemplate compiled;
    {
        FilePtr file(platform::open_file(path, "rb"));
        if (!file) raise_script_error(rs, 0, 0, kNotFound, given.c_str(), current);
        std::string text;
        if (!read_stream(file.get(), text)) raise_script_error(rs, 0, 0, kCannotRead, given.c_str());
        file.reset();
        if (data) template_emit_prelude(compiled, data);
        template_compile(compiled, text, path);
    }
    if (!compiled.error.empty()) raise_script_error(rs, 0, 0, "%s", compiled.error.c_str());

    FilePtr output(std::tmpfile());
    if (!output) raise_script_error(rs, 0, 0, "%s", kNoTempFile);
    RunStatePtr template_rs = new_run_state();
    if (!template_rs) raise_script_error(rs, 0, 0, "%s", kOutOfMemory);
    template_rs->out = output.get();
    if (data) {
        // The data is handed over as a copy bound to 数据 before the run:
        // the run states share no values.
        template_rs->globals = scope_new(*template_rs, nullptr);
        scope_define(*template_rs, template_rs->globals, "数据", copy_value(rs, *template_rs, data, 0));
    }

    TemplateRun run{template_rs.get()};
    int status;
    try {
        CurrentRunScope scope(run);
        install_builtins(*template_rs);
        register_builtin(*template_rs, "模板写", b_template_write);
        status = run_text(*template_rs, compiled.source.c_str(), path.c_str(), false);
    } catch (const std::bad_alloc&) {
        template_rs.reset();
        output.reset();
        raise_script_error(rs, 0, 0, "%s", kOutOfMemory);
    }
    if (run.over_limit) {
        template_rs.reset();
        output.reset();
        raise_script_error(rs, 0, 0, "%s", kTooLarge);
    }
    if (status != 0) {
        std::string_view error(template_rs->error_text, strnlen(template_rs->error_text, sizeof template_rs->error_text));
        std::string text = error.empty() ? std::string(kUnknownError) : template_map_error(compiled, path, error);
        template_rs.reset();
        output.reset();
        raise_script_error(rs, 0, 0, kRunFailed, given.c_str(), text.c_str());
    }
    // The run state goes first: it closes any redirection the template
    // left open and stops writing to the output.
    template_rs.reset();
    std::fflush(output.get());
    if (std::fseek(output.get(), 0, SEEK_END) != 0) raise_script_error(rs, 0, 0, "%s", kNoTempFile);
    long length = std::ftell(output.get());
    if (length < 0) raise_script_error(rs, 0, 0, "%s", kNoTempFile);
    if (static_cast<unsigned long>(length) > kMaxRenderedBytes) raise_script_error(rs, 0, 0, "%s", kTooLarge);
    std::string result(static_cast<size_t>(length), '\0');
    std::rewind(output.get());
    result.resize(std::fread(result.data(), 1, result.size(), output.get()));
    return result;
}

Value* b_render(RunState& rs, BuiltinArgs args) {
    std::string text = render(rs, args);
    return new_string(rs, text);
}

Value* b_render_page(RunState& rs, BuiltinArgs args) {
    if (WebRequest* request = web_request_of(rs)) {
        std::vector<ResponseHeader>& headers = request->response_headers;
        bool has_type = false;
        for (const ResponseHeader& h : headers) has_type = has_type || equals_ignoring_case(h.name, "Content-Type");
        if (!has_type && headers.size() < static_cast<size_t>(kMaxResponseHeaders))
            headers.push_back({"Content-Type", std::string(kHtmlContentType)});
    }
    std::string text = render(rs, args);
    std::fwrite(text.data(), 1, text.size(), rs.out);
    return null_value();
}

}  // namespace

void template_emit_prelude(CompiledTemplate& out, const Value* data) {
    for (int32_t i = 0; i < data->count; ++i) {
        const char* key = data->as.entries[i].key;
        // Other keys stay reachable through 数据; binding them would make
        // the whole template fail to parse.
        if (!is_identifier(key)) continue;
        out.source += "设 ";
        out.source += key;
        out.source += " = 数据[";
        append_quoted(out.source, key);
        out.source += "]\n";
        out.line_map.push_back(0);
    }
}

void template_compile(CompiledTemplate& out, std::string_view text, const std::string& path) {
    TemplateCompiler compiler(out);
    compiler.compile(text, path, 0, 0);
}

std::string template_map_error(const CompiledTemplate& compiled, std::string_view path, std::string_view error) {
    std::string kept(error);
    if (error.size() <= path.size() || error.substr(0, path.size()) != path || error[path.size()] != ':') return kept;
    size_t digits = path.size() + 1;
    size_t end = digits;
    int64_t line = 0;
    while (end < error.size() && error[end] >= '0' && error[end] <= '9' && end - digits < 9) {
        line = line * 10 + (error[end] - '0');
        ++end;
    }
    if (end == digits || line < 1 || static_cast<size_t>(line) > compiled.line_map.size()) return kept;
    int32_t template_line = compiled.line_map[static_cast<size_t>(line - 1)];
    if (template_line <= 0) return kept;
    std::string out(path);
    out += ':';
    out += std::to_string(template_line);
    out += error.substr(end);
    return out;
}

void register_template_builtins(RunState& rs) {
    register_builtin(rs, "渲染", b_render);
    register_builtin(rs, "渲染页", b_render_page);
}

}  // namespace vok
