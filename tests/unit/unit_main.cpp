// Entry of the unit test program. Scripts the tests run see the program's
// whole builtin table, as they do under vok.
#include <gtest/gtest.h>

#include "app/all_builtins.h"
#include "core/builtins.h"

int main(int argc, char** argv) {
    vok::set_builtin_installer(vok::register_all_builtins);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
