// The math family.
#include "core/run_state.h"
#include "lib/families.h"

namespace vok {

void register_math_builtins(RunState&) {}

}  // namespace vok
