// The engine log: line format and rotation by size.
#include "sql/engine_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "sql_test_support.h"

namespace vok::sql::test {
namespace {

using SqlEngineLogTest = SqlDataDirTest;

TEST_F(SqlEngineLogTest, LinesAreStampedWithTheLocalTime) {
    // The message takes printf-style arguments.
    engine_log("invalid struct db=%s tbl=%s", "shop", "items");
    EXPECT_TRUE(std::regex_match(err_log(), std::regex(R"(\[\d{8}_\d{6}\] invalid struct db=shop tbl=items\n)")))
        << err_log();
    // Stamp 0 is printed in local time, so it reads as the last day of 1969 or the first day of
    // 1970, depending on the zone.
    EXPECT_TRUE(std::regex_match(log_time_stamp(0), std::regex(R"(19(69|70)\d{4}_\d{6})")));
}

TEST_F(SqlEngineLogTest, RotatesBySizeKeepingTheConfiguredNumberOfFiles) {
    EngineLog log;
    std::string path = (dir_ / "err.log").string();
    // Rotation happens once err.log passes 10 bytes, keeping err.log.1 and err.log.2.
    LogSettings settings{path, 10, 2};
    auto line_of = [&](const fs::path& p) {
        std::string text = read_bytes(p);
        return text.substr(text.find("] ") + 2);
    };
    log.write(settings, "one", 0, 0);      // checks: nothing to rotate yet
    log.write(settings, "two", 100, 0);    // within 2000 ms: no check
    // Both 22-byte lines land in err.log even though it is past 10 bytes, because "two" came only
    // 100 ms after the last check.
    EXPECT_EQ(read_bytes(path).size(), 2 * std::string("[19700101_000000] one\n").size());
    log.write(settings, "three", 2100, 0);  // over the size: err.log becomes err.log.1
    EXPECT_EQ(line_of(path), "three\n");
    EXPECT_NE(read_bytes(path + ".1").find("] two\n"), std::string::npos);
    // At 4200 err.log, holding three, becomes .1, and the old .1 moves to .2.
    log.write(settings, "four", 4200, 0);
    log.write(settings, "five", 6300, 0);  // err.log.2 (with one, two) is dropped
    EXPECT_EQ(line_of(path), "five\n");
    EXPECT_EQ(line_of(path + ".1"), "four\n");
    EXPECT_EQ(line_of(path + ".2"), "three\n");
    EXPECT_FALSE(fs::exists(path + ".3"));

    // Rotation off.
    LogSettings never{path, 0, 2};
    // A size of 0 turns rotation off, so six is appended to the file that still holds five.
    log.write(never, "six", 9000, 0);
    EXPECT_NE(read_bytes(path).find("six"), std::string::npos);
    EXPECT_NE(read_bytes(path).find("five"), std::string::npos);
}

TEST_F(SqlEngineLogTest, FailedRotationIsReportedAndRetriedAfterAMinute) {
    EngineLog log;
    std::string path = (dir_ / "err.log").string();
    // err.log.1 is a directory that cannot be removed or replaced.
    fs::create_directories(dir_ / "err.log.1" / "stuck");
    // With a 1-byte limit and one kept file, the next check tries to replace err.log.1, which the
    // directory blocks.
    LogSettings settings{path, 1, 1};
    log.write(settings, "one", 0, 0);
    const std::string notice = "[qxdb] err.log 轮转失败（文件可能被其他程序占用），本轮放弃，60 秒后再试\n";
    ::testing::internal::CaptureStdout();
    // The failed rotation prints the notice to stdout and still writes the line.
    log.write(settings, "two", 2000, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), notice);
    ::testing::internal::CaptureStdout();
    log.write(settings, "three", 4000, 0);  // still waiting
    // 61000 is only 59000 ms after the failure at 2000, so no retry happens yet.
    log.write(settings, "four", 61000, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ::testing::internal::CaptureStdout();
    // 62000 is 60000 ms after the failure, so rotation is retried, fails again and the notice
    // repeats.
    log.write(settings, "five", 62000, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), notice);
    // Nothing was lost meanwhile.
    std::string text = read_bytes(path);
    for (const char* word : {"one", "two", "three", "four", "five"}) EXPECT_NE(text.find(word), std::string::npos);
}

}  // namespace
}  // namespace vok::sql::test
