// Response heads, byte for byte, in the form of each front end: the
// built-in server's status line and framing lines, the "Status:" header
// of CGI and FastCGI, and where each puts a script's headers and the
// default Content-Type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/response_head.h"

namespace vok {
namespace {

constexpr int64_t kDate = 784111777;
const std::string kHttpTail = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nServer: Vok/0.9.7\r\n";
const std::string kHtml = "Content-Type: text/html; charset=utf-8\r\n";

TEST(ResponseHead, ScriptHeadsInEachForm) {
    const HeadForm http = HeadForm::http(true, kDate);
    const HeadForm http_closing = HeadForm::http(false, kDate);
    const HeadForm gateway = HeadForm::gateway();
    const std::vector<ResponseHeader> framing = {{"X-A", "1"},
                                                 {"content-type", "text/plain"},
                                                 {"Content-Length", "99"},
                                                 {"transfer-encoding", "chunked"},
                                                 {"X-B", "2"}};
    // Names and values with line breaks (which no builtin lets through) are
    // written without them, and a name that is nothing else is left out.
    const std::vector<ResponseHeader> broken = {{"\r\n", "v"}, {"Content-\r\nType", "a\nb"}};

    struct Case {
        const char* what;
        HeadForm form;
        uint32_t status;
        std::vector<ResponseHeader> headers;
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"http default type", http, 200, {}, "hello",
         "HTTP/1.1 200 OK\r\n" + kHtml + "Content-Length: 5\r\n" + kHttpTail + "Connection: keep-alive\r\n\r\n"},
        {"gateway default type", gateway, 200, {}, "hello", "Status: 200 OK\r\n" + kHtml + "\r\n"},
        // A script's own framing headers would contradict the body sent:
        // they go in both forms. Its Content-Type keeps its place.
        {"http own type and framing", http_closing, 201, framing, "made\n",
         "HTTP/1.1 201 Created\r\nX-A: 1\r\ncontent-type: text/plain\r\nX-B: 2\r\nContent-Length: 5\r\n" + kHttpTail +
             "Connection: close\r\n\r\n"},
        {"gateway own type and framing", gateway, 201, framing, "made\n",
         "Status: 201 Created\r\nX-A: 1\r\ncontent-type: text/plain\r\nX-B: 2\r\n\r\n"},
        {"http status without a phrase", http, 418, {{"X-A", "1"}}, "",
         "HTTP/1.1 418 OK\r\n" + kHtml + "X-A: 1\r\nContent-Length: 0\r\n" + kHttpTail + "Connection: keep-alive\r\n\r\n"},
        {"gateway status without a phrase", gateway, 418, {{"X-A", "1"}}, "",
         "Status: 418 OK\r\nX-A: 1\r\n" + kHtml + "\r\n"},
        {"http line breaks", http, 200, broken, "",
         "HTTP/1.1 200 OK\r\nContent-Type: ab\r\nContent-Length: 0\r\n" + kHttpTail + "Connection: keep-alive\r\n\r\n"},
        {"gateway line breaks", gateway, 200, broken, "", "Status: 200 OK\r\nContent-Type: ab\r\n\r\n"},
    };
    for (const Case& c : cases) {
        WebRequest request;
        request.response_headers = c.headers;
        WebResponse response;
        response.status = c.status;
        response.body = c.body;
        EXPECT_EQ(write_script_head(c.form, request, response), c.expected) << c.what;
    }
}

TEST(ResponseHead, FixedHeadsKeepTheirLinesInOrder) {
    const HeadLine range[] = {{"Content-Range", "bytes */10"}, {"Content-Length", "0"}};
    EXPECT_EQ(write_head(HeadForm::http(false, kDate), {416, "Range Not Satisfiable"}, range),
              "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */10\r\nContent-Length: 0\r\n" + kHttpTail +
                  "Connection: close\r\n\r\n");
    const HeadLine plain[] = {{"Content-Type", kPlainTextContentType}};
    EXPECT_EQ(write_head(HeadForm::gateway(), {413}, plain),
              "Status: 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
}

}  // namespace
}  // namespace vok
