// Templates seen from the host: 渲染页 in a web run makes the response
// HTML unless the script chose a type, and the generated program keeps one
// line-map entry per line so that run errors find their template line.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "core/runner.h"
#include "web/template.h"
#include "web/web_request.h"

namespace {

namespace fs = std::filesystem;

// Deleter for std::unique_ptr, so the temporary output file is closed on every path out of run(),
// including a failed EXPECT.
struct StreamCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// What one script run leaves: the status run_text returned, every byte the run wrote to its
// output, and the run state's error text.
struct ScriptResult {
    int status;
    std::string out;
    std::string error;
};

class TemplatePage : public ::testing::Test {
protected:
    // Each test gets its own directory, named by the gtest random seed and the test's name, so
    // repeated or parallel runs never share template files; remove_all first clears anything an
    // earlier run left behind.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vok-template-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::ofstream(dir_ / "page.html") << "<p>{{ 名 }}</p>";
        std::ofstream(dir_ / "bad.html") << "{{ 1 / 0 }}";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs script as if it were page.vok beside the templates, for request
    // (null: outside web mode).
    ScriptResult run(vok::WebRequest* request, const std::string& script) {
        // Output goes to an anonymous temporary file so it can be read back once the run is over.
        std::unique_ptr<std::FILE, StreamCloser> out(std::tmpfile());
        EXPECT_TRUE(out);
        vok::RunStatePtr rs = vok::new_run_state();
        rs->out = out.get();
        rs->host = request;
        std::string name = (dir_ / "page.vok").string();
        // A braced initializer is evaluated left to right, so error_text is read only after
        // run_text has finished.
        ScriptResult r{vok::run_text(*rs, script.c_str(), name.c_str(), false), "", rs->error_text};
        // The run state is destroyed before its output is read back.
        rs.reset();
        // Flush and rewind, so the read starts at the first byte the run wrote.
        std::fflush(out.get());
        std::rewind(out.get());
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, out.get())) > 0) r.out.append(buffer, n);
        return r;
    }

    fs::path dir_;
};

TEST_F(TemplatePage, WebModeAddsHtmlContentTypeUnlessOneIsSet) {
    struct Case {
        const char* name;
        std::vector<vok::ResponseHeader> before;
        std::string script;
        std::vector<vok::ResponseHeader> after;
        std::string out;
    };
    std::vector<vok::ResponseHeader> full;
    // Fills the response headers up to kMaxResponseHeaders, leaving no room for the Content-Type
    // that 渲染页 would add; the "no room left" case expects the list unchanged and the page still
    // written.
    for (int i = 0; i < vok::kMaxResponseHeaders; ++i) full.push_back({"X-" + std::to_string(i), "v"});
    // The header name match ignores case ("content-TYPE" is kept). The failing render shows the
    // header is added before the template runs, and that the caught error names the template path,
    // line and column. 渲染 alone only returns text and leaves the headers untouched.
    const Case cases[] = {
        {"none set", {}, "渲染页(\"page.html\", {\"名\": \"<甲>\"})",
         {{"Content-Type", "text/html; charset=utf-8"}}, "<p><甲></p>"},
        {"kept in any case", {{"content-TYPE", "text/plain"}}, "渲染页(\"page.html\", {\"名\": 1})",
         {{"content-TYPE", "text/plain"}}, "<p>1</p>"},
        {"set by the script first", {}, "响应头(\"Content-Type\", \"image/svg+xml\")\n渲染页(\"page.html\", {\"名\": 2})",
         {{"Content-Type", "image/svg+xml"}}, "<p>2</p>"},
        {"no room left", full, "渲染页(\"page.html\", {\"名\": 3})", full, "<p>3</p>"},
        {"added before a failing render", {}, "试\n    渲染页(\"bad.html\")\n捕 e\n    输出(e)\n终",
         {{"Content-Type", "text/html; charset=utf-8"}}, "渲染 bad.html 出错：" + (dir_ / "bad.html").string() + ":1:8: 除数为零"},
        {"渲染 alone leaves the headers alone", {}, "输出(渲染(\"page.html\", {\"名\": 4}))", {}, "<p>4</p>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vok::WebRequest request;
        request.response_headers = c.before;
        ScriptResult r = run(&request, c.script);
        EXPECT_EQ(r.status, 0) << r.error;
        EXPECT_EQ(r.out, c.out);
        // ASSERT, so the element loop below never indexes past the shorter list.
        ASSERT_EQ(request.response_headers.size(), c.after.size());
        for (size_t i = 0; i < c.after.size(); ++i) {
            EXPECT_EQ(request.response_headers[i].name, c.after[i].name);
            EXPECT_EQ(request.response_headers[i].value, c.after[i].value);
        }
    }
}

TEST_F(TemplatePage, TemplateRunHasNoRequestEvenInWebMode) {
    // The template catches its own error from 请求; the expected output shows the script reads the
    // method while the template, in the same web run, gets the error text instead.
    std::ofstream(dir_ / "ask.html") << "{% 试 %}{{ 请求()[\"方法\"] }}{% 捕 e %}{{ e }}{% 终 %}";
    vok::WebRequest request;
    request.set_variable("REQUEST_METHOD", "GET");
    ScriptResult r = run(&request, "输出(请求()[\"方法\"], 渲染(\"ask.html\"))");
    EXPECT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(r.out, "GET 请求 只在 Web 模式下可用（用 vok --serve 或 --fcgi 启动）");
}

TEST_F(TemplatePage, OutsideWebModeOnlyWrites) {
    ScriptResult r = run(nullptr, "渲染页(\"page.html\", {\"名\": \"乙\"})");
    EXPECT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(r.out, "<p>乙</p>");
}

// Ten megabytes of text render as they are; ten megabytes after an
// unclosed tag give the tag's error, not a crash.
TEST_F(TemplatePage, TenMegabyteTemplatesRenderOrFailCleanly) {
    // size_t{10} << 20 is 10485760 bytes of 'a'.
    const std::string text(size_t{10} << 20, 'a');
    std::ofstream(dir_ / "big.html") << text << "{{ 名 }}";
    std::ofstream(dir_ / "open.html") << "{{ " << text;
    ScriptResult r = run(nullptr, "输出(长度(渲染(\"big.html\", {\"名\": \"z\"})))\n"
                                  "试\n    渲染(\"open.html\")\n捕 e\n    输出(\" \" + e)\n终\n");
    EXPECT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(r.out, std::to_string(text.size() + 1) + " 模板 " + (dir_ / "open.html").string() + " 第 1 行：{{ 没闭合");
}

// Counts newline bytes only, so a text whose last line has no trailing newline gives one fewer
// than its line count.
size_t count_lines(const std::string& s) {
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

TEST(TemplateCompile, EveryGeneratedLineHasItsTemplateLine) {
    struct Case {
        const char* text;
        std::vector<int32_t> map;
    };
    const Case cases[] = {
        {"", {}},
        {"a\nb\nc", {1, 2, 3}},
        {"{% 若 真 %}\nx\n{% 终若 %}\ny", {1, 2, 3, 4}},
        {"{{ 1 +\n2 }} z\n{{ 3 }}", {1, 2, 2, 3}},
        {"{%\n设 a = 1\n设 b = 2\n%}\nq", {1, 2, 3, 4, 5}},
        {"{* one\ntwo *}\n{{ x }}", {3}},
        {"p {% 若 真 %}\n\n{% 终若 %}", {1, 1, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        vok::CompiledTemplate compiled;
        vok::template_compile(compiled, c.text, "t.html");
        EXPECT_EQ(compiled.error, "");
        EXPECT_EQ(count_lines(compiled.source), compiled.line_map.size());
        EXPECT_EQ(compiled.line_map, c.map) << compiled.source;
    }
}

TEST(TemplateCompile, RunErrorsMapToTemplateLinesWhereKnown) {
    vok::CompiledTemplate compiled;
    compiled.source = "p\nq\nr\n";
    compiled.line_map = {0, 7, 9};
    struct Case {
        const char* error;
        const char* mapped;
    };
    const Case cases[] = {
        {"t.html:2:5: 变量 x 未定义", "t.html:7:5: 变量 x 未定义"},
        {"t.html:3: 自己抛的", "t.html:9: 自己抛的"},
        {"t.html:1:1: 在数据里", "t.html:1:1: 在数据里"},
        {"t.html:4:1: 超出", "t.html:4:1: 超出"},
        {"t.htmlx:2:1: 别的文件", "t.htmlx:2:1: 别的文件"},
        {"u.html:2:1: 别的文件", "u.html:2:1: 别的文件"},
        {"t.html: 没有行号", "t.html: 没有行号"},
        {"t.html:99999999999999999999: 太大", "t.html:99999999999999999999: 太大"},
    };
    for (const Case& c : cases) EXPECT_EQ(vok::template_map_error(compiled, "t.html", c.error), c.mapped);
}

}  // namespace
