// File handles and output redirections seen from outside the scripts: the
// line and whole-stream readers behind 读一行, 读输入 and 读输入全部, and
// run states that end with files and redirections still open, which must
// give every descriptor back and lose none of the written bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "core/runner.h"
#include "lib/streams.h"

namespace {

namespace fs = std::filesystem;

struct StreamCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using StreamPtr = std::unique_ptr<std::FILE, StreamCloser>;

// An anonymous temporary stream holding bytes, positioned at its start.
StreamPtr stream_of(const std::string& bytes) {
    StreamPtr f(std::tmpfile());
    if (f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f.get());
        std::rewind(f.get());
    }
    return f;
}

std::vector<std::string> all_lines(std::FILE* f) {
    std::vector<std::string> lines;
    std::string line;
    while (vok::read_stream_line(f, line)) lines.push_back(line);
    return lines;
}

TEST(StreamReaders, LinesDropTheirEndAndOneCarriageReturn) {
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    };
    const std::string long_line(1000, 'x');  // past the first buffer size
    const Case cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\r\nb", {"a", "b"}},
        {"a\r\r\n\r\n\n", {"a\r", "", ""}},
        {"a\rb\n", {"a\rb"}},
        {"last\r", {"last"}},
        {std::string("n\0ul\n", 5), {std::string("n\0ul", 4)}},
        {long_line + "\r\n" + long_line, {long_line, long_line}},
    };
    for (const Case& c : cases) {
        StreamPtr f = stream_of(c.bytes);
        ASSERT_TRUE(f);
        EXPECT_EQ(all_lines(f.get()), c.lines) << testing::PrintToString(c.bytes);
    }
}

TEST(StreamReaders, RestReadsWhateverTheLinesLeft) {
    std::string big;
    for (int i = 0; i < 20000; ++i) big += static_cast<char>(i % 251);
    StreamPtr f = stream_of("head\r\n" + big);
    ASSERT_TRUE(f);
    std::string line, rest;
    ASSERT_TRUE(vok::read_stream_line(f.get(), line));
    EXPECT_EQ(line, "head");
    vok::read_stream_rest(f.get(), rest);
    EXPECT_EQ(rest, big);
    vok::read_stream_rest(f.get(), rest);
    EXPECT_EQ(rest, "");
    EXPECT_FALSE(vok::read_stream_line(f.get(), line));
}

// Descriptors this process has open.
int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::string contents(const fs::path& p) {
    std::stringstream s;
    s << std::ifstream(p, std::ios::binary).rdbuf();
    return s.str();
}

class AbandonedHandles : public testing::Test {
protected:
    void SetUp() override {
        const char* test = testing::UnitTest::GetInstance()->current_test_info()->name();
        dir_ = fs::temp_directory_path() / ("vok-handles-" + fs::read_symlink("/proc/self").string() + "-" + test);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const char* name) const { return (dir_ / name).string(); }

    // A script that opens files in every mode, nests redirections as deep
    // as they go with text written at each level, and leaves it all open;
    // with fail it then ends in a script error.
    std::string script(bool fail) const {
        std::string s = "写文件(\"" + path("in.txt") + "\", \"abc\")\n";
        for (const char* mode : {"读", "读写", "二读", "r"}) s += "打开文件(\"" + path("in.txt") + "\", \"" + mode + "\")\n";
        for (const char* mode : {"写", "追加", "二写", "a"}) s += "打开文件(\"" + path("out.txt") + "\", \"" + mode + "\")\n";
        s += "每 i 在 范围(20)\n    打开文件(\"" + path("many") + "\" + 转字(i), \"写\")\n终\n";
        s += "每 i 在 范围(8)\n    输出到文件(\"" + path("level") + "\" + 转字(i))\n    打印(\"level\", i)\n终\n";
        s += "读文本(1, 1)\n";
        if (fail) s += "读一行(\"不是句柄\")\n";
        return s;
    }

    fs::path dir_;
};

TEST_F(AbandonedHandles, RunStatesGiveBackEveryDescriptor) {
    const std::string ends_well = script(false);
    const std::string ends_in_error = script(true);
    // One round first, so that whatever the library opens once for good
    // is already open when counting starts.
    {
        vok::RunStatePtr rs = vok::new_run_state();
        ASSERT_TRUE(rs);
        ASSERT_EQ(vok::run_text(*rs, ends_well.c_str(), "warm", false), 0) << rs->error_text;
    }
    const int before = open_descriptors();
    for (int round = 0; round < 30; ++round) {
        vok::RunStatePtr rs = vok::new_run_state();
        ASSERT_TRUE(rs);
        bool fail = round % 2 == 1;
        ASSERT_EQ(vok::run_text(*rs, (fail ? ends_in_error : ends_well).c_str(), "abandon", false), fail ? 1 : 0)
            << rs->error_text;
        EXPECT_GT(open_descriptors(), before + 30);
        EXPECT_EQ(rs->redirect_depth, 8);
    }
    EXPECT_EQ(open_descriptors(), before);
    // The files of the redirections were closed, not dropped: every level
    // holds what was printed while it was the current output.
    for (int i = 0; i < 8; ++i) {
        std::string expected = "level " + std::to_string(i) + "\n";
        EXPECT_EQ(contents(path(("level" + std::to_string(i)).c_str())), expected) << i;
    }
}

TEST_F(AbandonedHandles, TheStreamUnderTheRedirectionsStaysWithItsOwner) {
    // Runs that print into a stream of their caller (the web front ends do
    // that) redirect on top of it; ending the run state closes only the
    // redirection files.
    StreamPtr own(std::fopen(path("own.txt").c_str(), "wb"));
    ASSERT_TRUE(own);
    {
        vok::RunStatePtr rs = vok::new_run_state();
        ASSERT_TRUE(rs);
        rs->out = own.get();
        const std::string text = "打印(\"before\")\n输出到文件(\"" + path("r1") + "\")\n输出到文件(\"" + path("r2") +
                                 "\")\n打印(\"deep\")\n还原输出()\n打印(\"middle\")\n";
        ASSERT_EQ(vok::run_text(*rs, text.c_str(), "own", false), 0) << rs->error_text;
        EXPECT_EQ(rs->redirect_depth, 1);
    }
    ASSERT_GE(std::fputs("after\n", own.get()), 0);
    ASSERT_EQ(std::fflush(own.get()), 0);
    EXPECT_EQ(contents(path("own.txt")), "before\nafter\n");
    EXPECT_EQ(contents(path("r1")), "middle\n");
    EXPECT_EQ(contents(path("r2")), "deep\n");
}

TEST_F(AbandonedHandles, RunStatesCloseTheirSockets) {
    // A listener, ten connections to it and the ten accepted ends, all
    // left open; every other run ends in a script error.
    const std::string open_all =
        "设 l = 0\n设 端口 = 0\n当 l == 0\n    端口 = 随机(20000, 60000)\n    l = 监听(端口, \"127.0.0.1\")\n终\n"
        "每 i 在 范围(10)\n    连网(\"127.0.0.1\", 端口)\n    接受(l)\n终\n";
    const int before = open_descriptors();
    for (int round = 0; round < 20; ++round) {
        vok::RunStatePtr rs = vok::new_run_state();
        ASSERT_TRUE(rs);
        bool fail = round % 2 == 1;
        std::string text = open_all + (fail ? "接收(l)\n" : "");
        ASSERT_EQ(vok::run_text(*rs, text.c_str(), "sockets", false), fail ? 1 : 0) << rs->error_text;
        EXPECT_EQ(open_descriptors(), before + 21);
    }
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
