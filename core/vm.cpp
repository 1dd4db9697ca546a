#include "core/vm.h"

#include <algorithm>
#include <cassert>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/module.h"
#include "core/operators.h"
#include "core/run_state.h"

namespace vok {

namespace {

constexpr size_t kInitialStack = 256;
// Lies on the value stack above the pieces x = x + a + b + … gathers (see
// VmInstance::gather). Never counted, never seen by scripts.
Value g_gather_mark{Kind::Null, -1, {}, 0, 0};
// Room on the value stack beyond a frame's instruction count (see
// make_room): the error message a 捕 handler binds, and a margin.
constexpr size_t kStackSlack = 4;
constexpr size_t kInitialFrames = 64;
// Value stacks up to this deep are searched directly by a sweep.
constexpr size_t kDirectRoots = 32;
// Statement boundaries sweep once this many values are pending: a sweep
// has a fixed cost, and most statements leave only a value or two, so
// waiting for a few keeps that cost off short statements while memory
// stays bounded just the same.
constexpr size_t kSweepBatch = 16;

struct Frame {
    Scope* caller_scope;
    int32_t return_pc;
    int32_t stack_depth;
    const Instruction* code;
    int32_t code_length;
    bool recorded;  // the call added a call record
};

}  // namespace

struct VmInstance {
    explicit VmInstance(RunState& rs) : rs(rs), self_name(intern(rs, "本")) {
        stack.resize(kInitialStack);
        frames.reserve(kInitialFrames);
    }

    Value* run(const Instruction* code, int32_t length, Scope* scope);

    // Whether a counted value lies on the stack as last indexed for a sweep.
    bool stack_holds(const Value* v) const { return on_stack_.find(v) != on_stack_.end(); }

private:
    Value* execute();
    void resume_at_handler(TryRecord* record);

    // A frame never has more values of its own on the stack than its code
    // has instructions: statements leave the stack as they found it, so no
    // instruction has two values of its own there at once. Room for that
    // many is made when a frame starts, and pushing needs no check; the
    // compiled code is balanced, so popping needs none either.
    [[gnu::always_inline]] void push(Value* v) { stack[sp++] = v; }
    [[gnu::always_inline]] void make_room(int32_t code_length) {
        size_t need = static_cast<size_t>(code_length) + kStackSlack;
        if (stack.size() - sp < need) [[unlikely]] grow_stack(need);
    }
    [[gnu::noinline]] void grow_stack(size_t need) {
        size_t size = stack.size();
        while (size - sp < need) size *= 2;
        stack.resize(size);
    }
    Value* pop() {
        assert(sp > 0);
        return stack[--sp];
    }
    Value* top() {
        assert(sp > 0);
        return stack[sp - 1];
    }

    // Variables first, along the scope chain; then the builtin table.
    [[gnu::always_inline]] Value* get_variable(const Instruction& ins) {
        if (Value** slot = cached_slot(ins)) return *slot;
        return get_variable_slow(ins);
    }
    Value* get_variable_slow(const Instruction& ins);
    // The binding slot that the instruction's cache (VarCache) proves to be
    // the one a lookup from the current scope would find, or null.
    [[gnu::always_inline]] Value** cached_slot(const Instruction& ins) {
        if (Value** slot = local_slot(ins)) return slot;
        const VarCache& c = ins.cache;
        Scope* f = c.found;
        if (f && outer_answer_holds(ins) && c.pos < f->count && f->names[c.pos] == ins.s) return &f->values[c.pos];
        return nullptr;
    }
    // Whether the answer remember_outer noted for the instruction (a slot
    // further out, or the builtin table) is still the one a lookup from the
    // current scope would give. Only for an instruction that has one
    // (c.start set): remember_outer takes none for a name without a binding
    // counter, since nothing could then tell when a new binding hides it.
    [[gnu::always_inline]] bool outer_answer_holds(const Instruction& ins) const {
        const VarCache& c = ins.cache;
        return scope_->parent == c.parent && stamp(ins) == c.stamp && (c.start == scope_ || !binds_here(scope_, ins));
    }
    // Whether the scope may bind the name itself (a scope holding names
    // that are not interned is not searched and counts as binding it).
    static bool binds_here(const Scope* s, const Instruction& ins) {
        return s->loose_names != 0 || scope_find_canonical(s, ins.name()) >= 0;
    }
    // Only for names with a binding counter (see outer_answer_holds).
    uint64_t stamp(const Instruction& ins) const { return *ins.bindings + rs.loose_bindings; }
    // Looks the name up along the scope chain and notes where it was found;
    // null when no scope binds it.
    Value** find_variable(const Instruction& ins);
    void remember_outer(const Instruction& ins, Scope* found, int32_t pos);
    [[gnu::always_inline]] void assign_variable(const Instruction& ins, Value* v) {
        if (Value** slot = cached_slot(ins)) return replace_held(rs, *slot, v);
        assign_variable_slow(ins, v);
    }
    void assign_variable_slow(const Instruction& ins, Value* v);
    [[gnu::always_inline]] void define_variable(const Instruction& ins, Value* v) {
        if (Value** slot = local_slot(ins)) return replace_held(rs, *slot, v);
        ins.cache.local = scope_define(rs, scope_, ins.name(), v);
    }
    // The cell for the result of arithmetic on two popped operands. An
    // operand that is a temporary (a counted number held by nothing, its
    // count 0, so on the stack only in the slot just popped: see the rule in
    // core/opcodes.h) gives its cell, which saves making and later sweeping
    // a new one.
    [[gnu::always_inline]] Value* int_result(Value* left, Value* right, int64_t r) {
        if (r < kSharedIntMin || r > kSharedIntMax) {
            Value* cell = left->refs == 0 ? left : right->refs == 0 ? right : nullptr;
            if (cell) {
                cell->as.i = r;
                return cell;
            }
        }
        return new_int(rs, r);
    }
    [[gnu::always_inline]] Value* float_result(Value* left, Value* right, double r) {
        Value* cell = left->refs == 0 && left->kind == Kind::Float     ? left
                      : right->refs == 0 && right->kind == Kind::Float ? right
                                                                         : nullptr;
        if (!cell) return new_float(rs, r);
        cell->as.f = r;
        return cell;
    }
    // Carries an arithmetic result on into the arithmetic instructions that
    // consume it, so their intermediate results never become cells. See
    // chain_arithmetic below.
    struct ChainEnd {
        const Instruction* ip;  // the first instruction not taken
        bool stored;            // the result went into a variable or an entry
    };
    template <class T>
    [[gnu::always_inline]] ChainEnd chain_arithmetic(const Instruction* ip, T& acc);
    // Where the fused store at `use` (ArithAssign, ArithDefine,
    // ArithSetMember, ArithSetIndex) puts its result. `base` is the stack
    // height below the operands; the dict or list of a member or index store
    // (and its key) lie just under it.
    struct StoreTarget {
        Value** slot;             // null: the store has to run as plain instructions
        size_t taken;             // values under base the store takes off the stack
        const Instruction* next;  // the instruction after the store
    };
    [[gnu::always_inline]] StoreTarget store_target(const Instruction* use, size_t base) {
        switch (static_cast<Fused>(use->exec)) {
        case Fused::ArithAssign: return {cached_slot(use[1]), 0, use + fused_length(Fused::ArithAssign)};
        case Fused::ArithDefine: return {local_slot(use[1]), 0, use + fused_length(Fused::ArithDefine)};
        case Fused::ArithSetMember: return {member_slot(use[1], base), 1, use + fused_length(Fused::ArithSetMember)};
        case Fused::ArithSetIndex: return {index_slot(use[1], base), 2, use + fused_length(Fused::ArithSetIndex)};
        default: return {nullptr, 0, use + 1};
        }
    }
    // The entry a 存成员 would replace: the dict lies at base - 1 and
    // already holds the member. Null in every other case, which the plain
    // instruction handles (adding the member, or raising).
    Value** member_slot(const Instruction& store, size_t base) {
        if (base < 1) return nullptr;
        Value* object = stack[base - 1];
        if (object->kind != Kind::Dict) return nullptr;
        int32_t at = dict_find(object, store.s, store.key_head, store.entry_hint);
        return at >= 0 ? &object->as.entries[at].value : nullptr;
    }
    // The same for 存下标: a dict with a string key it holds, or a list
    // with an index in range.
    Value** index_slot(const Instruction& store, size_t base) {
        if (base < 2) return nullptr;
        Value* object = stack[base - 2];
        Value* key = stack[base - 1];
        if (object->kind == Kind::Dict && key->kind == Kind::String) {
            int32_t at = dict_find(object, key->as.s, index_head(store, key), store.entry_hint);
            return at >= 0 ? &object->as.entries[at].value : nullptr;
        }
        if (object->kind == Kind::List && key->kind == Kind::Int &&
            static_cast<uint64_t>(key->as.i) < static_cast<uint64_t>(object->count))
            return &object->as.items[key->as.i];
        return nullptr;
    }
    template <class T>
    void store_number(Value*& slot, T r);
    // Stores the integer r into the binding slot, reusing the cell the slot
    // holds when nothing else can see it.
    [[gnu::always_inline]] void store_int(Value*& slot, int64_t r) {
        Value* old = slot;
        if (old->kind == Kind::Int && (r < kSharedIntMin || r > kSharedIntMax) && held_only_by_slot(old)) {
            old->as.i = r;
            return;
        }
        replace_held(rs, slot, new_int(rs, r));
    }
    // Whether the cell a binding slot holds is seen by nothing else: a
    // counted number held only by that slot (one count) and not on any
    // value stack (values there are not counted).
    bool held_only_by_slot(const Value* v) const { return v->refs == 1 && !on_some_stack(v); }
    // x = x + a + b + …, its additions numbered by the compiler: while x
    // holds a text and every piece keeps its text until the store (not a
    // list or a dict), the pieces are left on the stack under a marker
    // instead of being added one by one. False when the addition runs as
    // usual; otherwise the pieces were gathered, or summed in one go.
    // The operands have been popped already; they go back when gathered.
    bool gather(const Instruction& add, Value* left, Value* right) {
        auto keeps_text = [](const Value* v) { return v->kind != Kind::List && v->kind != Kind::Dict; };
        if (left != &g_gather_mark) {
            if (add.b != 1 || left->kind != Kind::String || !keeps_text(right)) return false;
            push(left);
            push(right);
            push(&g_gather_mark);
            return true;
        }
        if (sp < sweep_low_) sweep_low_ = sp;
        push(right);
        if (keeps_text(right) && add.b < add.a) {
            push(&g_gather_mark);
            return true;
        }
        // The last addition outside a store, or a piece whose text could
        // still change: the sum now.
        size_t base = sp - 1 - static_cast<size_t>(add.b);
        Value* sum = concat_all(rs, std::span<Value* const>(&stack[base], static_cast<size_t>(add.b) + 1));
        sp = base;
        push(sum);
        return true;
    }
    // The last addition of gathered pieces, fused with its store: appends
    // them to x's own buffer when the store puts the sum back where x came
    // from and nothing else sees x; otherwise leaves the sum for the store.
    // The instruction to go on with.
    const Instruction* store_gathered(const Instruction* in) {
        stack[sp - 2] = stack[sp - 1];
        sp -= 1;
        auto pieces = static_cast<size_t>(in->a);
        size_t base = sp - pieces - 1;
        StoreTarget target = store_target(in, base);
        Value* x = stack[base];
        // x among its own pieces (s = s + "a" + s) is seen by the store.
        if (target.slot && *target.slot == x && x->capacity > 0 && x->refs == 1 &&
            std::find(&stack[base + 1], &stack[base + 1] + pieces, x) == &stack[base + 1] + pieces &&
            seen_only_by_store(x, pieces + 1 + target.taken)) {
            for (size_t i = 1; i <= pieces; ++i) append_in_place(rs, x, stack[base + i]);
            sp = base - target.taken;
            if (in->exec != static_cast<uint8_t>(Fused::ArithDefine)) sweep_with_stack();
            return target.next;
        }
        Value* sum = concat_all(rs, std::span<Value* const>(&stack[base], pieces + 1));
        sp = base;
        push(sum);
        return in + 1;
    }
    // The same for an operand of a fused store about to take its top
    // `operands` values (the operands, and the dict and key it stores
    // into) off the stack.
    bool seen_only_by_store(const Value* v, size_t operands) {
        size_t height = sp;
        sp -= operands;
        bool alone = held_only_by_slot(v);
        sp = height;
        return alone;
    }
    // The binding slot of the current scope that the instruction's cache
    // names, or null.
    [[gnu::always_inline]] Value** local_slot(const Instruction& ins) {
        VarCache& c = ins.cache;
        Scope* s = scope_;
        if (c.token == s->token) return c.slot;
        if (static_cast<uint32_t>(c.local) < static_cast<uint32_t>(s->count) && s->names[c.local] == ins.s) {
            c.token = s->token;
            return c.slot = &s->values[c.local];
        }
        return nullptr;
    }
    // Whether v lies on this machine's value stack or on that of a machine
    // it runs inside; deep stacks are not searched and count as holding it.
    [[gnu::always_inline]] bool on_some_stack(const Value* v) const {
        if (outer || sp > kDirectRoots) return on_some_stack_slow(v);
        for (size_t i = 0; i < sp; ++i)
            if (stack[i] == v) return true;
        return false;
    }
    bool on_some_stack_slow(const Value* v) const;
    // 取成员: the member of a dict, raising as member_value does.
    [[gnu::always_inline]] Value* get_member(const Instruction& ins, Value* object) {
        if (object->kind == Kind::Dict)
            if (Value* v = dict_get_hinted(object, ins.s, ins.key_head, ins.entry_hint)) return v;
        return member_value(rs, object, ins.s, ins.line, ins.column);
    }
    // key_head of a string key, remembered on the instruction for keys
    // that are literals.
    [[gnu::always_inline]] static uint64_t index_head(const Instruction& ins, const Value* key) {
        if (key->as.s == ins.lasting_key) return ins.lasting_head;
        uint64_t head = key_head(key->as.s);
        if (key->capacity == 0) {
            ins.lasting_key = key->as.s;
            ins.lasting_head = head;
        }
        return head;
    }
    Value* get_builtin(const Instruction& ins);
    // The full operator semantics, for operands the handlers' fast paths
    // do not cover.
    Value* generic_binary(const Instruction& ins, Value* left, Value* right);
    // Calls a callee that is not a script function: a builtin, or raises.
    void call_other(const Instruction& ins, int32_t argc, Value* callee);
    void call_builtin(Value* callee, int32_t argc);
    [[gnu::always_inline]] inline void enter_function(const Instruction& ins, FunctionObject* fn, int32_t argc,
                                                      Value* self);
    void bind_self(Scope* s, const FunctionObject* fn, Value* self);
    [[gnu::always_inline]] inline Scope* take_scope(Scope* parent);
    void pool_scope(Scope* s);
    void try_enter(const Instruction& ins);

    // Frees released values, protecting everything on the value stacks of
    // this machine and of the machines it runs inside. Statement boundaries
    // come often and mostly find too little pending to be worth a sweep, so
    // that test stays inline.
    [[gnu::always_inline]] void sweep_with_stack() {
        if (rs.pending.size() >= kSweepBatch) [[unlikely]] sweep_now();
    }
    [[gnu::noinline]] void sweep_now();

    // Brings the index of counted values on the stack up to date: only the
    // positions at or above sweep_low_ can have changed since it was made.
    void refresh_stack_index();
    // Lowers the mark below which the stack has not changed since the last
    // sweep, when execution moves back to a frame based at `base`.
    void stack_rewound(size_t base) {
        if (base < sweep_low_) sweep_low_ = base;
    }
    size_t frame_base() const { return frames.empty() ? 0 : static_cast<size_t>(frames.back().stack_depth); }

    size_t sweep_low_ = 0;
    std::vector<Value*> indexed_;  // the stack as last indexed
    std::unordered_map<const Value*, int32_t> on_stack_;

public:
    RunState& rs;
    std::vector<Value*> stack;
    size_t sp = 0;
    std::vector<Frame> frames;
    const Instruction* code_ = nullptr;
    int32_t length_ = 0;
    int32_t pc_ = 0;
    Scope* scope_ = nullptr;
    Scope* pool_ = nullptr;
    Name self_name;  // 本, bound to the dict in method calls
    VmInstance* outer = nullptr;  // the machine running the 导入 that started this one
};

namespace {

// Marks the run state as running this machine and restores the previous
// machine when the run ends, normally or by an error.
class ActiveVm {
public:
    ActiveVm(RunState& rs, VmInstance* vm)
        : rs_(rs), was_active_(rs.vm_active), saved_depth_(rs.vm_depth), saved_vm_(rs.vm) {
        rs.vm_active = true;
        rs.vm_depth = 0;
        vm->outer = rs.vm;
        rs.vm = vm;
    }
    ~ActiveVm() {
        rs_.vm_active = was_active_;
        rs_.vm_depth = saved_depth_;
        rs_.vm = saved_vm_;
    }
    ActiveVm(const ActiveVm&) = delete;
    ActiveVm& operator=(const ActiveVm&) = delete;

private:
    RunState& rs_;
    bool was_active_;
    int32_t saved_depth_;
    VmInstance* saved_vm_;
};

// A spent handler record goes to the free list for the next 试.
void retire_try_record(RunState& rs, TryRecord* r) {
    r->link = rs.try_free;
    rs.try_free = r;
}

// The comparison opcode 相等 … 大于等于 applied to two numbers of one type,
// as the unfused instruction decides it: an ordering is "neither is less"
// for <= and >=, so NaN ends up at equal ordering there.
template <class T>
bool relation(Op op, T x, T y) {
    switch (op) {
    case Op::Eq: return x == y;
    case Op::Ne: return x != y;
    case Op::Lt: return x < y;
    case Op::Le: return !(y < x);
    case Op::Gt: return y < x;
    default: return !(x < y);
    }
}

// The relation code of 变量比整数 / 变量比小数: IEEE for doubles (every
// relation with a NaN is false except !=), exact for two integers.
template <class T>
bool relation_holds(int32_t rel, T x, T y) {
    switch (rel) {
    case kRelLt: return x < y;
    case kRelLe: return x <= y;
    case kRelGt: return x > y;
    case kRelGe: return x >= y;
    case kRelEq: return x == y;
    default: return x != y;
    }
}

}  // namespace

Value* VmInstance::run(const Instruction* code, int32_t length, Scope* scope) {
    ActiveVm active(rs, this);
    make_room(length);
    code_ = code;
    length_ = length;
    pc_ = 0;
    scope_ = scope;
    for (;;) {
        try {
            return execute();
        } catch (const ScriptUnwind& u) {
            if (!u.to_handler || !rs.caught || rs.caught->vm != this) throw;
            resume_at_handler(rs.caught);
        }
    }
}

namespace {

// The stacks of a machine and of the machines it runs inside, as one root
// set for a sweep.
class StackRoots final : public RootSet {
public:
    explicit StackRoots(const VmInstance* innermost) : innermost_(innermost) {}
    bool holds(const Value* v) const override;

private:
    const VmInstance* innermost_;
};

}  // namespace

void VmInstance::refresh_stack_index() {
    size_t low = sweep_low_ < sp ? sweep_low_ : sp;
    while (indexed_.size() > low) {
        Value* v = indexed_.back();
        indexed_.pop_back();
        if (!is_counted(v)) continue;
        auto it = on_stack_.find(v);
        if (it != on_stack_.end() && --it->second == 0) on_stack_.erase(it);
    }
    for (size_t i = indexed_.size(); i < sp; ++i) {
        Value* v = stack[i];
        indexed_.push_back(v);
        if (is_counted(v)) ++on_stack_[v];
    }
    sweep_low_ = sp;
}

bool StackRoots::holds(const Value* v) const {
    for (const VmInstance* vm = innermost_; vm; vm = vm->outer)
        if (vm->stack_holds(v)) return true;
    return false;
}

void VmInstance::sweep_now() {
    // Shallow stacks are simply handed over as they are; deep ones (deep
    // recursion) go through the incremental index, so a sweep costs what
    // changed since the last one rather than the whole stack.
    size_t depth = 0;
    for (VmInstance* vm = this; vm; vm = vm->outer) depth += vm->sp;
    if (depth <= kDirectRoots) {
        auto& roots = rs.handles.roots;
        roots.clear();
        for (VmInstance* vm = this; vm; vm = vm->outer)
            if (vm->sp) roots.emplace_back(vm->stack.data(), vm->sp);
        sweep_pending(rs, nullptr);
        roots.clear();
        return;
    }
    bool any_held = false;
    for (VmInstance* vm = this; vm; vm = vm->outer) {
        vm->refresh_stack_index();
        any_held = any_held || !vm->on_stack_.empty();
    }
    StackRoots roots(this);
    rs.handles.root_set = any_held ? &roots : nullptr;
    sweep_pending(rs, nullptr);
    rs.handles.root_set = nullptr;
}

void VmInstance::resume_at_handler(TryRecord* record) {
    rs.try_head = record->link;
    rs.walker_returning = false;
    rs.walker_return_value = nullptr;
    rs.walker_loop_control = 0;
    // Scopes of the abandoned calls: the current one and those saved by
    // the frames above the handler's.
    auto saved = static_cast<size_t>(record->frame_count);
    if (frames.size() > saved) {
        pool_scope(scope_);
        for (size_t i = saved + 1; i < frames.size(); ++i) pool_scope(frames[i].caller_scope);
        frames.resize(saved);
    }
    rs.vm_depth = record->frame_count;
    sp = static_cast<size_t>(record->stack_depth);
    stack_rewound(frame_base());
    code_ = record->code;
    length_ = record->code_length;
    scope_ = record->scope;
    rs.chain_depth = record->chain_depth;
    pc_ = record->catch_target;
    if (record->binds_error) push(new_string(rs, record->message));
    retire_try_record(rs, record);
    rs.caught = nullptr;
}

inline Scope* VmInstance::take_scope(Scope* parent) {
    Scope* s = pool_;
    if (!s) return scope_new(rs, parent);
    pool_ = s->parent;
    scope_clear(rs, s);
    s->parent = parent;
    return s;
}

void VmInstance::pool_scope(Scope* s) {
    if (!s || s->captured) return;
    s->parent = pool_;
    pool_ = s;
}

Value* VmInstance::get_builtin(const Instruction& ins) {
    if (ins.builtin) return ins.builtin;
    if (Value* v = lookup_builtin(rs, ins.s)) return ins.builtin = v;
    raise_script_error(rs, ins.line, ins.column, "变量 %s 未定义", ins.s);
}

Value** VmInstance::find_variable(const Instruction& ins) {
    Name name = ins.name();
    for (Scope* s = scope_; s; s = s->parent) {
        int32_t at = scope_find(s, name);
        if (at < 0) continue;
        if (s == scope_) ins.cache.local = at;
        else remember_outer(ins, s, at);
        return &s->values[at];
    }
    return nullptr;
}

void VmInstance::remember_outer(const Instruction& ins, Scope* found, int32_t pos) {
    // A name past the interning limit has no binding counter to prove the
    // answer later: it is looked up every time.
    if (!ins.bindings) return;
    ins.cache.start = scope_;
    ins.cache.parent = scope_->parent;
    ins.cache.found = found;
    ins.cache.pos = pos;
    ins.cache.stamp = stamp(ins);
}

Value* VmInstance::get_variable_slow(const Instruction& ins) {
    if (ins.cache.start && !ins.cache.found && outer_answer_holds(ins)) return ins.builtin;
    if (Value** slot = find_variable(ins)) return *slot;
    Value* builtin = get_builtin(ins);
    remember_outer(ins, nullptr, 0);
    return builtin;
}

void VmInstance::assign_variable_slow(const Instruction& ins, Value* v) {
    if (Value** slot = find_variable(ins)) return replace_held(rs, *slot, v);
    // No scope binds the name: it is bound in the current one.
    ins.cache.local = scope_define(rs, scope_, ins.name(), v);
}

bool VmInstance::on_some_stack_slow(const Value* v) const {
    size_t depth = 0;
    for (const VmInstance* vm = this; vm; vm = vm->outer) depth += vm->sp;
    // Deep stacks are not searched; the caller then takes a new cell.
    if (depth > kDirectRoots) return true;
    for (const VmInstance* vm = this; vm; vm = vm->outer)
        for (size_t i = 0; i < vm->sp; ++i)
            if (vm->stack[i] == v) return true;
    return false;
}

void VmInstance::call_builtin(Value* callee, int32_t argc) {
    if (callee->count < 0 || callee->count >= rs.builtin_count) raise_script_error(rs, 0, 0, "内置函数无效");
    // The builtin reads its arguments where they lie on the stack, which
    // also keeps them safe from sweeps until it returns. Only this
    // machine's dispatch loop moves or grows its stack, and a builtin never
    // runs it (an import runs on a machine of its own), so the span stays
    // valid for the whole call.
    auto n = static_cast<size_t>(argc);
    Value* result = rs.builtins[callee->count].fn(rs, BuiltinArgs(stack.data() + (sp - n), n));
    sp -= n + 1;
    push(result ? result : null_value());
}

// 本 after the parameters of a method call. A scope that holds just the
// distinct parameters and has room takes it as one more entry when no
// parameter is named 本; anything else is an ordinary define.
inline void VmInstance::bind_self(Scope* s, const FunctionObject* fn, Value* self) {
    if (!fn->self_after_params || s->count != fn->param_count || s->count >= s->capacity || s->index_size ||
        s->count + 1 >= kScopeIndexThreshold || !self_name.canonical || !self_name.bindings) {
        scope_define(rs, s, self_name, self);
        return;
    }
    *self_name.bindings += 1;
    s->names[s->count] = self_name.text;
    s->values[s->count] = self;
    s->count += 1;
    retain_value(self);
}

inline void VmInstance::enter_function(const Instruction& ins, FunctionObject* fn, int32_t argc, Value* self) {
    if (argc != fn->param_count)
        raise_script_error(rs, 0, 0, "函数 %s 需要 %d 个参数，实际传入 %d", fn->name ? fn->name : "匿名",
                           fn->param_count, argc);
    if (rs.call_depth_limit != 0 && static_cast<int64_t>(frames.size()) >= rs.call_depth_limit)
        raise_script_error(rs, 0, 0, "调用层数过深（上限 %d）", rs.call_depth_limit);
    make_room(fn->code_length);
    Scope* s = take_scope(fn->captured);
    size_t base = sp - static_cast<size_t>(argc);
    scope_bind_parameters(rs, s, fn->param_names, &stack[base], argc, fn->params_distinct);
    if (self) bind_self(s, fn, self);
    sp = base - 1;  // the callee's slot goes too
    bool recorded = rs.chain_depth < kMaxCallChain;
    if (recorded) rs.call_chain[rs.chain_depth++] = CallRecord{fn->name, ins.line};
    frames.push_back(Frame{scope_, pc_, static_cast<int32_t>(sp), code_, length_, recorded});
    rs.vm_depth = static_cast<int32_t>(frames.size());
    scope_ = s;
    code_ = fn->code;
    length_ = fn->code_length;
    pc_ = 0;
}

// The callee (or, for a method call, the object) lies below the arguments.
void VmInstance::call_other(const Instruction& ins, int32_t argc, Value* callee) {
    rs.current_line = ins.line;
    rs.current_column = ins.column;
    if (callee->kind == Kind::Builtin) return call_builtin(callee, argc);
    raise_script_error(rs, 0, 0, "%s 不是函数，无法调用", kind_name(callee));
}

void VmInstance::try_enter(const Instruction& ins) {
    TryRecord* r = rs.try_free;
    if (r) rs.try_free = r->link;
    else r = rs.arena.make<TryRecord>();
    *r = TryRecord{};
    r->link = rs.try_head;
    r->walker_depth = rs.walker_depth;
    r->walker_chain_depth = rs.chain_depth;
    r->catch_target = ins.a;
    r->stack_depth = static_cast<int32_t>(sp);
    r->frame_count = static_cast<int32_t>(frames.size());
    r->vm = this;
    r->code = code_;
    r->code_length = length_;
    r->scope = scope_;
    r->chain_depth = rs.chain_depth;
    r->binds_error = ins.b == 1;
    rs.try_head = r;
}

namespace {

// Integer arithmetic wraps in two's complement.
inline int64_t wrapping(Op op, int64_t a, int64_t b) {
    auto x = static_cast<uint64_t>(a), y = static_cast<uint64_t>(b);
    return static_cast<int64_t>(op == Op::Add ? x + y : op == Op::Sub ? x - y : x * y);
}

// a op b on integers for the fused forms (op one of 加 … 取余). False for
// a divisor the plain instruction has to see: 0 raises its error, and -1
// may overflow.
inline bool integer_result(Op op, int64_t a, int64_t b, int64_t& r) {
    if (op != Op::Div && op != Op::Mod) {
        r = wrapping(op, a, b);
        return true;
    }
    if (b == 0 || b == -1) return false;
    r = op == Op::Div ? a / b : a % b;
    return true;
}

// The operators of 加 … 大于等于, by opcode from 加 on.
constexpr BinaryOp kBinaryOps[] = {
    BinaryOp::Add, BinaryOp::Sub, BinaryOp::Mul, BinaryOp::Div, BinaryOp::Mod,
    BinaryOp::Add, BinaryOp::Add,  // 取负 and 取非 sit between; never looked up
    BinaryOp::Eq,  BinaryOp::Ne,  BinaryOp::Lt,  BinaryOp::Le,  BinaryOp::Gt, BinaryOp::Ge,
};

}  // namespace

Value* VmInstance::generic_binary(const Instruction& ins, Value* left, Value* right) {
    BinaryOp op = kBinaryOps[static_cast<int>(ins.op) - static_cast<int>(Op::Add)];
    return binary_operation(rs, op, left, right, ins.line, ins.column);
}

namespace {

inline bool is_add_sub_mul(Op op) { return op == Op::Add || op == Op::Sub || op == Op::Mul; }

}  // namespace

template <class T>
void VmInstance::store_number(Value*& slot, T r) {
    Value* old = slot;
    if constexpr (std::is_same_v<T, double>) {
        if (old->kind == Kind::Float && held_only_by_slot(old)) old->as.f = r;
        else replace_held(rs, slot, new_float(rs, r));
    } else {
        store_int(slot, r);
    }
}

// `acc` is the result of the arithmetic instruction just before ip, not yet
// pushed. While the next instruction is 加, 减 or 乘 (for integers also 除
// and 取余) whose other operand is a number of the same kind (an integer
// for an integer result, any number for a float one) taken from a cached
// variable, a literal, or the value below on the stack, that instruction is
// applied here to `acc` instead. The chain ends in one of two ways:
// - the consuming instruction stores (a fused store, see store_target): the
//   result goes into the variable's or the entry's cell and this returns
//   true, with ip past the store;
// - anything else: this returns false with ip at the first instruction not
//   taken, and the caller pushes `acc` as a value.
// Operands, order and results are those of running the instructions one by
// one; only cases that cannot raise are taken (no division by 0 or -1), so
// errors are left to the instructions themselves.
template <class T>
inline VmInstance::ChainEnd VmInstance::chain_arithmetic(const Instruction* ip, T& acc) {
    constexpr bool kFloat = std::is_same_v<T, double>;
    auto operand = [](const Value* v, T& out) {
        if (v->kind == Kind::Int) {
            out = static_cast<T>(v->as.i);
            return true;
        }
        if constexpr (kFloat) {
            if (v->kind == Kind::Float) {
                out = v->as.f;
                return true;
            }
        }
        return false;
    };
    // 取变量, 压整数, arithmetic: the variable and the integer as those
    // instructions alone would combine them.
    auto side = [&](const Instruction* at, T& out) {
        Value** slot = cached_slot(*at);
        if (!slot) return false;
        const Value* v = *slot;
        Op op = at[2].op;
        int64_t k = at[1].z;
        if (v->kind == Kind::Int) {
            int64_t r;
            if (!integer_result(op, v->as.i, k, r)) return false;
            out = static_cast<T>(r);
            return true;
        }
        if constexpr (kFloat) {
            if (v->kind == Kind::Float && is_add_sub_mul(op)) {
                double x = v->as.f, y = static_cast<double>(k);
                out = op == Op::Add ? x + y : op == Op::Sub ? x - y : x * y;
                return true;
            }
        }
        return false;
    };
    for (;;) {
        const Instruction* use;
        T other;
        bool from_stack = false;
        switch (ip->chain_step) {
        case kStepSide:
            if (!side(ip, other)) return {ip, false};
            use = ip + 3;
            break;
        case kStepVar: {
            Value** slot = cached_slot(*ip);
            if (!slot || !operand(*slot, other)) return {ip, false};
            use = ip + 1;
            break;
        }
        case kStepInt:
            other = static_cast<T>(ip->z);
            use = ip + 1;
            break;
        case kStepFloat:
            if (!kFloat) return {ip, false};
            other = static_cast<T>(ip->f);
            use = ip + 1;
            break;
        case kStepStack:
            if (sp == 0 || !operand(stack[sp - 1], other)) return {ip, false};
            from_stack = true;
            use = ip;
            break;
        default: return {ip, false};
        }
        Op op = use->op;
        T left = from_stack ? other : acc, right = from_stack ? acc : other, r;
        if (is_add_sub_mul(op)) {
            if constexpr (kFloat) r = op == Op::Add ? left + right : op == Op::Sub ? left - right : left * right;
            else r = wrapping(op, left, right);
        } else if constexpr (!kFloat) {
            if ((op != Op::Div && op != Op::Mod) || right == 0 || right == -1) return {ip, false};
            r = op == Op::Div ? left / right : left % right;
        } else {
            return {ip, false};
        }
        if (use->exec == static_cast<uint8_t>(op) || use->exec == static_cast<uint8_t>(Fused::ArithChain)) {
            if (from_stack) sp -= 1;
            acc = r;
            ip = use + 1;
            continue;
        }
        size_t base = from_stack ? sp - 1 : sp;
        StoreTarget target = store_target(use, base);
        if (!target.slot) return {ip, false};
        sp = base - target.taken;
        store_number(*target.slot, r);
        if (use->exec != static_cast<uint8_t>(Fused::ArithDefine)) sweep_with_stack();
        return {target.next, true};
    }
}

// The dispatch loop keeps the instruction pointer in a local; SAVE writes
// it back before anything that may switch code (calls, imports, handlers),
// LOAD reads it again after.
Value* VmInstance::execute() {
    const Instruction* ip = code_ + pc_;
    const Instruction* end = code_ + length_;
#define SAVE() (pc_ = static_cast<int32_t>(ip - code_))
#define LOAD() (ip = code_ + pc_, end = code_ + length_)
    // Threaded dispatch: every handler jumps straight to the next one, which
    // branch predictors follow far better than one shared switch.
    static const void* const kKnown[kExecCount] = {
#define HANDLER(name, ...) &&op_##name,
        VOK_OPCODES(HANDLER) VOK_FUSED_FORMS(HANDLER)
#undef HANDLER
    };
    // Indexed by any byte, so dispatch needs no range check.
    const void* handlers[256];
    for (int k = 0; k < 256; ++k) handlers[k] = k < kExecCount ? kKnown[k] : &&op_unknown;
    const Instruction* in;
    Value* result;  // the value a 返回 hands back
    // Code always ends in 返回, so only jumps can leave it.
#define DISPATCH()                                                              \
    do {                                                                        \
        in = ip++;                                                              \
        goto* handlers[in->exec];                                               \
    } while (0)
#define JUMP_TO(target)                                                         \
    do {                                                                        \
        ip = code_ + (target);                                                  \
        if (ip >= end) goto finished;                                           \
    } while (0)
    if (ip >= end) goto finished;
    DISPATCH();
    {
        op_PushNull: push(null_value()); DISPATCH();
        op_PushTrue: push(bool_value(true)); DISPATCH();
        op_PushFalse: push(bool_value(false)); DISPATCH();
        op_PushInt: push(in->constant ? in->constant : new_int(rs, in->z)); DISPATCH();
        op_PushFloat: push(in->constant ? in->constant : new_float(rs, in->f)); DISPATCH();
        op_PushString: push(in->constant ? in->constant : new_string(rs, in->s, static_cast<size_t>(in->n))); DISPATCH();
        op_GetVar: push(get_variable(*in)); DISPATCH();
        op_Assign: assign_variable(*in, top()); DISPATCH();
        op_Define: define_variable(*in, top()); DISPATCH();
        op_AssignPop: assign_variable(*in, pop()); DISPATCH();
        op_DefinePop: define_variable(*in, pop()); DISPATCH();
        op_Add:
        op_Sub:
        op_Mul: {
            Value* right = pop();
            Value* left = pop();
            if (left->kind == Kind::Int && right->kind == Kind::Int) {
                push(int_result(left, right, wrapping(in->op, left->as.i, right->as.i)));
            } else if (is_number(left) && is_number(right)) {
                double a = number_as_double(left), b = number_as_double(right);
                push(float_result(left, right, in->op == Op::Add ? a + b : in->op == Op::Sub ? a - b : a * b));
            } else if (in->b != 0 && gather(*in, left, right)) {
                // pieces of x = x + a + b + … gathered
            } else if (in->op == Op::Add && left->kind == Kind::String && left->capacity > 0 && left->refs == 0) {
                append_in_place(rs, left, right);
                push(left);
            } else {
                push(generic_binary(*in, left, right));
            }
            DISPATCH();
        }
        op_Lt:
        op_Le:
        op_Gt:
        op_Ge: {
            Value* right = pop();
            Value* left = pop();
            if (left->kind == Kind::Int && right->kind == Kind::Int) {
                int64_t a = left->as.i, b = right->as.i;
                bool r = in->op == Op::Lt ? a < b : in->op == Op::Le ? a <= b : in->op == Op::Gt ? a > b : a >= b;
                push(bool_value(r));
            } else {
                push(generic_binary(*in, left, right));
            }
            DISPATCH();
        }
        op_Div:
        op_Mod: {
            Value* right = pop();
            Value* left = pop();
            if (left->kind == Kind::Int && right->kind == Kind::Int && right->as.i != 0 && right->as.i != -1) {
                int64_t a = left->as.i, b = right->as.i;
                push(int_result(left, right, in->op == Op::Div ? a / b : a % b));
            } else {
                push(generic_binary(*in, left, right));
            }
            DISPATCH();
        }
        op_Eq:
        op_Ne: {
            Value* right = pop();
            Value* left = pop();
            push(generic_binary(*in, left, right));
            DISPATCH();
        }
        op_Neg: push(negate_value(rs, pop(), in->line, in->column)); DISPATCH();
        op_Not: push(bool_value(!is_truthy(pop()))); DISPATCH();
        op_VarCmpInt:
        op_VarCmpFloat: {
            Value* v = get_variable(*in);
            if (v->kind == Kind::Int && in->op == Op::VarCmpInt) {
                push(bool_value(relation_holds(in->a, v->as.i, in->z)));
                DISPATCH();
            }
            if (v->kind != Kind::Int && v->kind != Kind::Float) {
                // == and != mean what they always mean: a non-number is
                // simply unequal to a number.
                if (in->a == kRelEq || in->a == kRelNe) {
                    push(bool_value(in->a == kRelNe));
                    DISPATCH();
                }
                raise_script_error(rs, in->line, in->column, "无法比较 %s 与 数值", kind_name(v));
            }
            double x = v->kind == Kind::Int ? static_cast<double>(v->as.i) : v->as.f;
            double y = in->op == Op::VarCmpInt ? static_cast<double>(in->z) : in->f;
            push(bool_value(relation_holds(in->a, x, y)));
            DISPATCH();
        }
        op_Jump:
            // A jump back closes a loop pass, a statement boundary like 丢弃:
            // sweeping here keeps loops made only of 设 statements from
            // piling up their temporaries.
            if (in->a < ip - code_) sweep_with_stack();
            JUMP_TO(in->a);
            DISPATCH();
        op_JumpIfFalse:
            if (!is_truthy(pop())) JUMP_TO(in->a);
            DISPATCH();
        op_JumpIfTrue:
            if (is_truthy(pop())) JUMP_TO(in->a);
            DISPATCH();
        op_Call:
        op_CallMethod: {
            auto argc = static_cast<size_t>(in->a);
            if (sp < argc + 1) raise_script_error(rs, in->line, in->column, "内部错误：调用参数不足");
            Value* callee = stack[sp - argc - 1];
            Value* self = nullptr;
            if (in->op == Op::CallMethod) {
                self = callee;
                callee = get_member(*in, self);
                if (callee->kind != Kind::Builtin && callee->kind != Kind::Function) {
                    rs.current_line = in->line;
                    rs.current_column = in->column;
                    raise_script_error(rs, 0, 0, "%s 不是函数，无法调用", kind_name(callee));
                }
                // A builtin member is called without the dict.
                if (callee->kind == Kind::Builtin) self = nullptr;
            }
            // The callee (or the object) stays below the arguments until the
            // call has taken them; a method's dict then lives on as 本.
            SAVE();
            if (callee->kind == Kind::Function) {
                rs.current_line = in->line;
                rs.current_column = in->column;
                enter_function(*in, callee->as.fn, in->a, self);
                ip = code_;
                end = code_ + length_;
            } else {
                call_other(*in, in->a, callee);
                LOAD();
            }
            DISPATCH();
        }
        op_VarReturn: {
            Value** slot = cached_slot(*in);
            if (!slot) goto op_GetVar;
            result = *slot;
            goto return_result;
        }
        op_Return:
            result = pop();
        return_result: {
            if (frames.empty()) return result;
            const Frame& f = frames.back();
            pool_scope(scope_);
            scope_ = f.caller_scope;
            sp = static_cast<size_t>(f.stack_depth);
            code_ = f.code;
            length_ = f.code_length;
            pc_ = f.return_pc;
            if (f.recorded && rs.chain_depth > 0) rs.chain_depth -= 1;
            frames.pop_back();
            stack_rewound(frame_base());
            rs.vm_depth = static_cast<int32_t>(frames.size());
            // The callee's slot lies below sp, so there is room.
            stack[sp++] = result;
            LOAD();
            DISPATCH();
        }
        op_Discard:
            pop();
            sweep_with_stack();
            DISPATCH();
        op_MakeList: {
            Value* list = new_list(rs);
            size_t n = static_cast<size_t>(in->a) <= sp ? static_cast<size_t>(in->a) : sp;
            for (size_t i = sp - n; i < sp; ++i) list_append(rs, list, stack[i]);
            sp -= n;
            push(list);
            DISPATCH();
        }
        op_MakeDict: {
            Value* dict = new_dict(rs);
            size_t n = 2 * static_cast<size_t>(in->a) <= sp ? 2 * static_cast<size_t>(in->a) : sp & ~size_t{1};
            for (size_t i = sp - n; i < sp; i += 2) {
                Value* key = stack[i];
                dict_set(rs, dict, key->kind == Kind::String ? key->as.s : "", stack[i + 1]);
            }
            sp -= n;
            push(dict);
            DISPATCH();
        }
        op_GetIndex: {
            Value* index = pop();
            Value* object = pop();
            if (object->kind == Kind::Dict && index->kind == Kind::String) {
                Value* v = dict_get_hinted(object, index->as.s, index_head(*in, index), in->entry_hint);
                push(v ? v : null_value());
            } else if (object->kind == Kind::List && index->kind == Kind::Int &&
                       static_cast<uint64_t>(index->as.i) < static_cast<uint64_t>(object->count)) {
                push(object->as.items[index->as.i]);
            } else {
                push(index_value(rs, object, index, in->line, in->column));
            }
            DISPATCH();
        }
        op_SetIndex: {
            Value* v = pop();
            Value* index = pop();
            Value* object = pop();
            if (object->kind == Kind::Dict && index->kind == Kind::String)
                dict_set_hinted(rs, object, index->as.s, index_head(*in, index), v, in->entry_hint);
            else
                store_index(rs, object, index, v, in->line, in->column);
            push(v);
            DISPATCH();
        }
        op_GetMember: push(get_member(*in, pop())); DISPATCH();
        op_SetMember: {
            Value* v = pop();
            Value* object = pop();
            if (object->kind == Kind::Dict) dict_set_hinted(rs, object, in->s, in->key_head, v, in->entry_hint);
            else store_member(rs, object, in->s, v, in->line, in->column);
            push(v);
            DISPATCH();
        }
        op_MakeClosure:
        op_MakeClosurePop: {
            if (in->a < 0 || static_cast<size_t>(in->a) >= rs.protos.size())
                raise_script_error(rs, 0, 0, "函数原型下标越界：%d", in->a);
            const FunctionProto* proto = rs.protos[static_cast<size_t>(in->a)];
            FunctionObject* fn = rs.arena.make<FunctionObject>();
            fn->name = proto->name;
            fn->param_count = proto->param_count;
            fn->params = proto->params;
            fn->captured = scope_;
            fn->code = proto->code;
            fn->code_length = proto->code_length;
            fn->param_names = proto->param_names;
            fn->params_distinct = proto->params_distinct;
            fn->self_after_params = proto->self_after_params;
            Value* v = new_function(rs, fn);
            if (in->b == 1 && in->s) scope_define(rs, scope_, in->name(), v);
            mark_captured(scope_);
            if (in->op == Op::MakeClosure) push(v);
            DISPATCH();
        }
        op_Import:
            SAVE();
            import_module(rs, in->s, scope_, in->line, in->column);
            DISPATCH();
        op_TryEnter:
            SAVE();
            try_enter(*in);
            DISPATCH();
        op_TryLeave:
            if (TryRecord* r = rs.try_head) {
                rs.try_head = r->link;
                retire_try_record(rs, r);
            }
            DISPATCH();
        op_Throw: {
            char text[kTextFormSize];
            value_to_text(rs, pop(), text, sizeof text);
            raise_script_error(rs, in->line, in->column, "%s", text);
        }
        // --- fused forms: each falls back to its first instruction alone
        // when its operands are not the plain case it handles.
        op_CmpJump: {
            if (sp < 2) goto* kKnown[static_cast<int>(in->op)];
            Value* left = stack[sp - 2];
            Value* right = stack[sp - 1];
            bool r;
            if (left->kind == Kind::Int && right->kind == Kind::Int) {
                int64_t a = left->as.i, b = right->as.i;
                r = relation(in->op, a, b);
            } else if (left->kind == Kind::Float && right->kind == Kind::Float) {
                double a = left->as.f, b = right->as.f;
                r = relation(in->op, a, b);
            } else {
                goto* kKnown[static_cast<int>(in->op)];
            }
            sp -= 2;
            if (r) ip = in + fused_length(Fused::CmpJump);
            else JUMP_TO(in[1].a);
            DISPATCH();
        }
        op_VarCmpJump: {
            Value** slot = cached_slot(*in);
            if (!slot) goto* kKnown[static_cast<int>(in->op)];
            Value* v = *slot;
            bool r;
            if (v->kind == Kind::Int && in->op == Op::VarCmpInt) {
                r = relation_holds(in->a, v->as.i, in->z);
            } else if (v->kind == Kind::Int || v->kind == Kind::Float) {
                double x = v->kind == Kind::Int ? static_cast<double>(v->as.i) : v->as.f;
                double y = in->op == Op::VarCmpInt ? static_cast<double>(in->z) : in->f;
                r = relation_holds(in->a, x, y);
            } else {
                goto* kKnown[static_cast<int>(in->op)];
            }
            if (r) ip = in + fused_length(Fused::VarCmpJump);
            else JUMP_TO(in[1].a);
            DISPATCH();
        }
        op_AssignDiscard:
            assign_variable(*in, pop());
            ip = in + fused_length(Fused::AssignDiscard);
            sweep_with_stack();
            DISPATCH();
        op_StepVar: {
            // x = x + k (or - k) as a statement.
            Value** slot = cached_slot(*in);
            if (!slot || (*slot)->kind != Kind::Int) goto op_GetVar;
            store_int(*slot, wrapping(in[2].op, (*slot)->as.i, in[1].z));
            ip = in + fused_length(Fused::StepVar);
            sweep_with_stack();
            DISPATCH();
        }
        op_VarIntArith: {
            Value** slot = cached_slot(*in);
            if (!slot || (*slot)->kind != Kind::Int) goto op_GetVar;
            int64_t a = (*slot)->as.i, b = in[1].z;
            Op op = in[2].op;
            int64_t r;
            if (!integer_result(op, a, b, r)) goto op_GetVar;
            push(new_int(rs, r));
            ip = in + fused_length(Fused::VarIntArith);
            DISPATCH();
        }
        op_GetVar2:
            push(get_variable(*in));
            push(get_variable(in[1]));
            ip = in + fused_length(Fused::GetVar2);
            DISPATCH();
        op_ArithAssign:
        op_ArithDefine:
        op_ArithSetMember:
        op_ArithSetIndex: {
            // x = a op b as a statement, 设 x = a op b, d.k = a op b or
            // d[k] = a op b: the result goes straight into the variable's or
            // the entry's cell when nothing else sees that cell.
            if (sp < 2) goto* kKnown[static_cast<int>(in->op)];
            StoreTarget target = store_target(in, sp - 2);
            Value** slot = target.slot;
            if (!slot) {
                // Gathered pieces lie between a member or index store's
                // dict and the operands, so no slot is found under them.
                if (stack[sp - 2] == &g_gather_mark) {
                    ip = store_gathered(in);
                    DISPATCH();
                }
                goto* kKnown[static_cast<int>(in->op)];
            }
            Value* left = stack[sp - 2];
            Value* right = stack[sp - 1];
            Op op = in->op;
            if (left->kind == Kind::Int && right->kind == Kind::Int) {
                int64_t r;
                if (!integer_result(op, left->as.i, right->as.i, r)) goto* kKnown[static_cast<int>(op)];
                sp -= 2 + target.taken;
                Value* old = *slot;
                if (old->kind == Kind::Int && (r < kSharedIntMin || r > kSharedIntMax) && held_only_by_slot(old))
                    old->as.i = r;
                else
                    replace_held(rs, *slot, int_result(left, right, r));
            } else if (is_number(left) && is_number(right)) {
                double a = number_as_double(left), b = number_as_double(right), r;
                switch (op) {
                case Op::Add: r = a + b; break;
                case Op::Sub: r = a - b; break;
                case Op::Mul: r = a * b; break;
                default: goto* kKnown[static_cast<int>(op)];  // 除 and 取余 check their divisor
                }
                sp -= 2 + target.taken;
                Value* old = *slot;
                if (old->kind == Kind::Float && held_only_by_slot(old)) old->as.f = r;
                else replace_held(rs, *slot, float_result(left, right, r));
            } else if (left == &g_gather_mark) {
                ip = store_gathered(in);
                DISPATCH();
            } else if (op == Op::Add && left == *slot && left->kind == Kind::String && left->capacity > 0 &&
                       left->refs == 1 && seen_only_by_store(left, 2 + target.taken)) {
                // s = s + x on a string nothing else sees: x goes into s's
                // own buffer.
                append_in_place(rs, left, right);
                sp -= 2 + target.taken;
            } else {
                goto* kKnown[static_cast<int>(op)];
            }
            ip = target.next;
            if (in->exec != static_cast<uint8_t>(Fused::ArithDefine)) sweep_with_stack();
            DISPATCH();
        }
        op_ArithCmpJump: {
            // 若 a op b < literal: the sum, difference or product is
            // compared without being made into a value.
            if (sp < 2) goto* kKnown[static_cast<int>(in->op)];
            Value* left = stack[sp - 2];
            Value* right = stack[sp - 1];
            const Instruction& lit = in[1];
            Op cmp = in[2].op;
            bool r;
            if (left->kind == Kind::Int && right->kind == Kind::Int && lit.op == Op::PushFloat) {
                double x = static_cast<double>(wrapping(in->op, left->as.i, right->as.i)), y = lit.f;
                r = relation(cmp, x, y);
            } else if (left->kind == Kind::Int && right->kind == Kind::Int) {
                int64_t x = wrapping(in->op, left->as.i, right->as.i), y = lit.z;
                r = relation(cmp, x, y);
            } else if (is_number(left) && is_number(right)) {
                double a = number_as_double(left), b = number_as_double(right);
                double x = in->op == Op::Add ? a + b : in->op == Op::Sub ? a - b : a * b;
                double y = lit.op == Op::PushFloat ? lit.f : static_cast<double>(lit.z);
                r = relation(cmp, x, y);
            } else {
                goto* kKnown[static_cast<int>(in->op)];
            }
            sp -= 2;
            if (r) ip = in + fused_length(Fused::ArithCmpJump);
            else JUMP_TO(in[3].a);
            DISPATCH();
        }
        op_ArithChain: {
            // The result is taken on by the instructions that follow, up to
            // a store (see chain_arithmetic), unless it can go into an
            // operand's cell or a shared integer anyway.
            if (sp < 2) goto* kKnown[static_cast<int>(in->op)];
            Value* left = stack[sp - 2];
            Value* right = stack[sp - 1];
            Op op = in->op;
            if (left->kind == Kind::Int && right->kind == Kind::Int) {
                int64_t r;
                if (!integer_result(op, left->as.i, right->as.i, r)) goto* kKnown[static_cast<int>(op)];
                sp -= 2;
                if (left->refs == 0 || right->refs == 0 || (r >= kSharedIntMin && r <= kSharedIntMax)) {
                    push(int_result(left, right, r));
                } else {
                    ChainEnd chain = chain_arithmetic(ip, r);
                    ip = chain.ip;
                    if (!chain.stored) push(new_int(rs, r));
                }
            } else if (is_number(left) && is_number(right) && is_add_sub_mul(op)) {
                double a = number_as_double(left), b = number_as_double(right);
                double r = op == Op::Add ? a + b : op == Op::Sub ? a - b : a * b;
                sp -= 2;
                ChainEnd chain = chain_arithmetic(ip, r);
                ip = chain.ip;
                if (!chain.stored) push(float_result(left, right, r));
            } else {
                goto* kKnown[static_cast<int>(op)];
            }
            DISPATCH();
        }
        op_ImportTail:
        op_unknown:
            raise_script_error(rs, 0, 0, "未知指令 %d", static_cast<int>(in->op));
    }
finished:
#undef DISPATCH
#undef JUMP_TO
#undef SAVE
#undef LOAD
    return null_value();
}

Value* run_code(RunState& rs, const Instruction* code, int32_t length, Scope* scope) {
    VmInstance vm(rs);
    return vm.run(code, length, scope);
}

}  // namespace vok
