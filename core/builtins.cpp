#include "core/builtins.h"

namespace vok {

void register_all_builtins(RunState& rs) {
    // Families register in this order; each keeps its own names in its
    // own fixed order. Families not built yet join at their place.
    register_core_builtins(rs);
}

}  // namespace vok
