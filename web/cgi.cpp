// Classic CGI: the web server starts one process per request, passes the
// request in environment variables and the body on standard input, and
// reads the response (a header block, then the body) from standard output.
#include "web/cgi.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/platform.h"
#include "platform/process.h"
#include "web/http_text.h"
#include "web/response_head.h"

namespace vok {

namespace {

// The variables besides HTTP_* that describe a request.
constexpr std::string_view kCgiNames[] = {
    "REQUEST_METHOD", "QUERY_STRING",  "PATH_INFO",       "PATH_TRANSLATED", "SCRIPT_NAME",
    "SCRIPT_FILENAME", "DOCUMENT_ROOT", "CONTENT_TYPE",   "CONTENT_LENGTH",  "SERVER_PROTOCOL",
    "SERVER_NAME",    "SERVER_PORT",   "SERVER_SOFTWARE", "REMOTE_ADDR",     "REMOTE_PORT",
    "REMOTE_HOST",    "HTTPS",         "AUTH_TYPE",       "REMOTE_USER",     "GATEWAY_INTERFACE",
};

bool is_cgi_name(std::string_view name) {
    if (starts_with_ignoring_case(name, "HTTP_")) return true;
    return std::any_of(std::begin(kCgiNames), std::end(kCgiNames),
                       [&](std::string_view known) { return equals_ignoring_case(name, known); });
}

// The body length CONTENT_LENGTH announces, cut to the limit; 0 when it is
// absent, not a number or not above 0.
size_t announced_body_length(const WebRequest& request) {
    std::optional<std::string_view> text = request.variable("CONTENT_LENGTH");
    if (!text) return 0;
    long long value = std::atoll(std::string(*text).c_str());
    if (value <= 0) return 0;
    return static_cast<size_t>(std::min<long long>(value, static_cast<long long>(kMaxCgiBodyBytes)));
}

}  // namespace

void add_cgi_variables(WebRequest& request, std::span<const std::string> entries) {
    for (const std::string& entry : entries) {
        size_t equals = entry.find('=');
        if (equals == std::string::npos) continue;
        std::string_view name(entry.data(), equals);
        if (is_cgi_name(name)) request.set_variable(name, std::string_view(entry).substr(equals + 1));
    }
}

int serve_cgi(const char* root) {
    // Standard input and output are the web server's: no child or script
    // thread may read or write them.
    platform::reserve_standard_streams();
    WebRequest request(root);
    add_cgi_variables(request, platform::environment_entries());
    if (size_t length = announced_body_length(request)) {
        std::string body(length, '\0');
        body.resize(std::fread(body.data(), 1, length, stdin));
        request.body = std::move(body);
    }
    WebResponse response;
    run_web_script(request, response);
    const std::string head = write_script_head(HeadForm::gateway(), request, response);
    std::fwrite(head.data(), 1, head.size(), stdout);
    std::fwrite(response.body.data(), 1, response.body.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace vok
