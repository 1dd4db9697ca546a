// The string family: cutting, searching, building and case-folding strings.
#include "core/run_state.h"
#include "lib/families.h"

namespace vok {

void register_string_builtins(RunState&) {}

}  // namespace vok
