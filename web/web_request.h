// One web request on its way through a script, and the response that comes
// out. Every front end (the HTTP server, FastCGI, CGI) builds a WebRequest,
// hands it to run_web_script and sends the WebResponse back; the request
// builtins reach the request through the run state while the script runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_state.h"

namespace vok {

// Response headers a script may set; more are ignored.
inline constexpr int kMaxResponseHeaders = 64;
// Upload files the multipart parser keeps per request.
inline constexpr int kMaxUploadFiles = 8;
// Room for a mapped file path, terminator included.
inline constexpr size_t kWebPathCapacity = 1024;

struct ResponseHeader {
    std::string name;
    std::string value;
};

struct WebRequest {
    explicit WebRequest(const char* document_root = nullptr) : document_root(document_root) {}
    // Deletes every upload file from disk (errors ignored).
    ~WebRequest();
    WebRequest(const WebRequest&) = delete;
    WebRequest& operator=(const WebRequest&) = delete;

    // CGI-style variables (REQUEST_METHOD, HTTP_USER_AGENT, ...). The first
    // value stored under a name wins; empty names are ignored. Values may
    // hold any bytes.
    void set_variable(std::string_view name, std::string_view value);
    // The value stored under exactly this name, or nothing.
    std::optional<std::string_view> variable(std::string_view name) const;

    std::vector<std::pair<std::string, std::string>> variables;
    std::optional<std::string> body;  // absent when the request had none

    // The response as the script shapes it: the status 响应码 set and the
    // headers 响应头 set, in the order first set (at most
    // kMaxResponseHeaders).
    int32_t response_status = 200;
    std::vector<ResponseHeader> response_headers;
    Value* cached_request = nullptr;        // the dictionary 请求 built, in the run state's heap
    std::vector<std::string> upload_files;  // temporary files of the multipart parser; at most kMaxUploadFiles

    const char* document_root = nullptr;  // borrowed; may be null
    std::string script_path;              // set by run_web_script
};

// What a script run answers; each front end writes the head for it
// (write_script_head) from this and the request's response headers.
struct WebResponse {
    std::string body;
    uint32_t status = 200;
};

// The reason phrase of a status ("OK" for any status it does not know).
const char* status_text(int status);

// "%XX" (two hex digits, either case) becomes that byte and "+" a space;
// a "%" without two digits stays as it is.
std::string percent_decode(std::string_view bytes);

// The file a URL path names under the document root, or nothing when the
// path is refused or does not fit kWebPathCapacity. A path ending in "/" or
// naming a directory maps to its index.vok.
std::optional<std::string> map_url_to_file(const char* root, std::string_view url_path);
// As map_url_to_file, then a missing index.vok falls back to an existing
// index.html beside it (the HTTP server's choice of file).
std::optional<std::string> resolve_request_path(const char* root, std::string_view url_path);

// Runs the request's script in a fresh run state and fills the response.
// Never fails as a whole: a missing script gives 404, a failing one 500.
// The headers the script set stay in the request.
void run_web_script(WebRequest& request, WebResponse& response);

// The value of the last response header named Content-Type (any case), or
// nothing when the script set none.
std::optional<std::string_view> response_content_type(const WebRequest& request);

// Puts the desktop bridge script into an HTML body when VOK_QIAO is set.
void inject_bridge(WebResponse& response, std::optional<std::string_view> content_type);

// The request a run state is serving, or null outside web mode: the front
// end keeps it in the run state's host pointer for the length of the run.
inline WebRequest* web_request_of(const RunState& rs) { return static_cast<WebRequest*>(rs.host); }

// The current web request of the run state; outside web mode raises
// "%s 只在 Web 模式下可用（用 vok --serve 或 --fcgi 启动）" with the builtin's name.
WebRequest& require_web_request(RunState& rs, const char* builtin);

}  // namespace vok
