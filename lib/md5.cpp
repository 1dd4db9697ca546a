// The md5 builtin.
#include "core/run_state.h"
#include "lib/families.h"

namespace vok {

void register_md5_builtins(RunState&) {}

}  // namespace vok
