#include "core/builtins.h"

#include <atomic>

namespace vok {

namespace {

// Atomic because run states start on many threads; set once at start-up,
// it is only ever read afterwards.
std::atomic<BuiltinInstaller> builtin_installer{register_core_builtins};

}  // namespace

void set_builtin_installer(BuiltinInstaller installer) {
    builtin_installer.store(installer ? installer : register_core_builtins, std::memory_order_release);
}

void install_builtins(RunState& rs) {
    builtin_installer.load(std::memory_order_acquire)(rs);
}

}  // namespace vok
