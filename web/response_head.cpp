// Response heads for every front end: the status in the form's way, the
// header lines in a fixed order, and the framing lines of the built-in
// server.
#include "web/response_head.h"

#include <vector>

#include "web/http_text.h"

namespace vok {

namespace {

constexpr std::string_view kServerLine = "Server: Vok/0.9.7\r\n";

// The text with carriage returns and line feeds left out.
std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

void append_line(std::string& head, std::string_view name, std::string_view value) {
    head += one_line(name);
    head += ": ";
    head += one_line(value);
    head += "\r\n";
}

// Headers that say where a body ends. A script's own would contradict the
// body that is sent (the built-in server frames it itself, and a web
// server in front trusts them and waits for bytes that never come), so
// they are never passed on.
bool is_framing_header(std::string_view name) {
    return equals_ignoring_case(name, "Content-Length") || equals_ignoring_case(name, "Transfer-Encoding");
}

}  // namespace

std::string write_head(const HeadForm& form, HeadStatus status, std::span<const HeadLine> lines) {
    const bool http = form.front == HeadForm::Front::Http;
    std::string head = http ? "HTTP/1.1 " : "Status: ";
    head += std::to_string(status.code);
    head += ' ';
    head += status.reason ? status.reason : status_text(status.code);
    head += "\r\n";
    for (const HeadLine& line : lines) append_line(head, line.name, line.value);
    if (http) {
        append_line(head, "Date", format_http_date(form.date));
        head += kServerLine;
        append_line(head, "Connection", form.keep_alive ? "keep-alive" : "close");
    }
    head += "\r\n";
    return head;
}

std::string write_script_head(const HeadForm& form, const WebRequest& request, const WebResponse& response) {
    const bool http = form.front == HeadForm::Front::Http;
    // The names as they will be written decide, so that what a client
    // reads as Content-Type is what counts as one.
    std::vector<std::string> names;
    names.reserve(request.response_headers.size());
    bool has_type = false;
    for (const ResponseHeader& h : request.response_headers) {
        names.push_back(one_line(h.name));
        if (equals_ignoring_case(names.back(), "Content-Type")) has_type = true;
    }

    std::vector<HeadLine> lines;
    lines.reserve(names.size() + 2);
    if (http && !has_type) lines.push_back({"Content-Type", kHtmlContentType});
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].empty() || is_framing_header(names[i])) continue;
        lines.push_back({names[i], request.response_headers[i].value});
    }
    if (!http && !has_type) lines.push_back({"Content-Type", kHtmlContentType});
    const std::string length = std::to_string(response.body.size());
    if (http && status_allows_body(static_cast<int>(response.status))) lines.push_back({"Content-Length", length});
    return write_head(form, {static_cast<int>(response.status)}, lines);
}

}  // namespace vok
