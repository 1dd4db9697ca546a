// Row stamps and snowflake ids, both process-wide and each under its own
// lock.
//
// A RowStamp is the time of a row's last write in whole seconds since
// 1970, made strictly increasing: a stamp that would not be above the last
// one handed out is the last one plus 1, so two writes in the same second
// still differ.
//
// A snowflake id is a positive 63-bit number: bits 22..62 hold the
// milliseconds since 1970, bits 12..21 the node id, bits 0..11 a sequence
// that counts the ids of one millisecond.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace vok::sql {

using RowStamp = uint64_t;

class RowStampClock {
public:
    // The next stamp, given the current time in seconds.
    RowStamp next(int64_t now_seconds);

private:
    std::mutex lock_;
    RowStamp last_ = 0;
};

// A new stamp from the process-wide clock.
RowStamp next_row_stamp();

// Returned instead of an id when the clock went back.
inline constexpr int64_t kSnowflakeClockWentBack = -1;

class SnowflakeGenerator {
public:
    // `clock_ms` gives the current time in milliseconds since 1970.
    explicit SnowflakeGenerator(std::function<int64_t()> clock_ms);

    // A new id for the node (0..1023), or kSnowflakeClockWentBack when
    // the clock is earlier than the last millisecond used. When the 4096
    // ids of one millisecond are used up, waits for the next millisecond.
    int64_t next(int64_t node_id);

private:
    std::function<int64_t()> clock_ms_;
    std::mutex lock_;
    int64_t last_ms_ = -1;
    int64_t sequence_ = 0;
};

// A new id from the process-wide generator, with the configured node id.
int64_t next_snowflake_id();

// The parts of an id.
inline int64_t snowflake_milliseconds(int64_t id) { return id >> 22; }
inline int64_t snowflake_node(int64_t id) { return (id >> 12) & 0x3FF; }
inline int64_t snowflake_sequence(int64_t id) { return id & 0xFFF; }

}  // namespace vok::sql
