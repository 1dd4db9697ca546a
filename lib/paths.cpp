#include "lib/families.h"

namespace vok {
void register_path_builtins(RunState&) {}
}  // namespace vok
