// SHA-256, for the parts of the system that need a strong digest.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vok {

// The digest of bytes fed in pieces, for data that is not in memory at once.
class Sha256 {
public:
    Sha256();
    void update(std::string_view bytes);
    // The digest of everything fed so far; the object is spent afterwards.
    std::array<uint8_t, 32> finish();

private:
    uint32_t state_[8];
    uint8_t block_[64];
    size_t used_ = 0;  // bytes waiting in block_
    uint64_t total_ = 0;
};

std::array<uint8_t, 32> sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace vok
