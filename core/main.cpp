// Entry of the vok program.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/arena.h"
#include "core/cli.h"
#include "platform/platform.h"

// The platform layer supplies console setup and the command line; vok_main's result becomes the
// exit status after stdout is flushed.
int main(int argc, char** argv) {
    std::set_new_handler([] { vok::fatal_out_of_memory(); });
    platform::console_init();
    int status = vok::vok_main(platform::command_line(argc, argv));
    std::fflush(stdout);
    return status;
}
