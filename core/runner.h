// The runner: where script text becomes a run. Every mode ends here.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace vok {

struct RunState;
struct Scope;

// The message for a script file that cannot be read.
inline constexpr const char* kCannotOpenFile = "无法打开文件：%s";

// Lexes, parses and (unless check_only) executes text on rs inside a
// protected run. 0 on success, 1 on a script error, whose text is then in
// rs.error_text. The run state's run context is left as it was found; a
// run state whose builtin table is still empty gets it from
// install_builtins first.
int run_text(RunState& rs, const char* text, const char* name, bool check_only);

// Lexes, parses and runs text in scope with the run's executor, inside the
// run already in progress (used by 导入).
void execute_text(RunState& rs, const char* text, Scope* scope);

// Reads the file and runs it under its path; "无法打开文件：%s" when it
// cannot be read.
int run_file(RunState& rs, const char* path, bool check_only);

// Reads a script file, dropping a leading UTF-8 byte-order mark.
bool read_script_file(std::string_view path, std::string& out);

// Writes the run state's error text and a line feed to standard error,
// after whatever the script already wrote to standard output.
void print_run_error(const RunState& rs);

// Reports that no run state could be made; returns the exit status 2.
int report_no_run_state();

// The --dump-token and --dump-ast drivers; they print to `out`.
void dump_tokens_of_file(RunState& rs, const char* text, const char* name, std::FILE* out);
void dump_syntax_tree_of_file(RunState& rs, const char* text, const char* name, std::FILE* out);

}  // namespace vok
