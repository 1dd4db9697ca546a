#include "lib/families.h"

namespace vok {
void register_process_builtins(RunState&) {}
}  // namespace vok
