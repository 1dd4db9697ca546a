// Between writing batches, what reading statements need again and again
// stays in memory: table schemas, which indexes a table has, index
// manifests and segments, and open handles of the table files.
//
// Only batches that read and nothing else use the cache. A batch that may
// write forgets everything first and runs without it, and so does every
// file replaced through file_commit.h, so what the cache holds is what the
// files hold: every change of the data directory is made by this process
// under the engine lock (tables are not shared with other processes).
// Everything here runs under the engine lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_io.h"

namespace vok::sql {

// True while a reading batch runs.
bool read_cache_enabled();

// Changes whenever what was cached may be stale; holders of cached things
// compare it with the one they filled them under.
uint64_t read_cache_generation();

// Forgets everything cached (a file changed, or a writing batch begins).
void invalidate_read_cache();

// Whether a batch text may use the cache: every statement in it only
// reads.
bool batch_may_use_read_cache(std::string_view text);

// Enables the cache for its lifetime (a reading batch).
class ReadCacheScope {
public:
    ReadCacheScope();
    ~ReadCacheScope();
    ReadCacheScope(const ReadCacheScope&) = delete;
    ReadCacheScope& operator=(const ReadCacheScope&) = delete;
};

// A file opened for reading: while the cache is enabled, one handle per
// path is kept open and shared; otherwise a fresh one. Null when the file
// cannot be opened (`error` tells why).
std::shared_ptr<platform::File> open_for_reading(const std::string& path, int* error = nullptr);

// The whole content of a file as the cache keeps it: only while the cache
// is enabled, and only when the file exists, is not large and fits what is
// left of the budget; null otherwise (the caller reads the file itself).
std::shared_ptr<const std::string> cached_content(const std::string& path);

// Something cached under a generation: stale ones are cleared on access.
template <typename Map>
Map& fresh_cache(Map& map, uint64_t& filled_under) {
    uint64_t now = read_cache_generation();
    if (filled_under != now) {
        map.clear();
        filled_under = now;
    }
    return map;
}

}  // namespace vok::sql
