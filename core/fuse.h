// Marks the instruction sequences the virtual machine runs as one (the
// Fused forms).
#pragma once

#include <cstdint>

#include "core/compiler.h"

namespace vok {

void fuse_instructions(Instruction* code, int32_t n);

}  // namespace vok
