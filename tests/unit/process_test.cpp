// Child processes and script threads seen from outside the scripts: how a
// command line is split, that children get no descriptors of ours, and
// that children and threads abandoned with their run state leave neither
// zombies nor open descriptors behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "core/runner.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

TEST(CommandLine, SplitsWordsLikeACommandLine) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"prog", {"prog"}},
        {"  a   b\tc  ", {"a", "b", "c"}},
        {R"(a "b c" d)", {"a", "b c", "d"}},
        {R"("" x)", {"", "x"}},
        {R"(a"b c"d)", {"ab cd"}},
        {R"("a \"q\" b")", {R"(a "q" b)"}},
        {R"(\"x\")", {R"("x")"}},
        {R"(c:\dir\f.txt)", {R"(c:\dir\f.txt)"}},
        {R"("a\\" b)", {R"(a\)", "b"}},
        {R"(a\\\"b)", {R"(a\"b)"}},
        {R"("open ended)", {"open ended"}},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::split_command_line(c.line), c.words) << c.line;
}

TEST(Sleep, NothingForZeroOrLessAndAtLeastTheTimeAsked) {
    int64_t start = platform::tick_milliseconds();
    for (int i = 0; i < 1000; ++i) {
        platform::sleep_milliseconds(-5);
        platform::sleep_milliseconds(0);
    }
    EXPECT_LT(platform::tick_milliseconds() - start, 1000) << "two thousand calls that must not sleep";
    start = platform::tick_milliseconds();
    platform::sleep_milliseconds(30);
    EXPECT_GE(platform::tick_milliseconds() - start, 30);
}

// Descriptors this process has open.
int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// This process's id, as the system's process table shows it.
std::string own_pid() { return fs::read_symlink("/proc/self").string(); }

// Children of this process that still exist: {all, zombies}.
std::pair<int, int> children() {
    const std::string me = own_pid();
    int all = 0;
    int zombies = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!in || !std::getline(in, stat)) continue;
        // "pid (name) state ppid ...": the name may hold anything, so
        // read from the last parenthesis.
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid != me) continue;
        ++all;
        if (state == "Z") ++zombies;
    }
    return {all, zombies};
}

std::string capture(const std::string& command) {
    auto run = platform::capture_command(command, false);
    return run ? run->output : "<not run>";
}

TEST(Children, InheritOnlyTheStandardStreams) {
    // A file held open the plain way, without close-on-exec; each child
    // lists the files its own descriptors name.
    fs::path held_path = fs::temp_directory_path() / ("vok-held-" + own_pid());
    std::FILE* held = std::fopen(held_path.c_str(), "w");
    ASSERT_NE(held, nullptr);
    const std::string held_name = held_path.filename().string();
    // The listing does show the file where it is open: in this process.
    EXPECT_NE(capture("ls -l /proc/" + own_pid() + "/fd").find(held_name), std::string::npos);

    std::string listing = capture("ls -l /proc/$$/fd");
    EXPECT_NE(listing.find(" 1 -> pipe:"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(held_name), std::string::npos) << listing;

    auto merged = platform::capture_command("ls -l /proc/$$/fd; echo err >&2", true);
    ASSERT_TRUE(merged);
    EXPECT_NE(merged->output.find(" 2 -> pipe:"), std::string::npos) << merged->output;
    EXPECT_EQ(merged->output.find(held_name), std::string::npos) << merged->output;
    EXPECT_TRUE(merged->output.ends_with("err\n"));

    fs::path out = fs::temp_directory_path() / ("vok-fds-" + own_pid());
    auto child = platform::ChildProcess::start("sh -c \"ls -l /proc/$$/fd > " + out.string() + "\"");
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait(), 0u);
    std::stringstream seen;
    seen << std::ifstream(out).rdbuf();
    EXPECT_NE(seen.str().find(" 0 -> "), std::string::npos) << seen.str();
    EXPECT_EQ(seen.str().find(held_name), std::string::npos) << seen.str();
    fs::remove(out);
    std::fclose(held);
    fs::remove(held_path);
}

TEST(Children, WaitAfterRunningSawTheEndKeepsTheExitCode) {
    auto child = platform::ChildProcess::start("sh -c \"exit 42\"");
    ASSERT_TRUE(child);
    while (child->running()) platform::sleep_milliseconds(1);
    EXPECT_FALSE(child->running());
    EXPECT_EQ(child->wait(), 42u);
    EXPECT_EQ(child->wait(), 42u);
}

// Run states that start children and script threads and end without
// waiting for any of them, many times over: every child is collected once
// it ends and every descriptor comes back.
TEST(Children, AbandonedChildrenAndThreadsLeaveNothingBehind) {
    fs::path dir = fs::temp_directory_path() / ("vok-abandon-" + own_pid());
    fs::create_directories(dir);
    const std::string writer = (dir / "writer.vok").string();
    const std::string sleeper = (dir / "sleeper.vok").string();
    {
        std::ofstream(writer) << "写文件(\"" << (dir / "out.txt").string() << "\", \"x\")\n";
        std::ofstream(sleeper) << "睡眠(30)\n";
    }
    const std::string script = "启动进程(\"true\")\n"
                               "启动进程(\"sleep 0.05\")\n"
                               "启动进程(\"sh -c \\\"exit 3\\\"\")\n"
                               "结束进程(启动进程(\"sleep 10\"))\n"
                               "设 p = 启动进程(\"sleep 0.3\")\n"
                               "执行取输出(\"echo hi\")\n"
                               "线程启动(\"" + writer + "\")\n"
                               "线程启动(\"" + sleeper + "\")\n"
                               "线程启动(\"" + writer + "\")\n";

    const int before = open_descriptors();
    for (int round = 0; round < 20; ++round) {
        vok::RunStatePtr rs = vok::new_run_state();
        ASSERT_TRUE(rs);
        ASSERT_EQ(vok::run_text(*rs, script.c_str(), "abandon", false), 0) << rs->error_text;
    }

    // The sleep 0.3 children outlive their run states; their waiters
    // collect them when they end.
    int64_t deadline = platform::tick_milliseconds() + 5000;
    std::pair<int, int> left;
    int fds;
    do {
        platform::sleep_milliseconds(20);
        left = children();
        fds = open_descriptors();
    } while ((left.first > 0 || fds != before) && platform::tick_milliseconds() < deadline);
    EXPECT_EQ(left.second, 0) << "zombies";
    EXPECT_EQ(left.first, 0) << "children";
    EXPECT_EQ(fds, before);
    fs::remove_all(dir);
}

}  // namespace
