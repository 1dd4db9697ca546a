#include "lib/families.h"

namespace vok {
}  // namespace vok
