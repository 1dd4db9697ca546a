// raise_script_error: the error text with and without file and position,
// the call chain, the cuts, and the message handed to an active handler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/run_state.h"

namespace vok {
namespace {

// The member initializer gives each test its own run state. SetUp then makes a raise throw instead
// of exiting.
class RaiseError : public ::testing::Test {
protected:
    RunStatePtr rs = new_run_state();

    void SetUp() override { rs->protected_active = true; }

    // Raises with the message as given and returns the error text.
    std::string raise(int line, int column, const std::string& message) {
        try {
            raise_script_error(*rs, line, column, "%s", message.c_str());
        } catch (const ScriptUnwind& u) {
            // No try_head is set here, so the error must go to the run, not to a handler.
            EXPECT_FALSE(u.to_handler);
            return rs->error_text;
        }
    }

    void push_call(const char* name, int line) {
        // Appends at chain_depth and advances it, so the records are kept oldest first.
        rs->call_chain[rs->chain_depth++] = CallRecord{name, line};
    }
};

// One row: the file name, the position passed to raise, the run's current position, and then the
// expected text and the expected recorded position.
struct FormCase {
    const char* file;
    int line, column;
    int current_line, current_column;
    const char* text;
    int error_line, error_column;
};

// Rows with a line of 0 or below fall back to the current position, even when a column is given.
// An empty file name drops the file prefix, and 0:0 drops the position entirely.
const FormCase kForms[] = {
    {"a.vok", 3, 5, 0, 0, "a.vok:3:5: 未定义的变量 x", 3, 5},
    {"", 3, 5, 0, 0, "3:5: 未定义的变量 x", 3, 5},
    {"a.vok", 0, 0, 0, 0, "a.vok: 未定义的变量 x", 0, 0},
    {"", 0, 0, 0, 0, "未定义的变量 x", 0, 0},
    // Without a position of its own the error is placed at the most recent call.
    {"a.vok", 0, 0, 7, 2, "a.vok:7:2: 未定义的变量 x", 7, 2},
    {"a.vok", -1, 9, 7, 2, "a.vok:7:2: 未定义的变量 x", 7, 2},
    {"", 0, 4, 7, 2, "7:2: 未定义的变量 x", 7, 2},
    {"a.vok", 3, 5, 7, 2, "a.vok:3:5: 未定义的变量 x", 3, 5},
};

TEST_F(RaiseError, TextForms) {
    for (const FormCase& c : kForms) {
        SCOPED_TRACE(c.text);
        // One run state serves every row. Each raise overwrites error_text and the recorded
        // position, so no row depends on the one before it.
        rs->file_name = c.file;
        rs->current_line = c.current_line;
        rs->current_column = c.current_column;
        EXPECT_EQ(raise(c.line, c.column, "未定义的变量 x"), c.text);
        EXPECT_EQ(rs->error_line, c.error_line);
        EXPECT_EQ(rs->error_column, c.error_column);
    }
}

TEST_F(RaiseError, FormattedArguments) {
    try {
        // The format and its arguments are handled printf-style, so %s and %d are filled in before
        // the position prefix is added.
        raise_script_error(*rs, 2, 1, "%s 需要 %d 个参数", "长度", 1);
    } catch (const ScriptUnwind&) {
    }
    EXPECT_STREQ(rs->error_text, "2:1: 长度 需要 1 个参数");
}

TEST_F(RaiseError, CallChainOfThree) {
    rs->file_name = "a.vok";
    push_call("计算", 9);
    // A null name is shown as 匿名. Each record shows the line it was called from.
    push_call(nullptr, 4);
    push_call("求和", 2);
    EXPECT_EQ(raise(3, 5, "未定义的变量 x"),
              "a.vok:3:5: 未定义的变量 x\n  调用链:计算（第 9 行） →匿名（第 4 行） →求和（第 2 行）");
}

TEST_F(RaiseError, CallChainOfTenShowsTheLastEight) {
    rs->file_name = "a.vok";
    static const char* const kNames[] = {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10"};
    // Ten records are pushed, and only f3 through f10, the last eight, appear after the … mark.
    for (int i = 1; i <= 10; ++i) push_call(kNames[i - 1], i);
    std::string expected = "a.vok:3:5: 错\n  调用链: …f3（第 3 行）";
    for (int i = 4; i <= 10; ++i) expected += " →f" + std::to_string(i) + "（第 " + std::to_string(i) + " 行）";
    EXPECT_EQ(raise(3, 5, "错"), expected);

    // Dropping the depth back to 8 leaves f1 through f8, which fit without the mark.
    rs->chain_depth = 8;
    EXPECT_EQ(raise(3, 5, "错").find("…"), std::string::npos) << "eight records fit without the mark";
}

TEST_F(RaiseError, LongTextsAreCut) {
    // The message alone is cut to 799 bytes.
    EXPECT_EQ(raise(0, 0, std::string(2000, 'm')), std::string(kErrorMessageSize - 1, 'm'));

    // A text that already fills the buffer gets no call chain.
    std::string file(400, 'f');
    rs->file_name = file.c_str();
    push_call("g", 1);
    // The 400-byte file name, plus ":1:1: ", plus the 700-byte message already pass the buffer, so
    // the text is cut to its last byte and no chain is added. The first 405 bytes are the name
    // followed by ":1:1:".
    std::string text = raise(1, 1, std::string(700, 'm'));
    EXPECT_EQ(text.size(), kErrorTextSize - 1);
    EXPECT_EQ(text.find("调用链"), std::string::npos);
    EXPECT_EQ(text.substr(0, 405), file + ":1:1:");

    // A chain that does not fit is cut at 1023 bytes.
    std::string short_file(200, 'f');
    rs->file_name = short_file.c_str();
    // The depth becomes 21, counting the earlier g. After the 200-byte name, the position and 700
    // bytes of message, these long names overflow what is left, so the text ends exactly at the
    // buffer limit.
    for (int i = 0; i < 20; ++i) push_call("一个很长的函数名字一个很长的函数名字", 100 + i);
    text = raise(1, 1, std::string(700, 'm'));
    EXPECT_EQ(text.size(), kErrorTextSize - 1);
    EXPECT_NE(text.find("\n  调用链: …"), std::string::npos);
}

TEST_F(RaiseError, ActiveHandlerReceivesTheBareMessage) {
    TryRecord handler{};
    rs->try_head = &handler;
    rs->file_name = "a.vok";
    push_call("f", 3);
    std::string message(600, 'x');
    // 错误 is six bytes in UTF-8, so the message stays 600 bytes long and is cut only by the
    // handler's smaller buffer.
    message.replace(0, 6, "错误");
    try {
        raise_script_error(*rs, 4, 2, "%s", message.c_str());
        FAIL() << "raise_script_error returned";
    } catch (const ScriptUnwind& u) {
        EXPECT_TRUE(u.to_handler);
    }
    // The handler gets the bare message, with no file, position or call chain. caught points at
    // it, and the run's error fields keep their empty state.
    EXPECT_EQ(rs->caught, &handler);
    EXPECT_EQ(std::string(handler.message), message.substr(0, kTryMessageSize - 1));
    EXPECT_STREQ(rs->error_text, "") << "the run's error text is left alone";
    EXPECT_EQ(rs->error_line, 0);
}

TEST(RaiseErrorUnprotected, PrintsTheTextAndExits) {
    // The threadsafe style runs the statement in a fresh process of the test binary. The regular
    // expression must match the whole of what that process writes, ending in one line feed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            RunStatePtr rs = new_run_state();
            rs->file_name = "a.vok";
            raise_script_error(*rs, 3, 5, "未定义的变量 %s", "x");
        },
        ::testing::ExitedWithCode(1), "^a\\.vok:3:5: 未定义的变量 x\n$");
}

}  // namespace
}  // namespace vok
