// The JSON family: the writer and the reader.
#include "core/run_state.h"
#include "lib/families.h"

namespace vok {

void register_json_builtins(RunState&) {}

}  // namespace vok
