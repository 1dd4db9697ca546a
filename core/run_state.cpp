/*
 * Builds and tears down a RunState and serves its tables: interned names with a binding counter
 * per name, builtins each backed by one arena value, numbered handles, and the per-run context
 * that RunFrame in the runner saves and restores around each run. Interned and builtin names live
 * in the run state's arena.
 */
#include "core/run_state.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace vok {

RunState::RunState() {
    pending.reserve(kPendingInitial);
}

RunState::~RunState() {
    // Slot 0 is never a handle, so the walk covers 1..kMaxHandles in ascending order, before the
    // arena and heap members are destroyed.
    for (int h = 1; h <= kMaxHandles; ++h) {
        HandleSlot& slot = handles.slots[h];
        if (slot.object && slot.release) slot.release(*this, slot.object);
        slot = HandleSlot{};
    }
    // Redirections still in force own their files; the stream under the
    // first one belongs to whoever set up the run.
    while (redirect_depth > 0) {
        // Each level pops one saved stream and closes out unless it is stdout; the loop ends with
        // out back on the stream that was current before the first redirection.
        if (out != stdout) std::fclose(out);
        out = redirects[--redirect_depth];
    }
}

void RunStateDeleter::operator()(RunState* rs) const { destroy_run_state(rs); }

// Null when memory is short; the caller reports that itself.
RunStatePtr new_run_state() {
    try {
        return RunStatePtr(new RunState());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void destroy_run_state(RunState* rs) { delete rs; }

MemoryStats memory_stats(const RunState& rs) {
    return MemoryStats{rs.arena.bytes(), rs.arena.chunks(), rs.heap.bytes(), rs.heap.blocks()};
}

namespace {

Name interned_name(RunState& rs, int32_t i) {
    Name n = make_name(rs.interned[i], true);
    n.bindings = &rs.interned_bindings[i];
    return n;
}

}  // namespace

Name intern(RunState& rs, const char* name) {
    for (int32_t i = 0; i < rs.interned_count; ++i)
        if (std::strcmp(rs.interned[i], name) == 0) return interned_name(rs, i);
    // A full table still yields a usable name: the caller's own pointer, uncopied and
    // non-canonical, so its bindings count in loose_bindings.
    if (rs.interned_count >= kMaxInternedNames) return make_name(name, false);
    const char* copy = rs.arena.copy(name, std::strlen(name));
    rs.interned[rs.interned_count++] = copy;
    return interned_name(rs, rs.interned_count - 1);
}

const char* intern_name(RunState& rs, const char* name) { return intern(rs, name).text; }

void register_builtin(RunState& rs, const char* name, BuiltinFn fn) {
    if (rs.builtin_count >= kMaxBuiltins) return;
    Value* v = rs.arena.make<Value>();
    v->kind = Kind::Builtin;
    v->refs = -1;
    v->as.owner = &rs;
    v->count = rs.builtin_count;
    rs.builtins[rs.builtin_count++] = BuiltinEntry{rs.arena.copy(name, std::strlen(name)), fn, v};
}

Value* lookup_builtin(RunState& rs, const char* name) {
    for (int32_t i = 0; i < rs.builtin_count; ++i)
        if (std::strcmp(rs.builtins[i].name, name) == 0) return rs.builtins[i].value;
    return nullptr;
}

int add_handle(RunState& rs, void* object, HandleRelease release) {
    // Returns the lowest free slot: with slots 1 and 2 taken and 3 free it returns 3; 0 means the
    // table is full.
    for (int h = 1; h <= kMaxHandles; ++h) {
        if (!rs.handles.slots[h].object) {
            rs.handles.slots[h] = HandleSlot{object, release};
            return h;
        }
    }
    return 0;
}

RunContext save_context(const RunState& rs) {
    return RunContext{rs.walker_depth, rs.walker_returning, rs.walker_return_value, rs.walker_loop_control,
                      rs.try_head,     rs.file_name,        rs.vm_active,           rs.vm_depth,
                      rs.chain_depth};
}

void restore_context(RunState& rs, const RunContext& ctx) {
    rs.walker_depth = ctx.walker_depth;
    rs.walker_returning = ctx.walker_returning;
    rs.walker_return_value = ctx.walker_return_value;
    rs.walker_loop_control = ctx.walker_loop_control;
    rs.try_head = ctx.try_head;
    rs.file_name = ctx.file_name;
    rs.vm_active = ctx.vm_active;
    rs.vm_depth = ctx.vm_depth;
    rs.chain_depth = ctx.chain_depth;
}

}  // namespace vok
