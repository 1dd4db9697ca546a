// The regular-expression family.
#include "core/run_state.h"
#include "lib/families.h"

namespace vok {

void register_regex_builtins(RunState&) {}

}  // namespace vok
