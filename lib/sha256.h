// SHA-256, for the parts of the system that need a strong digest.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vok {

std::array<uint8_t, 32> sha256(std::string_view bytes);

}  // namespace vok
