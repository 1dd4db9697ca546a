// The interpreter instance. A RunState owns everything one run creates:
// arena, heap buffers, scopes, handles and output redirection. Run states
// share nothing but the immutable shared values, so several may run at
// once on different threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "core/arena.h"
#include "core/limits.h"
#include "core/scope.h"
#include "core/value.h"

namespace vok {

struct FunctionProto;
struct VmInstance;
class SharedOutput;

struct CallRecord {
    const char* name;  // null for an anonymous function
    int32_t line;
};

// One active 试 handler.
struct TryRecord {
    TryRecord* link;  // the enclosing handler
    char message[kTryMessageSize];
    int32_t walker_depth;
    int32_t walker_chain_depth;
    // Virtual machine state to return to.
    int32_t catch_target;
    int32_t stack_depth;
    int32_t frame_count;
    VmInstance* vm;
    const Instruction* code;
    int32_t code_length;
    Scope* scope;
    int32_t chain_depth;
    bool binds_error;
};

// The per-run part of a run state, saved and restored around every run so
// that runs can follow each other or nest on one run state.
struct RunContext {
    int32_t walker_depth;
    bool walker_returning;
    Value* walker_return_value;
    int32_t walker_loop_control;
    TryRecord* try_head;
    const char* file_name;
    bool vm_active;
    int32_t vm_depth;
    int32_t chain_depth;
};

using HandleRelease = void (*)(RunState& rs, void* object);

struct HandleSlot {
    void* object = nullptr;
    HandleRelease release = nullptr;
};

// Values a sweep must not free, for holders that keep their own index of
// them (the virtual machine's value stacks).
class RootSet {
public:
    virtual bool holds(const Value* v) const = 0;

protected:
    ~RootSet() = default;
};

struct HandleTable {
    HandleSlot slots[kMaxHandles + 1];  // index 0 is never a handle
    // Values a sweep must not free: the value stack of every virtual
    // machine running on the run state (an import runs a nested one while
    // the importing code still holds values on its own stack).
    std::vector<std::span<Value* const>> roots;
    const RootSet* root_set = nullptr;
};

struct BuiltinEntry {
    const char* name;
    BuiltinFn fn;
    Value* value;  // the one builtin value handed out for this entry
};

struct MemoryStats {
    int64_t arena_bytes;
    int64_t arena_chunks;
    int64_t heap_bytes;
    int64_t heap_blocks;
};

// Thrown by raise_script_error to unwind to the innermost 试 handler
// (rs.caught names it) or to the protected run.
struct ScriptUnwind {
    bool to_handler;
};

struct RunState {
    RunState();
    ~RunState();
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;

    // Protected run.
    bool protected_active = false;

    // The last error that ended a run.
    char error_text[kErrorTextSize] = {};
    int32_t error_line = 0;
    int32_t error_column = 0;

    // Position of the most recent call, for errors raised without one.
    int32_t current_line = 0;
    int32_t current_column = 0;

    const char* file_name = "";

    Arena arena;
    HeapBlocks heap;

    Scope* globals = nullptr;

    // Tree-walker control state.
    int32_t walker_depth = 0;
    bool walker_returning = false;
    Value* walker_return_value = nullptr;
    int32_t walker_loop_control = 0;  // 0 none, 1 断, 2 跳

    // Handler chain, innermost first; spent records; the record that caught.
    TryRecord* try_head = nullptr;
    TryRecord* try_free = nullptr;
    TryRecord* caught = nullptr;

    std::vector<RunContext> saved_contexts;

    const char* imported_modules[kMaxImportedModules] = {};
    int32_t imported_count = 0;
    int32_t import_depth = 0;  // modules being imported right now

    std::FILE* out = stdout;
    // Owner of the stream under the first redirection when that stream is
    // shared with script threads (a web request's output); threads this
    // run state starts write to it too.
    std::shared_ptr<SharedOutput> shared_output;
    std::FILE* redirects[kMaxRedirects] = {};
    int32_t redirect_depth = 0;

    std::vector<FunctionProto*> protos;
    // 每 loops compiled so far: each gets hidden variables of its own
    // number, so a module's top-level loop imported from inside a loop
    // never shares them with the loop around it.
    int32_t each_loops_compiled = 0;

    bool vm_active = false;
    int32_t vm_depth = 0;
    int32_t call_depth_limit = 0;
    VmInstance* vm = nullptr;

    const char* interned[kMaxInternedNames] = {};
    int32_t interned_count = 0;
    // Bindings made so far of each interned name, and of names that are
    // not interned (see Name).
    uint64_t interned_bindings[kMaxInternedNames] = {};
    uint64_t loose_bindings = 0;
    uint64_t scope_tokens = 0;  // the last Scope::token handed out

    CallRecord call_chain[kMaxCallChain] = {};
    int32_t chain_depth = 0;

    std::vector<Value*> free_cells;
    std::vector<char*> free_small_buffers;  // recycled short-string slots
    std::vector<Value*> pending;
    std::vector<Value*> pending_next;  // scratch list of a sweep

    HandleTable handles;

    // The front end's record of the current request, or null. The core
    // never looks inside; the front end that set it reads it back.
    void* host = nullptr;

    BuiltinEntry builtins[kMaxBuiltins] = {};
    int32_t builtin_count = 0;
};

struct RunStateDeleter {
    void operator()(RunState* rs) const;
};
using RunStatePtr = std::unique_ptr<RunState, RunStateDeleter>;

// A fresh, empty run state (no globals, no builtins yet).
RunStatePtr new_run_state();
// Releases every open handle in ascending order, then all memory.
void destroy_run_state(RunState* rs);

MemoryStats memory_stats(const RunState& rs);

// Copy of name owned by the run state; after kMaxInternedNames names,
// name itself.
const char* intern_name(RunState& rs, const char* name);
// The interned name with its hash; not canonical once the table is full.
Name intern(RunState& rs, const char* name);

void register_builtin(RunState& rs, const char* name, BuiltinFn fn);
// The builtin value for the first entry with that exact name, or null.
Value* lookup_builtin(RunState& rs, const char* name);

// Registers a handle; returns its number (1..kMaxHandles) or 0 when full.
int add_handle(RunState& rs, void* object, HandleRelease release);

RunContext save_context(const RunState& rs);
void restore_context(RunState& rs, const RunContext& ctx);

// Raises a script error. Never returns: control goes to the innermost 试
// handler or the protected run; without either the error text is printed
// and the process ends with status 1. A line of 0 or less uses the current
// position.
[[noreturn]] void raise_script_error(RunState& rs, int line, int column, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace vok
