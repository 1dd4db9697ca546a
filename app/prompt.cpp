/*
 * Runs an interactive read-eval loop on standard input. Lines are gathered into one input string,
 * and after each line the whole input is syntax-checked on a throwaway run state. Errors that
 * is_incomplete recognises switch the prompt to "... " and wait for more lines. Other errors are
 * printed and the input dropped. A complete input runs in the single long-lived run state, so
 * definitions survive from one input to the next. Commands are recognised only at the start of a
 * new input, and end of input returns 0.
 */
#include "app/prompt.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/limits.h"
#include "core/run_state.h"
#include "core/runner.h"

namespace vok {

namespace {

constexpr size_t kInputBufferSize = 65536;
// fgets stops after 4095 bytes, so a longer line arrives in pieces, each appended with its own
// newline.
constexpr size_t kLineBufferSize = 4096;
constexpr const char* kPromptName = "<交互>";

// Errors that only mean the input goes on in the next line.
bool is_incomplete(const char* error) {
    // Matches substrings of the parser's error text; only these three kinds count as unfinished
    // input, and any other error discards what was gathered.
    return std::strstr(error, "缺少 终") || std::strstr(error, "此处应为 终") || std::strstr(error, "字符串未闭合");
}

}  // namespace

int interactive_prompt() {
    RunStatePtr rs = new_run_state();
    if (!rs) return report_no_run_state();
    std::string input;
    input.reserve(kInputBufferSize);
    std::printf("Vok语言 vok %s 交互模式\n", kVersion);
    std::fputs("直接输入代码回车执行；块没写完时提示 ... 继续输入\n", stdout);
    std::fputs(":q 退出    :h 帮助    :l 文件 加载脚本\n\n", stdout);

    char line[kLineBufferSize];
    for (;;) {
        std::fputs(input.empty() ? "vok> " : "... ", stdout);
        std::fflush(stdout);
        // End of input or a read error ends the prompt with status 0 and drops any unfinished
        // input.
        if (!std::fgets(line, sizeof line, stdin)) return 0;
        size_t n = std::strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;

        if (input.empty()) {
            if (n == 0) continue;
            if (std::strcmp(line, ":q") == 0 || std::strcmp(line, ":quit") == 0) return 0;
            if (std::strcmp(line, ":h") == 0 || std::strcmp(line, ":help") == 0) {
                std::fputs("  :q        退出\n  :h        显示本帮助\n  :l 文件   加载并执行脚本文件\n", stdout);
                continue;
            }
            // A prefix test, so ":lfoo.vok" loads "foo.vok". The script runs in the prompt's run
            // state, so what it defines stays visible to later inputs.
            if (std::strncmp(line, ":l", 2) == 0) {
                const char* path = line + 2;
                while (*path == ' ' || *path == '\t') ++path;
                if (!*path) {
                    std::fputs("用法：:l 脚本.vok\n", stdout);
                } else if (run_file(*rs, path, false) != 0) {
                    print_run_error(*rs);
                }
                continue;
            }
        }

        // The whole gathered input is dropped, not only the new line. For example, with 65530
        // bytes held, a 5-byte line gives 65530+5+1 = 65536, which reaches the limit.
        if (input.size() + n + 1 >= kInputBufferSize) {
            // Flushing stdout first keeps the "... " prompt ahead of the stderr message.
            std::fflush(stdout);
            std::fputs("输入过长，已丢弃\n", stderr);
            input.clear();
            continue;
        }
        input.append(line, n);
        input += '\n';

        // The check runs on a scratch run state: checking the whole input
        // after every line would otherwise pile the tokens and trees of
        // every partial input into the prompt's run state.
        RunStatePtr check = new_run_state();
        if (!check) return report_no_run_state();
        if (run_text(*check, input.c_str(), kPromptName, true) != 0) {
            if (is_incomplete(check->error_text)) continue;
            print_run_error(*check);
            input.clear();
            continue;
        }
        // The same text has now been parsed twice: once on the scratch state for the check, and
        // once here to run it.
        if (run_text(*rs, input.c_str(), kPromptName, false) != 0) print_run_error(*rs);
        input.clear();
        std::fflush(stdout);
    }
}

}  // namespace vok
