/*
 * Stores and finds scope bindings: each scope keeps parallel name and value arrays, starting
 * inline and doubling into the arena, plus an optional open-addressing index of positions.
 * find_local chooses pointer comparison, hashed probing or text comparison within one scope, and
 * the lookup and assign functions walk parent links with it. New bindings here go through insert,
 * which counts them against the name and keeps the index under three quarters full.
 */
#include "core/scope.h"

#include <cstring>

#include "core/run_state.h"

namespace vok {

uint32_t fnv1a(const char* name) {
    uint32_t h = 2166136261u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        h ^= *p;
        h *= 16777619u;
    }
    return h;
}

Name make_name(const char* text, bool canonical) { return Name{text, fnv1a(text), canonical, nullptr}; }

// Pre-increments, so the first token is 1 and 0 is never handed out.
uint64_t new_scope_token(RunState& rs) { return ++rs.scope_tokens; }

Scope* scope_new(RunState& rs, Scope* parent) {
    Scope* s = rs.arena.make<Scope>();
    s->parent = parent;
    s->capacity = kScopeInlineNames;
    s->names = s->inline_names;
    s->values = s->inline_values;
    s->token = new_scope_token(rs);
    return s;
}

namespace {

// Position of the name in this scope only, or -1. Canonical names in a
// scope of canonical names compare by pointer; otherwise texts are
// compared, after a pass over the pointers for the common hit.
int32_t find_local(const Scope* s, const Name& name) {
    // Any non-canonical name in the scope disables this path, since its pointer may differ from
    // the interned copy of the same text.
    if (name.canonical && s->loose_names == 0) return scope_find_canonical(s, name);
    if (s->index_size) {
        // The mask needs index_size to be a power of two. Entries hold position + 1, so a 0 slot
        // ends the probe as a miss.
        uint32_t mask = static_cast<uint32_t>(s->index_size) - 1;
        for (uint32_t slot = name.hash & mask;; slot = (slot + 1) & mask) {
            uint32_t e = s->index[slot];
            if (e == 0) return -1;
            const char* n = s->names[e - 1];
            if (n == name.text || std::strcmp(n, name.text) == 0) return static_cast<int32_t>(e - 1);
        }
    }
    // A pointer pass first catches names stored under the same pointer before any text is
    // compared.
    for (int32_t i = 0; i < s->count; ++i)
        if (s->names[i] == name.text) return i;
    for (int32_t i = 0; i < s->count; ++i)
        if (std::strcmp(s->names[i], name.text) == 0) return i;
    return -1;
}

void index_enter(Scope* s, int32_t position) {
    uint32_t mask = static_cast<uint32_t>(s->index_size) - 1;
    uint32_t slot = fnv1a(s->names[position]) & mask;
    while (s->index[slot] != 0) slot = (slot + 1) & mask;
    s->index[slot] = static_cast<uint32_t>(position) + 1;
}

void index_build(RunState& rs, Scope* s, int32_t size) {
    // Every current name is re-entered into the new array; the previous array is no longer
    // referenced.
    s->index = rs.arena.make_array<uint32_t>(static_cast<size_t>(size));
    s->index_size = size;
    for (int32_t i = 0; i < s->count; ++i) index_enter(s, i);
}

}  // namespace

// Every new binding counts against its name (see Name), so cached
// lookups that could now be shadowed notice it.
void count_binding(RunState& rs, const Name& name) {
    if (name.bindings) *name.bindings += 1;
    else rs.loose_bindings += 1;
}

namespace {

void insert(RunState& rs, Scope* s, const Name& name, Value* v) {
    count_binding(rs, name);
    // The new token tells holders of cached positions or array pointers that the arrays moved.
    if (s->count == s->capacity) {
        int32_t cap = s->capacity * 2;
        auto** names = rs.arena.make_array<const char*>(static_cast<size_t>(cap));
        auto** values = rs.arena.make_array<Value*>(static_cast<size_t>(cap));
        std::memcpy(names, s->names, sizeof(const char*) * s->count);
        std::memcpy(values, s->values, sizeof(Value*) * s->count);
        s->names = names;
        s->values = values;
        s->capacity = cap;
        s->token = new_scope_token(rs);
    }
    s->names[s->count] = name.text;
    s->values[s->count] = v;
    s->count += 1;
    if (!name.canonical) s->loose_names += 1;
    retain_value(v);
    // A scope switches to hashed lookup at kScopeIndexThreshold names and
    // doubles its index before it is three quarters full, so probing always
    // meets an empty slot. A reused call scope keeps the (emptied) index it
    // had, so every name must enter it, however few there are.
    int32_t n = s->count;
    if (s->index_size) {
        // With index_size 16, the 11th name gives 44 < 48 and is entered; the 12th gives 48, not
        // below 48, so the index is rebuilt at 32.
        if (n * 4 < s->index_size * 3) index_enter(s, n - 1);
        else index_build(rs, s, s->index_size * 2);
    } else if (n >= kScopeIndexThreshold) {
        index_build(rs, s, kScopeIndexInitial);
    }
}

}  // namespace

int32_t scope_define(RunState& rs, Scope* scope, const Name& name, Value* v) {
    // An existing name keeps its position and is not counted as a new binding, so cached lookups
    // of it stay right.
    int32_t at = find_local(scope, name);
    if (at >= 0) {
        replace_held(rs, scope->values[at], v);
        return at;
    }
    insert(rs, scope, name, v);
    return scope->count - 1;
}

void scope_bind_parameters_slow(RunState& rs, Scope* scope, const Name* names, Value* const* values, int32_t n) {
    for (int32_t i = 0; i < n; ++i) scope_define(rs, scope, names[i], values[i]);
}

void scope_assign_slow(RunState& rs, Scope* scope, const Name& name, Value* v) {
    for (Scope* s = scope; s; s = s->parent) {
        int32_t at = find_local(s, name);
        if (at >= 0) {
            replace_held(rs, s->values[at], v);
            return;
        }
    }
    // No scope on the chain binds the name, so it is bound in the innermost scope given.
    insert(rs, scope, name, v);
}

int32_t scope_find(const Scope* scope, const Name& name) { return find_local(scope, name); }

Value* scope_lookup_slow(const Scope* scope, const Name& name) {
    for (const Scope* s = scope; s; s = s->parent) {
        int32_t at = find_local(s, name);
        if (at >= 0) return s->values[at];
    }
    return nullptr;
}

void scope_define(RunState& rs, Scope* scope, const char* name, Value* v) {
    Name n = make_name(name, false);
    // Looks up with the caller's pointer and copies the text into the arena only when a new
    // binding is made.
    int32_t at = find_local(scope, n);
    if (at >= 0) replace_held(rs, scope->values[at], v);
    else insert(rs, scope, make_name(rs.arena.copy(name, std::strlen(name)), false), v);
}

void scope_define_interned(RunState& rs, Scope* scope, const char* name, Value* v) {
    scope_define(rs, scope, make_name(name, false), v);
}

void scope_assign(RunState& rs, Scope* scope, const char* name, Value* v) {
    scope_assign_slow(rs, scope, make_name(name, false), v);
}

Value* scope_lookup(const Scope* scope, const char* name) { return scope_lookup(scope, make_name(name, false)); }

// Keeps the array and its size, as scope_clear relies on for reused call scopes.
void scope_clear_index(Scope* scope) { std::memset(scope->index, 0, sizeof(uint32_t) * scope->index_size); }

void mark_captured(Scope* scope) {
    // Stops at the first scope already marked.
    for (Scope* s = scope; s && !s->captured; s = s->parent) s->captured = 1;
}

}  // namespace vok
