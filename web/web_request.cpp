// Script request execution: the per-request record, the mapping of URL
// paths to files under the document root, the run of a .vok script for one
// request and the assembly of its response.
#include "web/web_request.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/runner.h"
#include "core/shared_output.h"
#include "platform/filesystem.h"
#include "platform/platform.h"
#include "web/bridge_script.h"
#include "web/http_text.h"

namespace vok {

namespace {

constexpr const char kNotFoundBody[] = "404 找不到对应的脚本\n";
constexpr const char kInternalErrorBody[] = "500 服务器内部错误\n";
constexpr const char kScriptFailedFormat[] = "500 脚本执行失败\n\n%s\n";
constexpr const char kIndexScript[] = "index.vok";
constexpr const char kIndexPage[] = "index.html";
// Room the mapped path keeps free for "/index.vok" and its terminator.
constexpr size_t kIndexReserve = 12;
// Longest script path a front end may name, terminator excluded.
constexpr size_t kMaxScriptPath = kWebPathCapacity - 1;

bool is_separator(char c) { return c == '/' || c == '\\'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_existing_file(std::string_view path) {
    std::optional<platform::PathInfo> info = platform::examine_path(path);
    return info && !info->is_directory;
}

bool is_existing_directory(std::string_view path) {
    std::optional<platform::PathInfo> info = platform::examine_path(path);
    return info && info->is_directory;
}

// URL paths that could leave the document root or name another file than
// they seem to: parent steps, drive or stream names (":"), a last
// component the Windows file system would trim (trailing dot or space),
// and NUL bytes, which would cut the path at the system boundary.
bool is_refused_url_path(std::string_view url) {
    if (url.find("..") != std::string_view::npos) return true;
    if (url.find(':') != std::string_view::npos) return true;
    if (url.find('\0') != std::string_view::npos) return true;
    if (!url.empty() && !is_separator(url.back()) && (url.back() == '.' || url.back() == ' ')) return true;
    return false;
}

// The script a request names: SCRIPT_FILENAME when the front end set it,
// else PATH_INFO under the document root. Nothing when it names no .vok
// file.
std::optional<std::string> script_of_request(const WebRequest& request) {
    std::optional<std::string> path;
    std::optional<std::string_view> given = request.variable("SCRIPT_FILENAME");
    if (given && !given->empty()) {
        if (given->size() > kMaxScriptPath) return std::nullopt;
        path = std::string(*given);
    } else {
        path = map_url_to_file(request.document_root, request.variable("PATH_INFO").value_or(""));
    }
    if (!path || path->size() < 4 || !ends_with_ignoring_case(*path, ".vok") || !is_existing_file(*path))
        return std::nullopt;
    return path;
}

// Runs the script at path with its output (and that of the script threads
// it starts) collected in memory. Fills status and body; the script's
// error, if any, replaces its output.
void run_script_for(WebRequest& request, const std::string& path, WebResponse& response) {
    std::shared_ptr<SharedOutput> output = SharedOutput::open();
    RunStatePtr rs = output ? new_run_state() : nullptr;
    if (!rs) {
        response.status = 500;
        response.body = kInternalErrorBody;
        return;
    }
    rs->out = output->stream();
    rs->shared_output = output;
    rs->host = &request;
    request.script_path = path;
    int rc;
    try {
        rc = run_file(*rs, request.script_path.c_str(), false);
    } catch (const std::bad_alloc&) {
        rs->host = nullptr;
        request.cached_request = nullptr;
        rs.reset();
        output->take();
        response.status = 500;
        response.body = kInternalErrorBody;
        return;
    }
    rs->host = nullptr;
    // The cached 请求 dictionary lives in the run state's heap.
    request.cached_request = nullptr;

    if (rc != 0) {
        std::string error(rs->error_text, strnlen(rs->error_text, sizeof rs->error_text));
        rs.reset();
        output->take();
        response.status = 500;
        response.body.resize(sizeof kScriptFailedFormat + error.size());
        int n = std::snprintf(response.body.data(), response.body.size(), kScriptFailedFormat, error.c_str());
        response.body.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return;
    }
    // The run state goes first: it closes any redirection the script left
    // open and stops writing to the output stream.
    rs.reset();
    response.body = output->take();
    response.status = static_cast<uint32_t>(request.response_status);
}

}  // namespace

WebRequest::~WebRequest() {
    for (const std::string& path : upload_files) platform::remove_file(path);
}

void WebRequest::set_variable(std::string_view name, std::string_view value) {
    if (name.empty() || variable(name)) return;
    variables.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string_view> WebRequest::variable(std::string_view name) const {
    for (const auto& [n, v] : variables)
        if (n == name) return std::string_view(v);
    return std::nullopt;
}

const char* status_text(int status) {
    switch (status) {
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Payload Too Large";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "OK";
    }
}

std::string percent_decode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c == '%' && i + 2 < bytes.size() && hex_digit(bytes[i + 1]) >= 0 && hex_digit(bytes[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(bytes[i + 1]) * 16 + hex_digit(bytes[i + 2]));
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> map_url_to_file(const char* root, std::string_view url_path) {
    if (url_path.empty()) url_path = "/";
    if (is_refused_url_path(url_path)) return std::nullopt;

    std::string out;
    std::string_view root_text = root ? std::string_view(root) : std::string_view();
    if (!root_text.empty()) {
        if (root_text.size() >= kWebPathCapacity - 2) return std::nullopt;
        out = root_text;
        if (!is_separator(out.back())) out += '/';
    }
    // Without a root the path stays relative to the working directory, so
    // that a URL never names an absolute path.
    bool relative = out.empty();
    for (char c : url_path) {
        if (is_separator(c)) {
            if (out.empty() ? relative : is_separator(out.back())) continue;
            c = '/';
        }
        // A cut path could name another file than the URL did.
        if (out.size() >= kWebPathCapacity - kIndexReserve) return std::nullopt;
        out += c;
    }

    if (out.empty() || out.back() == '/' || out.back() == '\\') {
        if (out.size() + std::strlen(kIndexScript) >= kWebPathCapacity) return std::nullopt;
        out += kIndexScript;
    } else if (is_existing_directory(out)) {
        if (out.size() + 1 + std::strlen(kIndexScript) >= kWebPathCapacity) return std::nullopt;
        out += '/';
        out += kIndexScript;
    }
    return out;
}

std::optional<std::string> resolve_request_path(const char* root, std::string_view url_path) {
    std::optional<std::string> path = map_url_to_file(root, url_path);
    if (!path) return std::nullopt;
    const size_t index_length = std::strlen(kIndexScript);
    if (!is_existing_file(*path) && path->size() > index_length && ends_with_ignoring_case(*path, kIndexScript)) {
        std::string page = path->substr(0, path->size() - index_length) + kIndexPage;
        if (is_existing_file(page)) path = std::move(page);
    }
    if (path->size() >= kWebPathCapacity) return std::nullopt;
    return path;
}

std::optional<std::string_view> response_content_type(const WebRequest& request) {
    std::optional<std::string_view> found;
    for (const ResponseHeader& h : request.response_headers)
        if (equals_ignoring_case(h.name, "Content-Type")) found = h.value;
    return found;
}

void run_web_script(WebRequest& request, WebResponse& response) {
    response = WebResponse{};
    std::optional<std::string> path = script_of_request(request);
    if (path) {
        run_script_for(request, *path, response);
    } else {
        response.status = 404;
        response.body = kNotFoundBody;
    }
    inject_bridge(response, response_content_type(request));
}

void inject_bridge(WebResponse& response, std::optional<std::string_view> content_type) {
    std::optional<std::string> enabled = platform::env_value("VOK_QIAO");
    if (!enabled || enabled->empty() || response.body.empty()) return;
    if (content_type && content_type->find("html") == std::string_view::npos) return;
    constexpr std::string_view script = kBridgeScript;
    if (script.empty()) return;

    // After the first "<head" tag (any case, so "<header" counts too), or
    // at the very start when there is none.
    size_t insert_at = 0;
    const std::string& body = response.body;
    for (size_t i = 0; i + 5 <= body.size(); ++i) {
        if (equals_ignoring_case(std::string_view(body).substr(i, 5), "<head")) {
            size_t close = body.find('>', i);
            if (close != std::string::npos) insert_at = close + 1;
            break;
        }
    }
    std::string injected;
    injected.reserve(body.size() + 19 + script.size());
    injected.append(body, 0, insert_at);
    injected += "<script>\n";
    injected += script;
    injected += "</script>\n";
    injected.append(body, insert_at, std::string::npos);
    response.body = std::move(injected);
}

}  // namespace vok
