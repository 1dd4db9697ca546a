// The command line of vok: chooses the mode and returns the exit status.
#pragma once

#include <span>
#include <string>

namespace vok {

// args[0] is the program path.
int vok_main(std::span<const std::string> args);

}  // namespace vok
