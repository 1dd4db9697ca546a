// Variable environments. A scope binds names to values and links to its
// parent; lookups walk the chain outwards. Small scopes compare name
// pointers (names in compiled code are interned) and then texts; from
// kScopeIndexThreshold names on a scope keeps an FNV-1a hash index.
#pragma once

#include <cstdint>

#include "core/limits.h"
#include "core/value.h"

namespace vok {

// A name as compiled code holds it: the text, its FNV-1a hash, and whether
// the pointer is the run state's interned copy. Two canonical names are
// equal exactly when their pointers are, which lets lookups skip comparing
// texts in scopes that hold only canonical names.
//
// A canonical name also carries its binding counter: the number of times
// the name has been bound anew in any scope of the run state. A lookup
// result cached by the virtual machine stays right while that counter
// (and the counter of non-canonical bindings, which may bind any text)
// stays the same.
struct Name {
    const char* text;
    uint32_t hash;
    bool canonical;
    uint64_t* bindings;  // null unless canonical
};

struct Scope {
    Scope* parent;
    int32_t count;
    int32_t capacity;
    int32_t loose_names;  // names whose pointer is not canonical
    const char** names;
    Value** values;
    uint32_t* index;  // 0 empty, otherwise entry position + 1
    int32_t index_size;
    int32_t captured;
    // Changes whenever a binding may have moved: when the scope is made,
    // cleared for reuse, or its arrays grow. Never 0.
    uint64_t token;
    const char* inline_names[kScopeInlineNames];
    Value* inline_values[kScopeInlineNames];
};

uint32_t fnv1a(const char* name);
Name make_name(const char* text, bool canonical);

Scope* scope_new(RunState& rs, Scope* parent);
// A token no scope of the run state has had yet (see Scope::token).
uint64_t new_scope_token(RunState& rs);
// Binds in this scope; the name is copied into the arena.
void scope_define(RunState& rs, Scope* scope, const char* name, Value* v);
// Binds in this scope, keeping the given name pointer (an interned name).
void scope_define_interned(RunState& rs, Scope* scope, const char* name, Value* v);
// Rebinds where the chain first binds the name, else binds it here keeping
// the name pointer, which must live as long as the run state.
void scope_assign(RunState& rs, Scope* scope, const char* name, Value* v);
// The first binding along the chain, or null.
Value* scope_lookup(const Scope* scope, const char* name);
void scope_clear_index(Scope* scope);
// Releases every value and forgets every name (for reused call scopes).
// The index keeps its size and is only emptied, so a call scope reused for
// every call of a function does not take a new index each time.
inline void scope_clear(RunState& rs, Scope* scope) {
    for (int32_t i = 0; i < scope->count; ++i) release_value(rs, scope->values[i]);
    scope->count = 0;
    scope->token = new_scope_token(rs);
    scope->loose_names = 0;
    if (scope->index_size) scope_clear_index(scope);
}
void mark_captured(Scope* scope);

// The same operations for a prepared name, whose pointer is kept.
Value* scope_lookup_slow(const Scope* scope, const Name& name);
// Position of the name in this scope only, or -1.
int32_t scope_find(const Scope* scope, const Name& name);

// Position of a canonical name in a scope holding only canonical names:
// compared by pointer, through the hash index once the scope has one.
inline int32_t scope_find_canonical(const Scope* s, const Name& name) {
    if (s->index_size) {
        uint32_t mask = static_cast<uint32_t>(s->index_size) - 1;
        for (uint32_t slot = name.hash & mask;; slot = (slot + 1) & mask) {
            uint32_t e = s->index[slot];
            if (e == 0) return -1;
            if (s->names[e - 1] == name.text) return static_cast<int32_t>(e - 1);
        }
    }
    for (int32_t i = 0; i < s->count; ++i)
        if (s->names[i] == name.text) return i;
    return -1;
}

inline Value* scope_lookup(const Scope* scope, const Name& name) {
    for (const Scope* s = scope; s; s = s->parent) {
        if (!name.canonical || s->loose_names) return scope_lookup_slow(s, name);
        int32_t at = scope_find_canonical(s, name);
        if (at >= 0) return s->values[at];
    }
    return nullptr;
}

// Returns the position of the binding in the scope.
int32_t scope_define(RunState& rs, Scope* scope, const Name& name, Value* v);
// Binds n parameters in a new or emptied call scope; `distinct` says that
// no two names are equal, so none needs looking up first.
void scope_bind_parameters_slow(RunState& rs, Scope* scope, const Name* names, Value* const* values, int32_t n);
// Counts a new binding of the name (see Name).
void count_binding(RunState& rs, const Name& name);
inline void scope_bind_parameters(RunState& rs, Scope* scope, const Name* names, Value* const* values, int32_t n,
                                  bool distinct) {
    if (!distinct || scope->count != 0 || scope->index_size || n > scope->capacity || n >= kScopeIndexThreshold)
        return scope_bind_parameters_slow(rs, scope, names, values, n);
    for (int32_t i = 0; i < n; ++i) {
        if (names[i].bindings) *names[i].bindings += 1;
        else count_binding(rs, names[i]);
        scope->names[i] = names[i].text;
        scope->values[i] = values[i];
        if (!names[i].canonical) scope->loose_names += 1;
        retain_value(values[i]);
    }
    scope->count = n;
}
void scope_assign_slow(RunState& rs, Scope* scope, const Name& name, Value* v);

inline void scope_assign(RunState& rs, Scope* scope, const Name& name, Value* v) {
    // Rebinding a name of a scope that holds only canonical names, the
    // common case of a loop variable, is done here; everything else takes
    // the general path.
    for (Scope* s = scope; s; s = s->parent) {
        if (!name.canonical || s->loose_names) break;
        int32_t at = scope_find_canonical(s, name);
        if (at < 0) continue;
        replace_held(rs, s->values[at], v);
        return;
    }
    scope_assign_slow(rs, scope, name, v);
}

}  // namespace vok
