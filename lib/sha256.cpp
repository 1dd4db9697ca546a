#include "lib/sha256.h"

namespace vok {

std::array<uint8_t, 32> sha256(std::string_view) { return {}; }

}  // namespace vok
