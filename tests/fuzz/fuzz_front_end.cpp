// Feeds arbitrary bytes to the lexer and the parser, and through the dumps.
// Every input must give tokens and a tree, or one script error.
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/lexer.h"
#include "core/parser.h"
#include "core/run_state.h"
#include "core/runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    vok::RunStatePtr rs = vok::new_run_state();
    vok::run_text(*rs, text.c_str(), "fuzz.vok", true);
    static std::FILE* sink = std::fopen("/dev/null", "w");
    vok::dump_tokens_of_file(*rs, text.c_str(), "fuzz.vok", sink);
    vok::dump_syntax_tree_of_file(*rs, text.c_str(), "fuzz.vok", sink);
    return 0;
}
