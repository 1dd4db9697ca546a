// The request builtins as a script run for a web request sees them: the
// 请求 dictionary built from the request's variables and body, the status
// and headers a script sets, and multipart uploads, which land in
// temporary files that go with the request. The parser itself is also
// fed hostile bodies, which must give what parsed so far and nothing worse.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/run_state.h"
#include "core/runner.h"
#include "web/multipart.h"
#include "web/web_request.h"

namespace {

namespace fs = std::filesystem;

using Vars = std::vector<std::pair<std::string, std::string>>;

// Lets a std::unique_ptr own a C stream, so fclose runs when the pointer goes out of scope;
// unique_ptr never calls the deleter on a null pointer.
struct StreamCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// status is what run_text returned (0 for a clean run, 1 when the script ended on an uncaught
// error); error is the run state's error_text, copied before the state is destroyed.
struct ScriptResult {
    int status;
    std::string out;
    std::string error;
};

// Reads the file in binary mode, so CR LF pairs, NUL and 0xff bytes come back exactly as the
// upload parser wrote them.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every test gets its own temporary directory, named to the parser by
// TMPDIR, so the upload files it finds there are the ones it made.
class RequestBuiltins : public ::testing::Test {
protected:
    // The old TMPDIR is saved before it is overwritten, so TearDown can put it back. The directory
    // name joins the run's random seed with the test's name, so each test gets its own directory,
    // and remove_all clears anything left from an earlier run with the same name.
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        if (old) saved_tmpdir_ = old;
        dir_ = fs::temp_directory_path() /
               ("vok-request-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Overwrite flag 1: the parser must see this directory even when TMPDIR was already set.
        setenv("TMPDIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        // When TMPDIR was absent it is unset again rather than left empty. The directory is then
        // removed with any upload files a test left behind.
        if (saved_tmpdir_) setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else unsetenv("TMPDIR");
        fs::remove_all(dir_);
    }

    // A missing body (nullopt) is kept apart from an empty one. Variables are set in the order
    // given, and the order matters because headers in the 请求 dictionary keep it.
    static std::unique_ptr<vok::WebRequest> make_request(const Vars& vars, std::optional<std::string> body = {}) {
        auto request = std::make_unique<vok::WebRequest>();
        for (const auto& [name, value] : vars) request->set_variable(name, value);
        request->body = std::move(body);
        return request;
    }

    // Runs the script on a fresh run state whose current web request is
    // `request` (null: outside web mode) and collects what it printed.
    static ScriptResult run(vok::WebRequest* request, const std::string& script) {
        // A temporary file stands in for the script's output stream; it is read back after the
        // run.
        std::unique_ptr<std::FILE, StreamCloser> out(std::tmpfile());
        EXPECT_TRUE(out);
        vok::RunStatePtr rs = vok::new_run_state();
        rs->out = out.get();
        rs->host = request;
        // A new run state must build its own dictionary, so the first 请求() in this run starts from
        // nothing, not from one cached by an earlier run.
        if (request) request->cached_request = nullptr;  // belongs to the run state that made it
        // run_text's status and error_text are both taken while rs is still alive; error_text
        // would be gone after the reset below.
        ScriptResult r{vok::run_text(*rs, script.c_str(), "t.vok", false), "", rs->error_text};
        // The run state is destroyed before the output is read, so everything it writes up to its
        // teardown is in the file. The request is not destroyed here, so upload files outlive the
        // run.
        rs.reset();
        // Flushes pending output and moves back to the start, so the loop reads all that was
        // printed.
        std::fflush(out.get());
        std::rewind(out.get());
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, out.get())) > 0) r.out.append(buffer, n);
        return r;
    }

    // Since TMPDIR points at dir_, every entry here is a file the parser made for this test.
    std::vector<std::string> temp_files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        return names;
    }

    fs::path dir_;
    std::optional<std::string> saved_tmpdir_;
};

// Each printed text is searched for as a substring, so a case can check just one key, as the third
// does with 路径.
TEST_F(RequestBuiltins, RequestDictionaryKeysOrderAndDefaults) {
    struct Case {
        Vars vars;
        std::string body;
        std::string printed;
    };
    const Case cases[] = {
        {{},
         "",
         R"({"方法": "GET", "路径": "/", "查询": "", "协议": "HTTP/1.1", "地址": "", "头": {}, "体": "", "参数": {}, )"
         R"("cookie": {}, "文件": {}, "脚本": ""})"},
        // An empty PATH_INFO still wins over SCRIPT_NAME; headers keep the
        // variables' order and only HTTP_ names, CONTENT_TYPE and
        // CONTENT_LENGTH become headers.
        {{{"REQUEST_METHOD", "POST"},
          {"SCRIPT_NAME", "/s.vok"},
          {"PATH_INFO", ""},
          {"HTTP_X_LONG_NAME", "1"},
          {"CONTENT_LENGTH", "3"},
          {"QUERY_STRING", "q=1"},
          {"SERVER_PROTOCOL", "HTTP/1.0"},
          {"REMOTE_ADDR", "10.0.0.1"},
          {"HTTP_USER_AGENT", "t/1"},
          {"CONTENT_TYPE", "text/plain"},
          {"SERVER_NAME", "x"}},
         "a=b",
         R"({"方法": "POST", "路径": "", "查询": "q=1", "协议": "HTTP/1.0", "地址": "10.0.0.1", )"
         R"("头": {"x-long-name": "1", "content-length": "3", "user-agent": "t/1", "content-type": "text/plain"}, )"
         R"("体": "a=b", "参数": {"q": "1"}, "cookie": {}, "文件": {}, "脚本": ""})"},
        {{{"SCRIPT_NAME", "/s.vok"}}, "", R"("路径": "/s.vok")"},
    };
    // An empty body in a case means no body at all, not an empty one.
    for (const Case& c : cases) {
        auto request = make_request(c.vars, c.body.empty() ? std::nullopt : std::optional<std::string>(c.body));
        ScriptResult r = run(request.get(), "打印(请求())\n");
        ASSERT_EQ(r.status, 0) << r.error;
        EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
    }
}

// Six bytes with a NUL, 0xff and CR LF: a length of 6 shows the body was not cut at the NUL or
// changed by line-break handling.
TEST_F(RequestBuiltins, BodyKeepsEveryByteAndScriptPathIsReported) {
    const std::string body("a\0b\xff\r\n", 6);
    auto request = make_request({}, body);
    request->script_path = "/site/x.vok";
    ScriptResult r = run(request.get(), "设 r = 请求()\n打印(长度(r[\"体\"]), r[\"脚本\"])\n");
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(r.out, "6 /site/x.vok\n");
}

// The first line writes 加 into the dictionary and keeps no reference to it. The 20000-iteration
// loop then makes enough garbage to run sweeps, so 加 comes back only if the request itself keeps
// that one dictionary alive. HTTP_COOKIE fills the cookie entry.
TEST_F(RequestBuiltins, TheDictionaryIsBuiltOnceAndOutlivesSweeps) {
    // The first result is dropped at once; plenty of garbage later the
    // second call must still hand out the same, intact dictionary.
    auto request = make_request({{"QUERY_STRING", "a=1&b=2"}, {"HTTP_COOKIE", "s=x"}});
    ScriptResult r = run(request.get(),
                         "请求()[\"加\"] = \"mine\"\n"
                         "设 i = 0\n当 i < 20000\n    设 t = [i, \"垃圾\" + 转字(i), {\"k\": i}]\n    i = i + 1\n终\n"
                         "设 r = 请求()\n打印(r[\"加\"], r[\"参数\"], r[\"cookie\"])\n");
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(r.out, "mine {\"a\": \"1\", \"b\": \"2\"} {\"s\": \"x\"}\n");
}

// The query comes first and the first occurrence wins: a=1 beats a=9, x=query beats x=body, and
// y=2 beats y=3. %E4%B8%AD=%E6%96%87+z is percent-decoded and + becomes a space, giving 中 = "文 z".
TEST_F(RequestBuiltins, ParametersMergeQueryThenFormBodyFirstOccurrenceWins) {
    struct Case {
        std::string content_type;
        std::string body;
        std::string params;
    };
    // The media type is matched case-sensitively with parameters allowed: "; charset=utf-8" still
    // parses, "Application/..." does not.
    const Case cases[] = {
        {"application/x-www-form-urlencoded", "x=body&y=2&y=3&%E4%B8%AD=%E6%96%87+z",
         R"({"a": "1", "x": "query", "y": "2", "中": "文 z"})"},
        {"application/x-www-form-urlencoded; charset=utf-8", "y=2", R"({"a": "1", "x": "query", "y": "2"})"},
        // Not a form body: the body is left alone.
        {"Application/x-www-form-urlencoded", "y=2", R"({"a": "1", "x": "query"})"},
        {"text/plain", "y=2", R"({"a": "1", "x": "query"})"},
        {"application/x-www-form-urlencoded", "", R"({"a": "1", "x": "query"})"},
    };
    for (const Case& c : cases) {
        auto request = make_request({{"QUERY_STRING", "a=1&x=query&a=9"}, {"CONTENT_TYPE", c.content_type}}, c.body);
        ScriptResult r = run(request.get(), "打印(请求()[\"参数\"])\n");
        ASSERT_EQ(r.status, 0) << r.error;
        EXPECT_EQ(r.out, c.params + "\n") << c.content_type;
    }
}

// The argument is truncated toward zero, then checked: 404.9 gives 404, and 99.9 gives 99, which
// is out of range. -4294966896 + 2^32 = 400, so a 32-bit wrap would wrongly pass. On any error the
// status stays at the default 200.
TEST_F(RequestBuiltins, StatusCodeTruncatesAndChecksItsRange) {
    struct Case {
        std::string arg;
        int32_t status;  // the request's status afterwards
        std::string out;
    };
    const Case cases[] = {
        {"404.9", 404, "404\n"},
        {"100", 100, "100\n"},
        {"599.99", 599, "599\n"},
        {"99", 200, "响应码 应在 100-599\n"},
        {"600", 200, "响应码 应在 100-599\n"},
        {"99.9", 200, "响应码 应在 100-599\n"},
        {"99999999999999999999.0 * 1000000000000.0", 200, "响应码 应在 100-599\n"},
        {"-4294966896", 200, "响应码 应在 100-599\n"},  // would wrap to 400 in 32 bits
        {"\"404\"", 200, "响应码 的参数应为整数\n"},
        {"空", 200, "响应码 的参数应为整数\n"},
    };
    for (const Case& c : cases) {
        auto request = make_request({});
        // 试/捕 catches the thrown message and prints it, so the output is either the returned code
        // or the error text.
        ScriptResult r = run(request.get(), "试\n    打印(响应码(" + c.arg + "))\n捕 e\n    打印(e)\n终\n");
        ASSERT_EQ(r.status, 0) << r.error;
        EXPECT_EQ(r.out, c.out) << c.arg;
        EXPECT_EQ(request->response_status, c.status) << c.arg;
    }
    auto request = make_request({});
    // A missing argument is left uncaught; the error names file, line and column.
    EXPECT_EQ(run(request.get(), "响应码()\n").error, "t.vok:1:4: 响应码 需要 1 个参数");
}

// Names are compared exactly: "x-a" is a second header, while the later "X-A" replaces the first
// one's value in its original place. Values that are not strings use their display text, as 真,
// 1.5, the list and 空 show.
TEST_F(RequestBuiltins, HeadersReplaceByExactNameAndKeepFirstOrder) {
    auto request = make_request({});
    ScriptResult r = run(request.get(),
                         "响应头(\"X-A\", \"1\")\n响应头(\"x-a\", \"2\")\n响应头(\"X-B\", 真)\n响应头(\"X-A\", 3)\n"
                         "响应头(\"X-C\", 1.5)\n响应头(\"X-D\", [1, \"two\"])\n响应头(\"X-E\", 空)\n"
                         "响应头(\"X-F\", \"\")\n");
    ASSERT_EQ(r.status, 0) << r.error;
    std::vector<std::pair<std::string, std::string>> got;
    for (const vok::ResponseHeader& h : request->response_headers) got.emplace_back(h.name, h.value);
    std::vector<std::pair<std::string, std::string>> want = {
        {"X-A", "3"}, {"x-a", "2"}, {"X-B", "真"}, {"X-C", "1.5"}, {"X-D", "[1, \"two\"]"}, {"X-E", "空"}, {"X-F", ""},
    };
    EXPECT_EQ(got, want);
}

// A rejected call adds no header; the one accepted case adds exactly one, and no value may hold CR
// or LF.
TEST_F(RequestBuiltins, HeadersNeverCarryLineBreaks) {
    struct Case {
        std::string call;
        std::string message;  // empty: accepted
    };
    const Case cases[] = {
        {"响应头(\"X\")", "响应头 需要 2 个参数：名, 值"},
        {"响应头(1, \"v\")", "响应头 的第 1 个参数应为字符串"},
        {"响应头(\"\", \"v\")", "响应头：名字不能为空"},
        {"响应头(\"X\\nY\", \"v\")", "响应头：名字里不能有换行"},
        {"响应头(\"X\\r\", \"v\")", "响应头：名字里不能有换行"},
        {"响应头(\"X:Y\", \"v\")", "响应头：名字里不能有冒号"},
        {"响应头(\"X\", \"a\\r\\nSet-Cookie: y\")", "响应头：值里不能有换行"},
        {"响应头(\"X\", \"a\\n\")", "响应头：值里不能有换行"},
        // Strings inside a list keep their bytes in display text; the line
        // breaks are dropped so the value stays one line.
        {"响应头(\"X\", [\"a\\r\\nSet-Cookie: y\"])", ""},
    };
    for (const Case& c : cases) {
        auto request = make_request({});
        ScriptResult r = run(request.get(), "试\n    " + c.call + "\n捕 e\n    打印(e)\n终\n");
        ASSERT_EQ(r.status, 0) << r.error;
        EXPECT_EQ(r.out, c.message.empty() ? "" : c.message + "\n") << c.call;
        for (const vok::ResponseHeader& h : request->response_headers)
            EXPECT_EQ(h.value.find_first_of("\r\n"), std::string::npos) << c.call;
        EXPECT_EQ(request->response_headers.size(), c.message.empty() ? 1u : 0u) << c.call;
    }
}

// Values are cut to 4095 bytes, a list's display text included. Long and List plus H2 through H63
// make 64 headers, and the 65th call is refused even though Long already exists.
TEST_F(RequestBuiltins, HeaderValuesAreCutAndCountedToTheLimit) {
    auto request = make_request({});
    ScriptResult r = run(request.get(),
                         "响应头(\"Long\", 重复(\"v\", 5000))\n响应头(\"List\", [重复(\"w\", 5000)])\n"
                         "设 i = 2\n当 i < 64\n    响应头(\"H\" + 转字(i), i)\n    i = i + 1\n终\n"
                         "试\n    响应头(\"Long\", \"again\")\n捕 e\n    打印(e)\n终\n");
    ASSERT_EQ(r.status, 0) << r.error;
    // At the limit even an existing name is refused.
    EXPECT_EQ(r.out, "响应头 最多 64 个\n");
    ASSERT_EQ(request->response_headers.size(), 64u);
    EXPECT_EQ(request->response_headers[0].value, std::string(4095, 'v'));
    EXPECT_EQ(request->response_headers[1].value.size(), 4095u);
    EXPECT_EQ(request->response_headers[63].name, "H63");
}

// A multipart body from (headers, content) parts, CR LF framed.
std::string multipart_body(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string body;
    for (const auto& [headers, content] : parts) body += "--" + boundary + "\r\n" + headers + "\r\n\r\n" + content + "\r\n";
    return body + "--" + boundary + "--\r\n";
}

// The binary part holds a CR LF followed by a boundary-like line that must not split it. Only
// parts with a filename become files, so there are three. The form's q loses to the query's q.
// doc's size of 19 is "line one" (8) + CR LF (2) + "line two" (8) + LF (1). The Content-Type's
// extra space is trimmed, and bin, which has none, gets "".
TEST_F(RequestBuiltins, MultipartUploadsLandInRecordedTemporaryFiles) {
    const std::string binary("\x00\x01\r\n--not-the-boundary\r\n\xff\n", 27);
    const std::string body = multipart_body(
        "XyZ", {
                   {"Content-Disposition: form-data; name=\"note\"", "hello"},
                   {"Content-Disposition: form-data; name=\"q\"", "from the form"},
                   {"Content-Disposition: form-data; name=\"doc\"; filename=\"a b.txt\"\r\nContent-Type:  text/plain",
                    "line one\r\nline two\n"},
                   {"Content-Disposition: form-data; name=\"bin\"; filename=\"x.bin\"", binary},
                   {"Content-Disposition: form-data; name=\"empty\"; filename=\"e\"", ""},
               });
    auto request = make_request(
        {{"REQUEST_METHOD", "POST"}, {"QUERY_STRING", "q=query"}, {"CONTENT_TYPE", "multipart/form-data; boundary=XyZ"}},
        body);
    ScriptResult r = run(request.get(),
                         "设 d = 上传文件(\"doc\")\n打印(d[\"名\"], d[\"大小\"], d[\"类型\"])\n"
                         "打印(上传文件(\"bin\")[\"大小\"], 上传文件(\"bin\")[\"类型\"] == \"\", 上传文件(\"nope\"))\n"
                         "打印(请求()[\"参数\"])\n打印(键(请求()[\"文件\"]), 键(d))\n打印(d[\"临时路径\"])\n");
    ASSERT_EQ(r.status, 0) << r.error;
    ASSERT_EQ(request->upload_files.size(), 3u);
    const std::string& doc_path = request->upload_files[0];
    EXPECT_EQ(r.out, "a b.txt 19 text/plain\n27 真 空\n{\"q\": \"query\", \"note\": \"hello\"}\n"
                     "[\"doc\", \"bin\", \"empty\"] [\"名\", \"临时路径\", \"大小\", \"类型\"]\n" + doc_path + "\n");
    EXPECT_EQ(fs::path(doc_path).parent_path(), dir_);
    EXPECT_EQ(contents(doc_path), "line one\r\nline two\n");
    EXPECT_EQ(contents(request->upload_files[1]), binary);
    EXPECT_EQ(contents(request->upload_files[2]), "");
    // The upload files are not readable by other users.
    EXPECT_EQ(fs::status(doc_path).permissions() & fs::perms::others_read, fs::perms::none);
    // Destroying the request removes its upload files from disk.
    request.reset();
    EXPECT_TRUE(temp_files().empty());
}

// Without 上传文件 or 请求 the body is never parsed, so no file is made.
TEST_F(RequestBuiltins, UploadsAreParsedOnlyWhenAskedAndGoWithTheRequestWhenTheScriptFails) {
    const std::string body =
        multipart_body("b", {{"Content-Disposition: form-data; name=\"f\"; filename=\"f.txt\"", "data"}});
    const Vars vars = {{"CONTENT_TYPE", "multipart/form-data; boundary=b"}};
    {
        auto request = make_request(vars, body);
        EXPECT_EQ(run(request.get(), "打印(1)\n").status, 0);
        EXPECT_TRUE(request->upload_files.empty());
        EXPECT_TRUE(temp_files().empty());
    }
    auto request = make_request(vars, body);
    // The script fails after parsing. The file stays with the request, not the run state, until
    // the request is destroyed.
    ScriptResult r = run(request.get(), "设 p = 上传文件(\"f\")[\"临时路径\"]\n抛 \"坏了\"\n");
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(request->upload_files.size(), 1u);
    EXPECT_EQ(temp_files().size(), 1u);
    request.reset();
    EXPECT_TRUE(temp_files().empty());
}

// Parts 0 and 1 share the name "same", so part 1 replaces part 0 and 名 is n1. The request records
// kMaxUploadFiles files while the dictionary holds 7 names and f8 is absent: the replaced file
// still counts toward the limit, and parts past it are not written.
TEST_F(RequestBuiltins, ALaterFilePartReplacesAndPartsBeyondTheLimitAreDropped) {
    std::vector<std::pair<std::string, std::string>> parts;
    for (int i = 0; i < 12; ++i)
        parts.emplace_back("Content-Disposition: form-data; name=\"" + std::string(i < 2 ? "same" : "f" + std::to_string(i)) +
                               "\"; filename=\"n" + std::to_string(i) + "\"",
                           "content " + std::to_string(i));
    // A quoted boundary parameter is unquoted before use.
    auto request = make_request({{"CONTENT_TYPE", "multipart/form-data; boundary=\"q\""}}, multipart_body("q", parts));
    ScriptResult r = run(request.get(), "打印(上传文件(\"same\")[\"名\"], 长度(请求()[\"文件\"]), 上传文件(\"f8\"))\n");
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(r.out, "n1 7 空\n");
    EXPECT_EQ(request->upload_files.size(), static_cast<size_t>(vok::kMaxUploadFiles));
    // Every file on disk is one the request will remove.
    EXPECT_EQ(temp_files().size(), static_cast<size_t>(vok::kMaxUploadFiles));
    request.reset();
    EXPECT_TRUE(temp_files().empty());
}

// Each case lists the fields parsed before the fault. A missing or empty boundary gives nothing,
// and a part with no closing delimiter is dropped. A nameless part, a tiny part or a 1 MiB header
// block is skipped while the next good part still parses. A field value stops at NUL, and a
// boundary longer than 70 bytes is cut to 70.
TEST_F(RequestBuiltins, HostileMultipartBodiesGiveWhatParsedSoFar) {
    const std::string good = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n";
    struct Case {
        const char* what;
        std::string content_type;
        std::string body;
        std::string fields;  // "name=value;" for every field parsed
    };
    const Case cases[] = {
        {"no boundary", "multipart/form-data", good + "--b--", ""},
        {"empty boundary", "multipart/form-data; boundary=", good + "--b--", ""},
        {"quoted boundary", "multipart/form-data; boundary=\"b\"; charset=x", good + "--b--", "a=1;"},
        {"no delimiter", "multipart/form-data; boundary=b", "just text", ""},
        {"truncated after a part", "multipart/form-data; boundary=b",
         good + "--b\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\n2", "a=1;"},
        {"cut inside the first headers", "multipart/form-data; boundary=b", "--b\r\nContent-Disp", ""},
        {"no blank line after headers", "multipart/form-data; boundary=b",
         "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n1\r\n" + good + "--b--", "a=1;"},
        {"lone LF framing", "multipart/form-data; boundary=b",
         "--b\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\n--b--", "a=v;"},
        {"part without a name", "multipart/form-data; boundary=b",
         "--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n" + good + "--b--", "a=1;"},
        {"tiny part", "multipart/form-data; boundary=b", "--b\r\nabc--b\r\n" + good.substr(5) + "--b--", "a=1;"},
        {"huge header block", "multipart/form-data; boundary=b",
         "--b\r\nX: " + std::string(1 << 20, 'h') + "\r\n\r\nv\r\n" + good + "--b--", "a=1;"},
        {"delimiters only", "multipart/form-data; boundary=b", "--b--b--b\r\n\r\n--b", ""},
        {"field value stops at NUL", "multipart/form-data; boundary=b",
         "--b\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nab" + std::string(1, '\0') + "cd\r\n--b--", "n=ab;"},
        {"boundary cut to 70 bytes", "multipart/form-data; boundary=" + std::string(80, 'k'),
         "--" + std::string(70, 'k') + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" +
             std::string(70, 'k') + "--",
         "a=1;"},
    };
    for (const Case& c : cases) {
        vok::WebRequest request;
        // No part here has a filename, so no temporary file is made and the WebRequest on the
        // stack needs no cleanup.
        vok::MultipartForm form = vok::parse_multipart(request, c.content_type, c.body);
        std::string fields;
        for (const vok::MultipartField& f : form.fields) fields += f.name + "=" + f.value + ";";
        EXPECT_EQ(fields, c.fields) << c.what;
        EXPECT_TRUE(form.files.empty()) << c.what;
    }
}

// Unquoted values lose trailing spaces and tabs. Parameter names are case-sensitive ("Name" is not
// found). The search goes on past the first header line, and an unclosed quote runs to the end.
// name="a;b" comes back as "a".
TEST(MultipartHeaderParams, QuotedUnquotedAndAbsent) {
    struct Case {
        std::string headers;
        std::string name;
        std::string filename;
    };
    const Case cases[] = {
        {"Content-Disposition: form-data; name=\"a\"; filename=\"b.txt\"", "a", "b.txt"},
        {"Content-Disposition: form-data; filename=b.txt \t; name=a", "a", "b.txt"},
        {"Content-Disposition: form-data;name=\"a;b\"", "a", ""},
        {"Content-Disposition: form-data; name=\"unclosed", "unclosed", ""},
        {"Content-Disposition: form-data; name=\"\"; filename=\"\"", "", ""},
        {"Content-Disposition: form-data; Name=\"a\"", "", ""},
        {"Content-Disposition: form-data\r\nX: 1; name=\"next-line\"", "next-line", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vok::multipart_header_param(c.headers, "name"), c.name) << c.headers;
        EXPECT_EQ(vok::multipart_header_param(c.headers, "filename"), c.filename) << c.headers;
    }
}

}  // namespace
