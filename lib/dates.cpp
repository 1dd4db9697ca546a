// The date family.
#include "core/run_state.h"
#include "lib/families.h"

namespace vok {

void register_date_builtins(RunState&) {}

}  // namespace vok
