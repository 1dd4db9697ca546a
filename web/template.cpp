#include "lib/families.h"

namespace vok {
void register_template_builtins(RunState&) {}
}  // namespace vok
