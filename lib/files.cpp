#include "lib/families.h"

namespace vok {
void register_file_handle_builtins(RunState&) {}
}  // namespace vok
