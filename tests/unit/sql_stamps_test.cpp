// Row stamps and snowflake ids.
#include "sql/stamps.h"

#include <gtest/gtest.h>

#include <vector>

#include "sql/config.h"

namespace vok::sql {
namespace {

// The expectations show the stamp is the given second while that is ahead of the last stamp, else
// last plus one: after 102, next(101) gives 103 and next(150) after 200 gives 201.
TEST(SqlStampsTest, RowStampsIncreaseWithinASecond) {
    RowStampClock clock;
    EXPECT_EQ(clock.next(100), 100u);
    EXPECT_EQ(clock.next(100), 101u);
    EXPECT_EQ(clock.next(100), 102u);
    EXPECT_EQ(clock.next(101), 103u);  // the clock has not caught up yet
    EXPECT_EQ(clock.next(200), 200u);
    EXPECT_EQ(clock.next(150), 201u);  // a clock set back never repeats a stamp

    // next_row_stamp uses a shared clock, so two back-to-back calls differ by exactly one.
    RowStamp a = next_row_stamp();
    RowStamp b = next_row_stamp();
    EXPECT_EQ(b, a + 1);
}

TEST(SqlStampsTest, SnowflakeIdsCarryTimeNodeAndSequence) {
    std::vector<int64_t> clock = {1000, 1000, 1000, 1001};
    size_t tick = 0;
    // The lambda hands out the scripted milliseconds in order, then keeps repeating 1001.
    SnowflakeGenerator generator([&] { return clock[std::min(tick++, clock.size() - 1)]; });
    int64_t a = generator.next(5);
    int64_t b = generator.next(5);
    // c shares millisecond 1000 with a and b, so its sequence is 2 even though the node differs.
    int64_t c = generator.next(1023);
    int64_t d = generator.next(5);
    // Layout: milliseconds shifted left 22, node left 12, sequence in the low 12 bits.
    EXPECT_EQ(a, (int64_t{1000} << 22) | (5 << 12) | 0);
    EXPECT_EQ(b, (int64_t{1000} << 22) | (5 << 12) | 1);
    EXPECT_EQ(snowflake_milliseconds(c), 1000);
    EXPECT_EQ(snowflake_node(c), 1023);
    EXPECT_EQ(snowflake_sequence(c), 2);
    EXPECT_EQ(d, (int64_t{1001} << 22) | (5 << 12) | 0);  // a new millisecond starts at 0
}

TEST(SqlStampsTest, SnowflakeWaitsForTheNextMillisecondWhenTheSequenceWraps) {
    int64_t now = 5000;
    int calls_at_wrap = 0;
    SnowflakeGenerator generator([&] {
        // The clock moves on only after being asked a few times at the wrap.
        if (calls_at_wrap > 0 && --calls_at_wrap == 0) ++now;
        return now;
    });
    int64_t last = 0;
    // 4096 ids within millisecond 5000 use sequences 0 through 4095, the whole 12-bit range.
    for (int i = 0; i < 4096; ++i) {
        int64_t id = generator.next(1);
        ASSERT_GT(id, last);
        last = id;
    }
    EXPECT_EQ(snowflake_sequence(last), 4095);
    // With 3 set, the clock returns 5000 twice more and then 5001, so next() must poll past the
    // wrap.
    calls_at_wrap = 3;
    int64_t next = generator.next(1);
    EXPECT_EQ(snowflake_milliseconds(next), 5001);
    EXPECT_EQ(snowflake_sequence(next), 0);
    EXPECT_GT(next, last);
}

TEST(SqlStampsTest, SnowflakeFailsWhenTheClockWentBack) {
    int64_t now = 7000;
    SnowflakeGenerator generator([&] { return now; });
    ASSERT_GT(generator.next(1), 0);
    // One millisecond behind the last id gives kSnowflakeClockWentBack, and returning to 7000
    // gives ids again.
    now = 6999;
    EXPECT_EQ(generator.next(1), kSnowflakeClockWentBack);
    now = 7000;
    EXPECT_GT(generator.next(1), 0);
}

TEST(SqlStampsTest, ProcessIdsIncreaseAndCarryTheConfiguredNode) {
    EngineConfig config;
    config.data_dir = "/nonexistent";
    config.snowflake_node_id = 77;
    // next_snowflake_id takes node 77 from the installed config.
    install_engine_config(config);
    int64_t last = 0;
    for (int i = 0; i < 10000; ++i) {
        int64_t id = next_snowflake_id();
        ASSERT_GT(id, last);
        ASSERT_EQ(snowflake_node(id), 77);
        last = id;
    }
}

}  // namespace
}  // namespace vok::sql
