// Row stamps and snowflake ids.
#include "sql/stamps.h"

#include "platform/platform.h"
#include "sql/config.h"
#include "sql/limits.h"

namespace vok::sql {

RowStamp RowStampClock::next(int64_t now_seconds) {
    std::lock_guard<std::mutex> guard(lock_);
    // Times at or before 1970 count as 0, so such a clock still yields strictly rising stamps from
    // last_ + 1.
    RowStamp now = now_seconds > 0 ? static_cast<RowStamp>(now_seconds) : 0;
    // Example: with last_ 100, now 100 gives 101; another call at now 100 gives 102; a call at now
    // 105 gives 105.
    last_ = now > last_ ? now : last_ + 1;
    return last_;
}

RowStamp next_row_stamp() {
    static RowStampClock clock;
    return clock.next(platform::unix_time());
}

SnowflakeGenerator::SnowflakeGenerator(std::function<int64_t()> clock_ms) : clock_ms_(std::move(clock_ms)) {}

int64_t SnowflakeGenerator::next(int64_t node_id) {
    constexpr int64_t kSequenceMask = (int64_t{1} << kSnowflakeSequenceBits) - 1;
    constexpr int64_t kTimeMask = (int64_t{1} << kSnowflakeTimeBits) - 1;
    std::lock_guard<std::mutex> guard(lock_);
    int64_t now = clock_ms_();
    // A clock behind the last used millisecond gets the sentinel, and last_ms_ and sequence_ stay
    // as they were.
    if (now < last_ms_) return kSnowflakeClockWentBack;
    if (now == last_ms_) {
        sequence_ = (sequence_ + 1) & kSequenceMask;
        // The sequence wrapped to 0 past its mask, so this millisecond is exhausted.
        if (sequence_ == 0) {
            // Every id of this millisecond is taken.
            while (now <= last_ms_) {
                // Spins on the clock without sleeping until a later millisecond arrives; the
                // sequence stays 0 for that millisecond.
                now = clock_ms_();
                if (now < last_ms_) return kSnowflakeClockWentBack;
            }
        }
    } else {
        sequence_ = 0;
    }
    last_ms_ = now;
    return ((now & kTimeMask) << kSnowflakeTimeShift) | ((node_id & kMaxSnowflakeNodeId) << kSnowflakeSequenceBits) |
           sequence_;
}

int64_t next_snowflake_id() {
    // Function-local static, created on first use and shared by every thread.
    static SnowflakeGenerator generator(platform::unix_time_milliseconds);
    return generator.next(snowflake_node_id());
}

}  // namespace vok::sql
