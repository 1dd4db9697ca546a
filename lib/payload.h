// Payloads packed onto the end of the program file. A packed program is a
// normal executable followed by a payload and a fixed trailer that says
// what the payload is and how long it is:
//   script: the script bytes, "VOKY0001", the length (u32 LE);
//   site:   a block of page, window and file entries, the file count
//           (u32 LE), the block size (u32 LE), "VOKY0002".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vok {

inline constexpr std::string_view kScriptPayloadMagic = "VOKY0001";
inline constexpr std::string_view kSitePayloadMagic = "VOKY0002";
// Magic plus script length.
inline constexpr size_t kScriptTrailerSize = 12;
// File count, block size and magic.
inline constexpr size_t kSiteTrailerSize = 16;
// A site block is read into memory whole, so it is kept to 64 MiB.
inline constexpr uint32_t kMaxSiteBlock = 67108864;

// True when the file at `path` ends with a valid site trailer: the magic
// in its last 8 bytes and a block size from 1 to kMaxSiteBlock that fits
// in the file before the trailer. A script trailer does not count.
bool has_site_payload_in(std::string_view path);

// has_site_payload_in for the running program; false when its path is
// not known.
bool has_site_payload();

}  // namespace vok
