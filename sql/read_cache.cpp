#include "sql/read_cache.h"

#include <unordered_map>

#include "sql/limits.h"
#include "sql/statement_text.h"

namespace vok::sql {

namespace {

bool enabled = false;
uint64_t generation = 1;

struct CachedBytes {
    std::optional<std::shared_ptr<const std::string>> content;
};

// Open handles and file contents. Handles are closed as soon as the cache
// is invalidated: a file held open could not be replaced on every system.
std::unordered_map<std::string, std::shared_ptr<platform::File>> handles;
std::unordered_map<std::string, CachedBytes> contents;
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
    if (auto found = contents.find(path); found != contents.end())
        return found->second.content ? *found->second.content : nullptr;
    platform::File file = platform::File::open(path, platform::FileMode::Read);
    if (!file.is_open()) return nullptr;
    std::optional<uint64_t> size = file.size();
    // A large file is not read whole for the sake of a few records.
    if (!size || *size > kMaxCachedFileBytes || *size > kReadCacheBytes - content_bytes) return nullptr;
    auto bytes = std::make_shared<std::string>(static_cast<size_t>(*size), '\0');
    if (!file.read_exact_at(0, *bytes)) return nullptr;
    content_bytes += *size;
    std::shared_ptr<const std::string> shared = std::move(bytes);
    contents[path] = CachedBytes{shared};
    return shared;
}

std::optional<std::shared_ptr<const std::string>> read_whole_file(const std::string& path, uint64_t max_bytes) {
    if (enabled) {
        auto found = contents.find(path);
        if (found != contents.end()) return found->second.content;
    }
    std::optional<std::shared_ptr<const std::string>> content;
    platform::File file = platform::File::open(path, platform::FileMode::Read);
    if (!file.is_open()) {
        if (!platform::is_not_found_error(file.error())) content = std::shared_ptr<const std::string>();
    } else {
        std::optional<uint64_t> size = file.size();
        std::shared_ptr<const std::string> bytes;
        if (size && *size <= max_bytes) {
            auto read = std::make_shared<std::string>(static_cast<size_t>(*size), '\0');
            if (file.read_exact_at(0, *read)) bytes = std::move(read);
        }
        content = std::move(bytes);
    }
    if (enabled) {
        uint64_t size = content && *content ? (*content)->size() : 0;
        if (content_bytes + size <= kReadCacheBytes) {
            content_bytes += size;
            contents[path] = CachedBytes{content};
        }
    }
    return content;
}

bool batch_may_use_read_cache(std::string_view text) {
    // The read-only test looks at the head of a batch only; a longer one
    // might write past it.
    return text.size() <= kReadOnlyScanBytes && is_read_only_batch(text);
}

ReadCacheScope::ReadCacheScope() { enabled = true; }


ReadCacheScope::~ReadCacheScope() { enabled = false; }

}  // namespace vok::sql
