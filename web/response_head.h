// The head of every response the web front ends send, written in one
// place. The built-in HTTP server opens it with a status line and frames
// every body itself; CGI and FastCGI hand the web server in front a
// "Status:" header and leave the status line and the framing to it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "web/web_request.h"

namespace vok {

// The content type of script output that names none, and that of the
// servers' own short text answers.
inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";
inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";

// The form of head a front end writes.
struct HeadForm {
    enum class Front {
        // The built-in server: "HTTP/1.1 <status> <reason>" first, then the
        // lines, then Date, Server and Connection. A script's head starts
        // with the default Content-Type when the script set none and ends
        // with the body's Content-Length.
        Http,
        // CGI and FastCGI: a "Status: <status> <reason>" line, then the
        // lines; the web server in front frames the body. A script's
        // headers come first, the default Content-Type after them.
        Gateway,
    };
    Front front = Front::Gateway;
    bool keep_alive = false;  // Http: "Connection: keep-alive", else "close"
    int64_t date = 0;         // Http: the time of the Date line, in Unix seconds

    static HeadForm http(bool keep_alive, int64_t date) { return {Front::Http, keep_alive, date}; }
    static HeadForm gateway() { return {}; }
};

// A status and its reason phrase; without one, status_text gives it.
struct HeadStatus {
    int code = 200;
    const char* reason = nullptr;
};

// One header line. Carriage returns and line feeds in either part are
// left out when it is written, so that no text can end the head early or
// add lines of its own.
struct HeadLine {
    std::string_view name;
    std::string_view value;
};

// Whether a response of this status may carry a body: 1xx, 204 and 304
// answers never do, so they get neither a body nor a Content-Length.
inline bool status_allows_body(int status) { return status >= 200 && status != 204 && status != 304; }

// A whole head, the empty line included: the status in the form's way,
// the lines in the order given, then the lines the form adds itself.
std::string write_head(const HeadForm& form, HeadStatus status, std::span<const HeadLine> lines);

// The head of a script's response: its status, the headers the script
// set in the order first set, the default Content-Type when the script
// set none, framed as the form frames it (the built-in server's
// Content-Length only for a status that allows a body). Nameless headers and the
// script's own Content-Length and Transfer-Encoding are left out.
std::string write_script_head(const HeadForm& form, const WebRequest& request, const WebResponse& response);

}  // namespace vok
