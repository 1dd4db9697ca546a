// The interactive prompt.
#pragma once

namespace vok {

// Reads input line by line from standard input, collecting lines until they
// form complete input, and runs each input in one run state. Returns the
// exit status.
int interactive_prompt();

}  // namespace vok
