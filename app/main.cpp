// Entry of the vok program.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "app/all_builtins.h"
#include "app/cli.h"
#include "core/arena.h"
#include "core/builtins.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    // A failed new ends the process through fatal_out_of_memory instead of throwing.
    std::set_new_handler([] { vok::fatal_out_of_memory(); });
    platform::console_init();
    // Set before vok_main makes any run state, which would otherwise get only core builtins.
    vok::set_builtin_installer(vok::register_all_builtins);
    int status = vok::vok_main(platform::command_line(argc, argv));
    std::fflush(stdout);
    return status;
}
