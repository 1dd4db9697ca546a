#include "core/runner.h"

#include <cstring>

#include "core/builtins.h"
#include "core/compiler.h"
#include "core/lexer.h"
#include "core/parser.h"
#include "core/run_state.h"
#include "core/vm.h"
#include "core/walker.h"
#include "platform/platform.h"

namespace vok {

namespace {

// Saves the run context, resets it for a new run and names the run;
// restores everything when it goes out of scope.
class RunFrame {
public:
    RunFrame(RunState& rs, const char* name) : rs_(rs), saved_(save_context(rs)) {
        rs.walker_depth = 0;
        rs.walker_returning = false;
        rs.walker_return_value = nullptr;
        rs.walker_loop_control = 0;
        rs.try_head = nullptr;
        rs.vm_active = false;
        rs.vm_depth = 0;
        rs.chain_depth = 0;
        rs.file_name = (name && name[0]) ? rs.arena.copy(name, std::strlen(name)) : "<字符串>";
        if (!rs.globals) rs.globals = scope_new(rs, nullptr);
        if (rs.builtin_count == 0) install_builtins(rs);
        owns_protection_ = !rs.protected_active;
        rs.protected_active = true;
    }
    ~RunFrame() {
        if (owns_protection_) rs_.protected_active = false;
        restore_context(rs_, saved_);
    }
    RunFrame(const RunFrame&) = delete;
    RunFrame& operator=(const RunFrame&) = delete;

    // Whether errors of this run end here or belong to an enclosing run.
    bool owns_protection() const { return owns_protection_; }

private:
    RunState& rs_;
    RunContext saved_;
    bool owns_protection_;
};

// Whether a program runs with the tree walker: chosen by VOK_SHUBIAN for a
// run, and kept for the modules the run imports.
bool use_walker(const RunState& rs) {
    if (rs.vm_active) return false;
    return walker_running(rs) || platform::env_value("VOK_SHUBIAN").has_value();
}

// Runs a parsed program in scope: walked as a tree, or compiled for the
// virtual machine.
void execute_tree(RunState& rs, Node* root, Scope* scope) {
    if (use_walker(rs)) {
        walk_program(rs, root, scope);
        return;
    }
    if (rs.call_depth_limit == 0) rs.call_depth_limit = kCallDepthLimit;
    CompiledCode program = compile_program(rs, root);
    if (platform::env_value("VOK_DUMP_ZL")) dump_instructions(program.code, program.length, stderr);
    run_code(rs, program.code, program.length, scope);
}

}  // namespace

void execute_text(RunState& rs, const char* text, Scope* scope) {
    execute_tree(rs, parse_program(rs, tokenize(rs, text)), scope);
}

int run_text(RunState& rs, const char* text, const char* name, bool check_only) {
    RunFrame frame(rs, name);
    try {
        Node* root = parse_program(rs, tokenize(rs, text));
        if (!check_only) execute_tree(rs, root, rs.globals);
    } catch (const ScriptUnwind&) {
        if (!frame.owns_protection()) throw;
        return 1;
    }
    return 0;
}

bool read_script_file(std::string_view path, std::string& out) {
    if (!platform::read_file(path, out)) return false;
    if (out.size() >= 3 && std::memcmp(out.data(), "\xEF\xBB\xBF", 3) == 0) out.erase(0, 3);
    return true;
}

int run_file(RunState& rs, const char* path, bool check_only) {
    std::string text;
    if (!read_script_file(path, text)) {
        std::snprintf(rs.error_text, sizeof rs.error_text, kCannotOpenFile, path);
        return 1;
    }
    return run_text(rs, text.c_str(), path, check_only);
}

void print_run_error(const RunState& rs) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", rs.error_text);
}

int report_no_run_state() {
    std::fputs("无法创建运行状态\n", stderr);
    return 2;
}

void dump_tokens_of_file(RunState& rs, const char* text, const char* name, std::FILE* out) {
    RunFrame frame(rs, name);
    try {
        dump_tokens(tokenize(rs, text), out);
    } catch (const ScriptUnwind&) {
        if (!frame.owns_protection()) throw;
        std::fprintf(out, "词法错误：%s\n", rs.error_text);
    }
}

void dump_syntax_tree_of_file(RunState& rs, const char* text, const char* name, std::FILE* out) {
    RunFrame frame(rs, name);
    try {
        dump_tree(parse_program(rs, tokenize(rs, text)), out);
    } catch (const ScriptUnwind&) {
        if (!frame.owns_protection()) throw;
        std::fprintf(out, "语法错误：%s\n", rs.error_text);
    }
}

}  // namespace vok
