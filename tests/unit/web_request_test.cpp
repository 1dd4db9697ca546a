// Script request execution: which file a URL path names under the document
// root (and which it must never name), the run of a script for a request
// and the response that comes out, and the bridge injection into HTML.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "web/bridge_script.h"
#include "web/response_head.h"
#include "web/web_request.h"

namespace vok {
namespace {

namespace fs = std::filesystem;

const std::string kDefaultHead = "Content-Type: text/html; charset=utf-8\r\n";
const std::string kBridge = std::string("<script>\n") + kBridgeScript + "</script>\n";

void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Each test works in a directory of its own and leaves VOK_QIAO as it
// found it.
class WebRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vok_web_request_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        root_ = dir_.string();
        if (const char* old = std::getenv("VOK_QIAO")) saved_qiao_ = old;
        unsetenv("VOK_QIAO");
    }
    void TearDown() override {
        if (saved_qiao_) setenv("VOK_QIAO", saved_qiao_->c_str(), 1);
        else unsetenv("VOK_QIAO");
        fs::remove_all(dir_);
    }

    // A script's response with the head CGI and FastCGI send for it.
    struct Served : WebResponse {
        std::string header_block;
    };

    // Runs the request as one for `url`.
    Served serve(WebRequest& request, const std::string& url) {
        request.set_variable("PATH_INFO", url);
        Served served;
        run_web_script(request, served);
        served.header_block = write_script_head(HeadForm::gateway(), request, served);
        return served;
    }
    // Writes the script under the root and runs it as a request for it.
    Served serve_script(const std::string& name, const std::string& source) {
        write(dir_ / name, source);
        WebRequest request(root_.c_str());
        return serve(request, "/" + name);
    }

    fs::path dir_;
    std::string root_;
    std::optional<std::string> saved_qiao_;
};

TEST_F(WebRequestTest, UrlPathsMapUnderTheRootWithIndexFallback) {
    write(dir_ / "a" / "b.vok", "");
    write(dir_ / "both" / "index.vok", "");
    write(dir_ / "both" / "index.html", "");
    write(dir_ / "page" / "index.html", "");
    fs::create_directories(dir_ / "empty");
    write(dir_ / "notes.txt", "");

    struct Case {
        const char* url;
        std::optional<std::string> mapped;    // relative to the root; nothing: refused
        std::optional<std::string> resolved;  // the HTTP server's choice
    };
    const std::vector<Case> cases = {
        {"", "index.vok", "index.vok"},
        {"/", "index.vok", "index.vok"},
        {"//a\\\\b.vok", "a/b.vok", "a/b.vok"},
        {"\\a/b.vok", "a/b.vok", "a/b.vok"},
        {"/notes.txt", "notes.txt", "notes.txt"},
        {"/missing.vok", "missing.vok", "missing.vok"},
        // A directory prefers index.vok, then index.html; with neither the
        // index.vok path stays (and the script run answers 404).
        {"/both/", "both/index.vok", "both/index.vok"},
        {"/both", "both/index.vok", "both/index.vok"},
        {"/page/", "page/index.vok", "page/index.html"},
        {"/page", "page/index.vok", "page/index.html"},
        {"/page/INDEX.VOK", "page/INDEX.VOK", "page/index.html"},
        {"/empty/", "empty/index.vok", "empty/index.vok"},
        // Paths that could leave the root or name another file than they seem.
        {"/../secret.vok", std::nullopt, std::nullopt},
        {"/a/..", std::nullopt, std::nullopt},
        {"/a\\..\\..\\etc\\passwd", std::nullopt, std::nullopt},
        {"/..%2f", std::nullopt, std::nullopt},
        {"/c:/x.vok", std::nullopt, std::nullopt},
        {"/a/b.vok::$DATA", std::nullopt, std::nullopt},
        {"/a/b.vok.", std::nullopt, std::nullopt},
        {"/a/b.vok ", std::nullopt, std::nullopt},
        {"/a\\b.vok.", std::nullopt, std::nullopt},
        {"/.", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto expect = [&](const std::optional<std::string>& got, const std::optional<std::string>& want) {
            if (!want) EXPECT_EQ(got, std::nullopt);
            else EXPECT_EQ(got, root_ + "/" + *want);
        };
        expect(map_url_to_file(root_.c_str(), c.url), c.mapped);
        expect(resolve_request_path(root_.c_str(), c.url), c.resolved);
    }
}

TEST_F(WebRequestTest, UrlPathEdgesOfRootAndLength) {
    // A NUL byte would cut the path at the system boundary.
    EXPECT_EQ(map_url_to_file(root_.c_str(), std::string("/a\0.txt/b.vok", 13)), std::nullopt);
    // Percent-encoded dots are refused once decoded, which every front end does first.
    EXPECT_EQ(map_url_to_file(root_.c_str(), percent_decode("/%2e%2e/x.vok")), std::nullopt);
    EXPECT_EQ(map_url_to_file(root_.c_str(), percent_decode("/%2E%2e%5cx.vok")), std::nullopt);

    // A root that already ends in a separator gets none added.
    EXPECT_EQ(map_url_to_file((root_ + "/").c_str(), "/x.vok"), root_ + "/x.vok");
    // Without a root the path stays relative, never absolute.
    EXPECT_EQ(map_url_to_file(nullptr, "/a/b.vok"), "a/b.vok");
    EXPECT_EQ(map_url_to_file("", "//etc/passwd"), "etc/passwd");
    EXPECT_EQ(map_url_to_file(nullptr, "/"), "index.vok");

    // Too long for a path: refused rather than cut to another file's name.
    EXPECT_EQ(map_url_to_file(root_.c_str(), "/" + std::string(1100, 'x') + ".vok"), std::nullopt);
    EXPECT_EQ(map_url_to_file(std::string(1022, 'r').c_str(), "/x.vok"), std::nullopt);
    // The mapped path may grow to the capacity less the 12 bytes kept for
    // "/index.vok" and the terminator.
    std::string fits = "/" + std::string(kWebPathCapacity - 12 - root_.size() - 1, 'y');
    EXPECT_EQ(map_url_to_file(root_.c_str(), fits), root_ + fits);
    EXPECT_EQ(map_url_to_file(root_.c_str(), fits + "z"), std::nullopt);
}

TEST_F(WebRequestTest, PercentDecode) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"a%20b", "a b"},
        {"%41%6a%6A", "Ajj"},
        {"a+b", "a b"},
        {"%e4%BD%a0", "你"},
        {"%00x", std::string("\0x", 2)},
        {"%%41", "%A"},
        // A "%" without two hex digits inside the text stays.
        {"%", "%"},
        {"50%", "50%"},
        {"%4", "%4"},
        {"%zz", "%zz"},
        {"%4g1", "%4g1"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
    // Only the given length counts: digits past it are not read.
    std::string text = "ab%41";
    EXPECT_EQ(percent_decode(std::string_view(text).substr(0, 4)), "ab%4");
}

TEST_F(WebRequestTest, StatusText) {
    struct Case {
        int status;
        const char* text;
    };
    const std::vector<Case> cases = {
        {200, "OK"},
        {201, "Created"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {413, "Payload Too Large"},
        {500, "Internal Server Error"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {418, "OK"},
        {202, "OK"},
        {0, "OK"},
    };
    for (const Case& c : cases) EXPECT_STREQ(status_text(c.status), c.text) << c.status;
}

TEST_F(WebRequestTest, VariablesKeepTheFirstValueAndAnyBytes) {
    WebRequest request;
    request.set_variable("HTTP_X", "first");
    request.set_variable("HTTP_X", "second");
    request.set_variable("http_x", "lower");
    request.set_variable("", "nameless");
    request.set_variable("BIN", std::string("a\0b", 3));
    EXPECT_EQ(request.variable("HTTP_X"), "first");
    EXPECT_EQ(request.variable("http_x"), "lower");
    EXPECT_EQ(request.variable("BIN"), std::string_view("a\0b", 3));
    EXPECT_EQ(request.variable(""), std::nullopt);
    EXPECT_EQ(request.variable("HTTP"), std::nullopt);
    EXPECT_EQ(request.variables.size(), 3u);
}

TEST_F(WebRequestTest, UploadFilesGoWithTheRequest) {
    std::vector<fs::path> files = {dir_ / "up1", dir_ / "up2"};
    {
        WebRequest request;
        for (const fs::path& f : files) {
            write(f, "data");
            request.upload_files.push_back(f.string());
        }
        request.upload_files.push_back((dir_ / "already-gone").string());
    }
    for (const fs::path& f : files) EXPECT_FALSE(fs::exists(f)) << f;
}

TEST_F(WebRequestTest, ScriptOutputBecomesTheBodyWithDefaultHead) {
    Served r = serve_script("hello.vok", "打印(\"hello\")\n");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "hello\n");
    EXPECT_EQ(r.header_block, "Status: 200 OK\r\n" + kDefaultHead + "\r\n");
}

TEST_F(WebRequestTest, StatusAndHeadersTheScriptSet) {
    struct Case {
        const char* source;
        uint32_t status;
        std::string head;
    };
    const std::vector<Case> cases = {
        {"响应码(201)\n打印(\"hello\")\n", 201, "Status: 201 Created\r\n" + kDefaultHead + "\r\n"},
        {"响应码(418)\n打印(\"hello\")\n", 418, "Status: 418 OK\r\n" + kDefaultHead + "\r\n"},
        // Headers in the order first set; any case of Content-Type replaces the default.
        {"响应头(\"X-A\", \"1\")\n响应头(\"content-type\", \"text/plain\")\n响应头(\"X-A\", \"2\")\n打印(\"hello\")\n",
         200, "Status: 200 OK\r\nX-A: 2\r\ncontent-type: text/plain\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        Served r = serve_script("s.vok", c.source);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, "hello\n");
        EXPECT_EQ(r.header_block, c.head);
    }
}

TEST_F(WebRequestTest, HeadLinesStayWholeAndUnsplittable) {
    write(dir_ / "s.vok", "打印(\"x\")\n");
    WebRequest request(root_.c_str());
    std::string long_value(600, 'v');
    request.response_headers.push_back({"X-Long", long_value});
    // A front end or builtin that let line breaks through must not let
    // them forge a header line.
    request.response_headers.push_back({"X-Bad\r\nSet-Cookie", "a\r\nInjected: 1"});
    Served r = serve(request, "/s.vok");
    EXPECT_EQ(r.header_block, "Status: 200 OK\r\nX-Long: " + long_value + "\r\nX-BadSet-Cookie: aInjected: 1\r\n" +
                                  kDefaultHead + "\r\n");
}

TEST_F(WebRequestTest, FailingScriptGivesOnlyTheErrorPage) {
    write(dir_ / "fail.vok", "响应头(\"X-Keep\", \"yes\")\n打印(\"partial\")\n抛 \"坏了\"\n");
    std::string fail = root_ + "/fail.vok";
    std::string syntax = root_ + "/syntax.vok";

    WebRequest request(root_.c_str());
    Served r = serve(request, "/fail.vok");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, "500 脚本执行失败\n\n" + fail + ":3:1: 坏了\n");
    // Headers set before the failure still go out.
    EXPECT_EQ(r.header_block, "Status: 500 Internal Server Error\r\nX-Keep: yes\r\n" + kDefaultHead + "\r\n");
    EXPECT_EQ(request.script_path, fail);

    r = serve_script("syntax.vok", "打印(\"partial\")\n打印(1 +)\n");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, "500 脚本执行失败\n\n" + syntax + ":2:7: 此处应为表达式\n");
}

TEST_F(WebRequestTest, RequestsNamingNoScriptGet404) {
    write(dir_ / "notes.txt", "text");
    write(dir_ / "real.vok", "打印(\"ran\")\n");
    fs::create_directories(dir_ / "dir.vok");
    const std::string not_found = "404 找不到对应的脚本\n";
    const std::string head = "Status: 404 Not Found\r\n" + kDefaultHead + "\r\n";
    for (const char* url : {"/missing.vok", "/notes.txt", "/dir.vok", "/", "/../real.vok", "/real.vok."}) {
        SCOPED_TRACE(url);
        WebRequest request(root_.c_str());
        Served r = serve(request, url);
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.body, not_found);
        EXPECT_EQ(r.header_block, head);
    }
}

TEST_F(WebRequestTest, ScriptFilenameWinsOverPathInfo) {
    write(dir_ / "other" / "Named.VOK", "打印(\"named\")\n");
    write(dir_ / "path.vok", "打印(\"path\")\n");
    WebRequest request(root_.c_str());
    request.set_variable("SCRIPT_FILENAME", (dir_ / "other" / "Named.VOK").string());
    EXPECT_EQ(serve(request, "/path.vok").body, "named\n");

    WebRequest empty(root_.c_str());
    empty.set_variable("SCRIPT_FILENAME", "");
    EXPECT_EQ(serve(empty, "/path.vok").body, "path\n");
}

TEST_F(WebRequestTest, RequestsRunSideBySide) {
    constexpr int kThreads = 8;
    for (int i = 0; i < kThreads; ++i)
        write(dir_ / ("t" + std::to_string(i) + ".vok"),
              "每 i 在 范围(200)\n打印(\"" + std::to_string(i) + "\")\n终每\n响应码(" + std::to_string(200 + i) + ")\n");
    std::vector<WebResponse> responses(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            WebRequest request(root_.c_str());
            request.set_variable("PATH_INFO", "/t" + std::to_string(i) + ".vok");
            run_web_script(request, responses[i]);
        });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        std::string line = std::to_string(i) + "\n";
        std::string expected;
        for (int k = 0; k < 200; ++k) expected += line;
        EXPECT_EQ(responses[i].status, static_cast<uint32_t>(200 + i));
        EXPECT_EQ(responses[i].body, expected) << i;
    }
}

TEST_F(WebRequestTest, BridgeInjection) {
    struct Case {
        const char* qiao;  // VOK_QIAO; null: unset
        std::optional<std::string> content_type;
        std::string body;
        std::string expected;
    };
    const std::string page = "<html><HEAD lang=\"zh\"><title>t</title></head><body>x</body></html>";
    const std::vector<Case> cases = {
        {"1", std::nullopt, page, "<html><HEAD lang=\"zh\">" + kBridge + "<title>t</title></head><body>x</body></html>"},
        {"1", "text/html; charset=utf-8", "<head>", "<head>" + kBridge},
        {"1", "application/xhtml+xml", "<p><head>a</p>", "<p><head>" + kBridge + "a</p>"},
        // Any "<head" counts, a header tag too.
        {"1", std::nullopt, "<header>a</header><head>", "<header>" + kBridge + "a</header><head>"},
        // No head tag, or one that never closes: at the very start.
        {"1", std::nullopt, "<p>hi</p>", kBridge + "<p>hi</p>"},
        {"1", std::nullopt, "<p><head", kBridge + "<p><head"},
        // Not HTML, nothing to inject into, or not enabled: unchanged.
        {"1", "text/plain", page, page},
        {"1", "TEXT/HTML", page, page},
        {"1", std::nullopt, "", ""},
        {"", std::nullopt, page, page},
        {nullptr, std::nullopt, page, page},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body + " / " + c.content_type.value_or("(none)") + " / " + (c.qiao ? c.qiao : "(unset)"));
        if (c.qiao) setenv("VOK_QIAO", c.qiao, 1);
        else unsetenv("VOK_QIAO");
        WebResponse r;
        r.body = c.body;
        inject_bridge(r, c.content_type);
        EXPECT_EQ(r.body, c.expected);
    }
}

TEST_F(WebRequestTest, ScriptResponsesGetTheBridgeUnlessPlainText) {
    setenv("VOK_QIAO", "1", 1);
    Served html = serve_script("page.vok", "打印(\"<head><title>t</title>\")\n");
    EXPECT_EQ(html.body, "<head>" + kBridge + "<title>t</title>\n");
    EXPECT_EQ(html.header_block, "Status: 200 OK\r\n" + kDefaultHead + "\r\n");

    Served plain = serve_script("plain.vok", "响应头(\"Content-Type\", \"text/plain\")\n打印(\"<head>\")\n");
    EXPECT_EQ(plain.body, "<head>\n");
}

TEST(BridgeScript, InstallsOnceAndNamesEveryCall) {
    std::string script = kBridgeScript;
    EXPECT_EQ(script.find("</script"), std::string::npos);
    for (const char* part : {"window.vok.__v", "window.webkit.messageHandlers.vok.postMessage", "hui:", "tishi:",
                             "queren:", "xuanwenjian:", "xuanmulu:", "tuichu:", "当前不是Vok语言窗口"})
        EXPECT_NE(script.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace vok
