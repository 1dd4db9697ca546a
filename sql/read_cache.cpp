#include "sql/read_cache.h"

#include <unordered_map>

#include "sql/limits.h"
#include "sql/statement_text.h"

namespace vok::sql {

namespace {

bool enabled = false;
uint64_t generation = 1;

// Open handles and file contents. Handles are closed as soon as the cache
// is invalidated: a file held open could not be replaced on every system.
std::unordered_map<std::string, std::shared_ptr<platform::File>> handles;
std::unordered_map<std::string, std::shared_ptr<const std::string>> contents;
uint64_t content_bytes = 0;

}  // namespace

bool read_cache_enabled() { return enabled; }

uint64_t read_cache_generation() { return generation; }

void invalidate_read_cache() {
    ++generation;
    handles.clear();
    contents.clear();
    content_bytes = 0;
}

std::shared_ptr<platform::File> open_for_reading(const std::string& path, int* error) {
    if (enabled) {
        auto found = handles.find(path);
        if (found != handles.end()) return found->second;
    }
    auto file = std::make_shared<platform::File>(platform::File::open(path, platform::FileMode::Read));
    if (!file->is_open()) {
        if (error) *error = file->error();
        return nullptr;
    }
    if (enabled && handles.size() < kMaxCachedHandles) handles.emplace(path, file);
    return file;
}

std::shared_ptr<const std::string> cached_content(const std::string& path) {
    if (!enabled) return nullptr;
    if (auto found = contents.find(path); found != contents.end()) return found->second;
    // A file that is missing, large or past the budget is remembered as
    // not kept, so that it is not examined again before the next change.
    std::shared_ptr<const std::string>& kept = contents[path];
    platform::File file = platform::File::open(path, platform::FileMode::Read);
    if (!file.is_open()) return nullptr;
    std::optional<uint64_t> size = file.size();
    // A large file is not read whole for the sake of a few records.
    if (!size || *size > kMaxCachedFileBytes || *size > kReadCacheBytes - content_bytes) return nullptr;
    auto bytes = std::make_shared<std::string>(static_cast<size_t>(*size), '\0');
    if (!file.read_exact_at(0, *bytes)) return nullptr;
    content_bytes += *size;
    return kept = std::move(bytes);
}

bool batch_may_use_read_cache(std::string_view text) {
    // The read-only test looks at the head of a batch only; a longer one
    // might write past it.
    return text.size() <= kReadOnlyScanBytes && is_read_only_batch(text);
}

ReadCacheScope::ReadCacheScope() { enabled = true; }

ReadCacheScope::~ReadCacheScope() { enabled = false; }

}  // namespace vok::sql
