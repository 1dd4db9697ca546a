/*
 * Detects a site payload by reading only the last kSiteTrailerSize bytes of a file: the magic at
 * trailer offset 8 and the block size at offset 4, checked against kMaxSiteBlock and the file's
 * size. has_site_payload applies the same test to the running program's own path.
 */
#include "lib/payload.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/filesystem.h"

namespace vok {

namespace {

// Lets unique_ptr close the file on every return.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

uint32_t read_u32_le(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

bool has_site_payload_in(std::string_view path) {
    std::unique_ptr<std::FILE, FileCloser> f(platform::open_existing_file(path));
    if (!f) return false;
    std::optional<platform::PathInfo> info = platform::examine_path(path);
    if (!info || info->size < static_cast<int64_t>(kSiteTrailerSize)) return false;
    unsigned char trailer[kSiteTrailerSize];
    // Seeking back from the end reads just the trailer; a short read means no payload.
    if (std::fseek(f.get(), -static_cast<long>(kSiteTrailerSize), SEEK_END) != 0 ||
        std::fread(trailer, 1, sizeof trailer, f.get()) != sizeof trailer)
        return false;
    if (std::memcmp(trailer + 8, kSitePayloadMagic.data(), kSitePayloadMagic.size()) != 0) return false;
    uint32_t block = read_u32_le(trailer + 4);
    // A 100-byte file can hold at most an 84-byte block before its 16-byte trailer.
    return block >= 1 && block <= kMaxSiteBlock &&
           info->size >= static_cast<int64_t>(block) + static_cast<int64_t>(kSiteTrailerSize);
}

bool has_site_payload() {
    std::optional<std::string> self = platform::program_path();
    return self && has_site_payload_in(*self);
}

}  // namespace vok
