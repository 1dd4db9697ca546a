#include "lib/families.h"

namespace vok {
void register_directory_builtins(RunState&) {}
}  // namespace vok
