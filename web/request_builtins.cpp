// The web family: what a script run for a web request sees of the request
// (请求, 上传文件) and how it shapes the response (响应码, 响应头, 输出),
// plus the URL, query and cookie helpers that work in any run.
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/builtins.h"
#include "core/limits.h"
#include "core/run_state.h"
#include "platform/platform.h"
#include "web/families.h"
#include "web/multipart.h"
#include "web/web_request.h"

namespace vok {

namespace {

constexpr const char* kWebModeOnly = "%s 只在 Web 模式下可用（用 vok --serve 或 --fcgi 启动）";
// A header value (set as a string or as display text) keeps at most this
// many bytes.
constexpr size_t kMaxHeaderValue = 4095;
// Header names taken from HTTP_ variables keep at most this many bytes.
constexpr size_t kMaxHeaderKey = 255;

// A dictionary filled with first-occurrence-wins entries. Request data is
// client-controlled, so new keys are appended without the linear search a
// plain dict_set makes: a body of many thousands of distinct names would
// otherwise cost quadratic time.
class FirstWinsDict {
public:
    explicit FirstWinsDict(RunState& rs) : rs_(rs), dict_(new_dict(rs)) {}

    Value* dict() const { return dict_; }

    // Adds the entry unless the key (up to its first NUL, as dictionary
    // keys are kept) is empty or present already.
    void add(std::string_view key_bytes, std::string_view value) {
        std::string key(key_bytes.substr(0, key_bytes.find('\0')));
        if (key.empty() || seen_.contains(key)) return;
        dict_append_new(rs_, dict_, key.c_str(), new_string(rs_, value));
        seen_.insert(std::move(key));
    }

private:
    RunState& rs_;
    Value* dict_;
    std::unordered_set<std::string> seen_;
};

// Query text into the dictionary: pieces split at "&", name and value at
// the first "=", both percent-decoded; empty names skipped, first wins.
void parse_query_into(FirstWinsDict& out, std::string_view text) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('&', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(pos, end - pos);
        pos = end + 1;
        if (piece.empty()) continue;
        size_t eq = piece.find('=');
        std::string name = percent_decode(piece.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1));
        out.add(name, value);
    }
}

// Cookie text into the dictionary: pairs separated by ";" (runs of ";"
// and spaces skipped), name and value at the first "=", which must not be
// the pair's first byte; nothing is trimmed.
void parse_cookies_into(FirstWinsDict& out, std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && (text[pos] == ';' || text[pos] == ' ')) ++pos;
        if (pos >= text.size()) break;
        size_t end = text.find(';', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view pair = text.substr(pos, end - pos);
        pos = end;
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        out.add(percent_decode(pair.substr(0, eq)), percent_decode(pair.substr(eq + 1)));
    }
}

std::string_view variable_or(const WebRequest& request, std::string_view name, std::string_view fallback) {
    std::optional<std::string_view> v = request.variable(name);
    return v ? *v : fallback;
}

// The header dictionary: HTTP_ variables without their prefix, and
// CONTENT_TYPE and CONTENT_LENGTH, in lower case with "-" for "_".
Value* header_dict(RunState& rs, const WebRequest& request) {
    Value* headers = new_dict(rs);
    for (const auto& [name, value] : request.variables) {
        std::string key;
        if (name.starts_with("HTTP_")) key = name.substr(5, kMaxHeaderKey);
        else if (name == "CONTENT_TYPE" || name == "CONTENT_LENGTH") key = name;
        else continue;
        for (char& c : key) {
            if (c == '_') c = '-';
            else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        dict_set(rs, headers, key.c_str(), new_string(rs, value));
    }
    return headers;
}

Value* file_dict(RunState& rs, const MultipartFile& file) {
    Value* d = new_dict(rs);
    dict_set(rs, d, "名", new_string(rs, file.filename));
    dict_set(rs, d, "临时路径", new_string(rs, file.temp_path));
    dict_set(rs, d, "大小", new_int(rs, file.size));
    dict_set(rs, d, "类型", new_string(rs, file.content_type));
    return d;
}

// The request dictionary, built on first use and cached in the request.
// It is retained once more than its holders count, so no sweep of the
// run state frees it while the run lasts; the request that caches it
// belongs to this run state for exactly that long.
Value* request_dict(RunState& rs, WebRequest& request) {
    if (request.cached_request) return request.cached_request;
    Value* d = new_dict(rs);
    dict_set(rs, d, "方法", new_string(rs, variable_or(request, "REQUEST_METHOD", "GET")));
    std::optional<std::string_view> path = request.variable("PATH_INFO");
    if (!path) path = request.variable("SCRIPT_NAME");
    dict_set(rs, d, "路径", new_string(rs, path ? *path : std::string_view("/")));
    std::string_view query = variable_or(request, "QUERY_STRING", "");
    dict_set(rs, d, "查询", new_string(rs, query));
    dict_set(rs, d, "协议", new_string(rs, variable_or(request, "SERVER_PROTOCOL", "HTTP/1.1")));
    dict_set(rs, d, "地址", new_string(rs, variable_or(request, "REMOTE_ADDR", "")));
    dict_set(rs, d, "头", header_dict(rs, request));
    std::string_view body = request.body ? std::string_view(*request.body) : std::string_view();
    dict_set(rs, d, "体", new_string(rs, body));

    FirstWinsDict params(rs);
    parse_query_into(params, query);
    std::string_view content_type = variable_or(request, "CONTENT_TYPE", "");
    if (content_type.starts_with("application/x-www-form-urlencoded") && !body.empty())
        parse_query_into(params, body);
    Value* files = new_dict(rs);
    if (content_type.starts_with("multipart/form-data")) {
        MultipartForm form = parse_multipart(request, content_type, body);
        for (const MultipartField& field : form.fields) params.add(field.name, field.value);
        for (const MultipartFile& file : form.files) dict_set(rs, files, file.field.c_str(), file_dict(rs, file));
    }
    dict_set(rs, d, "参数", params.dict());
    FirstWinsDict cookies(rs);
    parse_cookies_into(cookies, variable_or(request, "HTTP_COOKIE", ""));
    dict_set(rs, d, "cookie", cookies.dict());
    dict_set(rs, d, "文件", files);
    dict_set(rs, d, "脚本", new_string(rs, request.script_path));
    retain_value(d);
    request.cached_request = d;
    return d;
}

std::string_view string_text_or_raise(RunState& rs, const Value* v, const char* message) {
    if (v->kind != Kind::String) raise_script_error(rs, 0, 0, "%s", message);
    return text_view(v);
}

Value* b_request(RunState& rs, BuiltinArgs args) {
    if (!args.empty()) raise_script_error(rs, 0, 0, "请求 不接受参数");
    return request_dict(rs, require_web_request(rs, "请求"));
}

Value* b_status(RunState& rs, BuiltinArgs args) {
    if (args.size() != 1) raise_script_error(rs, 0, 0, "响应码 需要 1 个参数");
    WebRequest& request = require_web_request(rs, "响应码");
    const Value* v = args[0];
    if (!is_number(v)) raise_script_error(rs, 0, 0, "响应码 的参数应为整数");
    // Floats are truncated toward zero; anything that cannot land in the
    // range (NaN, huge values) is simply out of it.
    double d = number_as_double(v);
    int64_t status = v->kind == Kind::Int ? v->as.i : (std::isfinite(d) && std::fabs(d) < 1e9 ? static_cast<int64_t>(d) : 0);
    if (status < 100 || status > 599) raise_script_error(rs, 0, 0, "响应码 应在 100-599");
    request.response_status = static_cast<int32_t>(status);
    return new_int(rs, status);
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

Value* b_header(RunState& rs, BuiltinArgs args) {
    if (args.size() != 2) raise_script_error(rs, 0, 0, "响应头 需要 2 个参数：名, 值");
    WebRequest& request = require_web_request(rs, "响应头");
    std::string_view name = string_text_or_raise(rs, args[0], "响应头 的第 1 个参数应为字符串");
    if (request.response_headers.size() >= static_cast<size_t>(kMaxResponseHeaders))
        raise_script_error(rs, 0, 0, "响应头 最多 %d 个", kMaxResponseHeaders);
    if (name.empty()) raise_script_error(rs, 0, 0, "响应头：名字不能为空");
    if (has_line_break(name)) raise_script_error(rs, 0, 0, "响应头：名字里不能有换行");
    if (name.find(':') != std::string_view::npos) raise_script_error(rs, 0, 0, "响应头：名字里不能有冒号");
    std::string value;
    if (args[1]->kind == Kind::String) {
        std::string_view text = text_view(args[1]);
        if (has_line_break(text)) raise_script_error(rs, 0, 0, "响应头：值里不能有换行");
        value.assign(text.substr(0, kMaxHeaderValue));
    } else {
        // The display text of a list or dictionary may carry line breaks
        // of the strings inside; they are dropped so the value stays on
        // its header line.
        std::string text;
        append_display(rs, text, args[1]);
        for (char c : text)
            if (c != '\r' && c != '\n') value += c;
        if (value.size() > kMaxHeaderValue) value.resize(kMaxHeaderValue);
    }
    for (ResponseHeader& h : request.response_headers) {
        if (h.name == name) {
            h.value = std::move(value);
            return null_value();
        }
    }
    request.response_headers.push_back({std::string(name), std::move(value)});
    return null_value();
}

Value* b_output(RunState& rs, BuiltinArgs args) {
    if (args.empty()) raise_script_error(rs, 0, 0, "输出 需要至少 1 个参数");
    // Script threads may write to the same stream: the piece stays whole.
    platform::StreamLock lock(rs.out);
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) std::fputc(' ', rs.out);
        print_value(rs, rs.out, args[i]);
    }
    return null_value();
}

Value* b_url_encode(RunState& rs, BuiltinArgs args) {
    if (args.size() != 1) raise_script_error(rs, 0, 0, "网址编码 需要 1 个参数");
    std::string_view s = string_text_or_raise(rs, args[0], "网址编码 的参数应为字符串");
    s = s.substr(0, s.find('\0'));
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
            b == '_' || b == '~') {
            out += c;
        } else if (b == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    if (out.size() > static_cast<size_t>(INT32_MAX - 1)) raise_script_error(rs, 0, 0, "网址编码：内存不足");
    return new_string(rs, out);
}

Value* b_url_decode(RunState& rs, BuiltinArgs args) {
    if (args.size() != 1) raise_script_error(rs, 0, 0, "网址解码 需要 1 个参数");
    std::string_view s = string_text_or_raise(rs, args[0], "网址解码 的参数应为字符串");
    std::string out = percent_decode(s);
    return new_string(rs, std::string_view(out).substr(0, out.find('\0')));
}

Value* b_parse_query(RunState& rs, BuiltinArgs args) {
    if (args.size() != 1) raise_script_error(rs, 0, 0, "解析查询 需要 1 个参数");
    std::string_view s = string_text_or_raise(rs, args[0], "解析查询 的参数应为字符串");
    FirstWinsDict out(rs);
    parse_query_into(out, s);
    return out.dict();
}

Value* b_parse_cookie(RunState& rs, BuiltinArgs args) {
    if (args.size() != 1) raise_script_error(rs, 0, 0, "解析cookie 需要 1 个参数");
    std::string_view s = string_text_or_raise(rs, args[0], "解析cookie 的参数应为字符串");
    FirstWinsDict out(rs);
    parse_cookies_into(out, s);
    return out.dict();
}

Value* b_upload(RunState& rs, BuiltinArgs args) {
    if (args.size() != 1) raise_script_error(rs, 0, 0, "上传文件 需要 1 个参数：字段名");
    std::string_view name = string_text_or_raise(rs, args[0], "上传文件 的参数应为字符串");
    WebRequest& request = require_web_request(rs, "上传文件");
    Value* files = dict_get(request_dict(rs, request), "文件");
    if (!files || files->kind != Kind::Dict) return null_value();
    Value* file = dict_get(files, std::string(name).c_str());
    return file ? file : null_value();
}

}  // namespace

WebRequest& require_web_request(RunState& rs, const char* builtin) {
    WebRequest* request = web_request_of(rs);
    if (!request) raise_script_error(rs, 0, 0, kWebModeOnly, builtin);
    return *request;
}

void register_web_builtins(RunState& rs) {
    register_builtin(rs, "请求", b_request);
    register_builtin(rs, "响应码", b_status);
    register_builtin(rs, "响应头", b_header);
    register_builtin(rs, "输出", b_output);
    register_builtin(rs, "网址编码", b_url_encode);
    register_builtin(rs, "网址解码", b_url_decode);
    register_builtin(rs, "解析查询", b_parse_query);
    register_builtin(rs, "解析cookie", b_parse_cookie);
    register_builtin(rs, "上传文件", b_upload);
}

}  // namespace vok
