#include "core/vm.h"

#include <cstring>
#include <vector>

#include "core/builtins.h"
#include "core/module.h"
#include "core/operators.h"
#include "core/run_state.h"

namespace vok {

namespace {

constexpr size_t kInitialStack = 256;
constexpr size_t kInitialFrames = 64;
// Arguments up to this many are copied for a builtin without allocating.
constexpr int32_t kSmallArgs = 16;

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

private:
    Value* execute();
    void resume_at_handler(TryRecord* record);

    void push(Value* v) {
        if (sp == stack.size()) stack.resize(stack.size() * 2);
        stack[sp++] = v;
    }
    Value* pop() { return sp ? stack[--sp] : null_value(); }
    Value* top() { return sp ? stack[sp - 1] : null_value(); }

    Value* get_variable(const Instruction& ins);
    void call(const Instruction& ins, int32_t argc, Value* callee, Value* self);
    void call_builtin(Value* callee, int32_t argc);
    void enter_function(const Instruction& ins, FunctionObject* fn, int32_t argc, Value* self);
    Scope* take_scope(Scope* parent);
    void pool_scope(Scope* s);
    void try_enter(const Instruction& ins);

    // Frees released values, protecting everything on the value stacks of
    // this machine and of the machines it runs inside.
    void sweep_with_stack() {
        if (rs.pending.empty()) return;
        auto& roots = rs.handles.roots;
        roots.clear();
        for (VmInstance* vm = this; vm; vm = vm->outer) roots.emplace_back(vm->stack.data(), vm->sp);
        sweep_pending(rs, nullptr);
        roots.clear();
    }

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

bool relation_holds(int32_t rel, double x, double y) {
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
    code_ = record->code;
    length_ = record->code_length;
    scope_ = record->scope;
    rs.chain_depth = record->chain_depth;
    pc_ = record->catch_target;
    if (record->binds_error) push(new_string(rs, record->message));
    record->link = rs.try_free;
    rs.try_free = record;
    rs.caught = nullptr;
}

Scope* VmInstance::take_scope(Scope* parent) {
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

Value* VmInstance::get_variable(const Instruction& ins) {
    if (Value* v = scope_lookup(scope_, ins.name())) return v;
    if (ins.builtin) return ins.builtin;
    if (Value* v = lookup_builtin(rs, ins.s)) return ins.builtin = v;
    raise_script_error(rs, ins.line, ins.column, "变量 %s 未定义", ins.s);
}

void VmInstance::call_builtin(Value* callee, int32_t argc) {
    if (callee->count < 0 || callee->count >= rs.builtin_count) raise_script_error(rs, 0, 0, "内置函数无效");
    // The arguments stay on the stack, and so stay protected from sweeps,
    // until the builtin returns; the builtin gets its own copy of them.
    Value* small[kSmallArgs];
    std::vector<Value*> large;
    Value** args = small;
    if (argc > kSmallArgs) {
        large.resize(static_cast<size_t>(argc));
        args = large.data();
    }
    if (argc) std::memcpy(args, &stack[sp - static_cast<size_t>(argc)], sizeof(Value*) * static_cast<size_t>(argc));
    Value* result = rs.builtins[callee->count].fn(rs, std::span<Value* const>(args, static_cast<size_t>(argc)));
    sp -= static_cast<size_t>(argc);
    push(result ? result : null_value());
}

void VmInstance::enter_function(const Instruction& ins, FunctionObject* fn, int32_t argc, Value* self) {
    if (argc != fn->param_count)
        raise_script_error(rs, 0, 0, "函数 %s 需要 %d 个参数，实际传入 %d", fn->name ? fn->name : "匿名",
                           fn->param_count, argc);
    if (rs.call_depth_limit != 0 && static_cast<int64_t>(frames.size()) >= rs.call_depth_limit)
        raise_script_error(rs, 0, 0, "调用层数过深（上限 %d）", rs.call_depth_limit);
    Scope* s = take_scope(fn->captured);
    size_t base = sp - static_cast<size_t>(argc);
    for (int32_t i = 0; i < argc; ++i) scope_define(rs, s, fn->param_names[i], stack[base + i]);
    if (self) scope_define(rs, s, self_name, self);
    sp = base;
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
void VmInstance::call(const Instruction& ins, int32_t argc, Value* callee, Value* self) {
    rs.current_line = ins.line;
    rs.current_column = ins.column;
    if (callee->kind == Kind::Builtin) return call_builtin(callee, argc);
    if (callee->kind == Kind::Function) return enter_function(ins, callee->as.fn, argc, self);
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

constexpr BinaryOp kBinaryOps[] = {
    BinaryOp::Add, BinaryOp::Sub, BinaryOp::Mul, BinaryOp::Div, BinaryOp::Mod,
    BinaryOp::Add, BinaryOp::Add,  // 取负 and 取非 sit between; never looked up
    BinaryOp::Eq,  BinaryOp::Ne,  BinaryOp::Lt,  BinaryOp::Le,  BinaryOp::Gt, BinaryOp::Ge,
};

}  // namespace

// The dispatch loop keeps the instruction pointer and the stack top in
// locals; SAVE writes them back before anything that may switch code or
// grow the stack (calls, imports, handlers), LOAD reads them again after.
Value* VmInstance::execute() {
    const Instruction* ip = code_ + pc_;
    const Instruction* end = code_ + length_;
#define SAVE() (pc_ = static_cast<int32_t>(ip - code_))
#define LOAD() (ip = code_ + pc_, end = code_ + length_)
    while (ip < end) {
        const Instruction& ins = *ip++;
        switch (ins.op) {
        case Op::PushNull: push(null_value()); break;
        case Op::PushTrue: push(bool_value(true)); break;
        case Op::PushFalse: push(bool_value(false)); break;
        case Op::PushInt: push(ins.constant ? ins.constant : new_int(rs, ins.z)); break;
        case Op::PushFloat: push(ins.constant ? ins.constant : new_float(rs, ins.f)); break;
        case Op::PushString: push(ins.constant ? ins.constant : new_string(rs, ins.s, static_cast<size_t>(ins.n))); break;
        case Op::GetVar: push(get_variable(ins)); break;
        case Op::Assign: scope_assign(rs, scope_, ins.name(), top()); break;
        case Op::Define: scope_define(rs, scope_, ins.name(), top()); break;
        case Op::AssignPop: scope_assign(rs, scope_, ins.name(), pop()); break;
        case Op::DefinePop: scope_define(rs, scope_, ins.name(), pop()); break;
        case Op::Add:
        case Op::Sub:
        case Op::Mul: {
            Value* right = pop();
            Value* left = pop();
            if (left->kind == Kind::Int && right->kind == Kind::Int) {
                push(new_int(rs, wrapping(ins.op, left->as.i, right->as.i)));
            } else if (left->kind == Kind::Float && right->kind == Kind::Float) {
                double a = left->as.f, b = right->as.f;
                push(new_float(rs, ins.op == Op::Add ? a + b : ins.op == Op::Sub ? a - b : a * b));
            } else {
                push(binary_operation(rs, kBinaryOps[static_cast<int>(ins.op) - static_cast<int>(Op::Add)], left,
                                      right, ins.line, ins.column));
            }
            break;
        }
        case Op::Lt:
        case Op::Le:
        case Op::Gt:
        case Op::Ge: {
            Value* right = pop();
            Value* left = pop();
            if (left->kind == Kind::Int && right->kind == Kind::Int) {
                int64_t a = left->as.i, b = right->as.i;
                bool r = ins.op == Op::Lt ? a < b : ins.op == Op::Le ? a <= b : ins.op == Op::Gt ? a > b : a >= b;
                push(bool_value(r));
            } else {
                push(binary_operation(rs, kBinaryOps[static_cast<int>(ins.op) - static_cast<int>(Op::Add)], left,
                                      right, ins.line, ins.column));
            }
            break;
        }
        case Op::Div:
        case Op::Mod:
        case Op::Eq:
        case Op::Ne: {
            Value* right = pop();
            Value* left = pop();
            push(binary_operation(rs, kBinaryOps[static_cast<int>(ins.op) - static_cast<int>(Op::Add)], left, right,
                                  ins.line, ins.column));
            break;
        }
        case Op::Neg: push(negate_value(rs, pop(), ins.line, ins.column)); break;
        case Op::Not: push(bool_value(!is_truthy(pop()))); break;
        case Op::VarCmpInt:
        case Op::VarCmpFloat: {
            Value* v = get_variable(ins);
            bool is_equality = ins.a == kRelEq || ins.a == kRelNe;
            if (v->kind == Kind::Int && ins.op == Op::VarCmpInt && is_equality) {
                bool eq = v->as.i == ins.z;
                push(bool_value(ins.a == kRelEq ? eq : !eq));
                break;
            }
            if (v->kind != Kind::Int && v->kind != Kind::Float) {
                // == and != mean what they always mean: a non-number is
                // simply unequal to a number.
                if (is_equality) {
                    push(bool_value(ins.a == kRelNe));
                    break;
                }
                raise_script_error(rs, ins.line, ins.column, "无法比较 %s 与 数值", kind_name(v));
            }
            double x = v->kind == Kind::Int ? static_cast<double>(v->as.i) : v->as.f;
            double y = ins.op == Op::VarCmpInt ? static_cast<double>(ins.z) : ins.f;
            push(bool_value(relation_holds(ins.a, x, y)));
            break;
        }
        case Op::Jump:
            // A jump back closes a loop pass, a statement boundary like 丢弃:
            // sweeping here keeps loops made only of 设 statements from
            // piling up their temporaries.
            if (ins.a < ip - code_) sweep_with_stack();
            ip = code_ + ins.a;
            break;
        case Op::JumpIfFalse:
            if (!is_truthy(pop())) ip = code_ + ins.a;
            break;
        case Op::JumpIfTrue:
            if (is_truthy(pop())) ip = code_ + ins.a;
            break;
        case Op::Call:
        case Op::CallMethod: {
            auto argc = static_cast<size_t>(ins.a);
            if (sp < argc + 1) raise_script_error(rs, ins.line, ins.column, "内部错误：调用参数不足");
            Value* callee = stack[sp - argc - 1];
            Value* self = nullptr;
            if (ins.op == Op::CallMethod) {
                self = callee;
                callee = member_value(rs, self, ins.s, ins.line, ins.column);
                if (callee->kind != Kind::Builtin && callee->kind != Kind::Function) {
                    rs.current_line = ins.line;
                    rs.current_column = ins.column;
                    raise_script_error(rs, 0, 0, "%s 不是函数，无法调用", kind_name(callee));
                }
                // A builtin member is called without the dict.
                if (callee->kind == Kind::Builtin) self = nullptr;
            }
            // Move the arguments down over the callee (or the object); a
            // method's dict stays reachable through the new scope's 本.
            std::memmove(&stack[sp - argc - 1], &stack[sp - argc], sizeof(Value*) * argc);
            sp -= 1;
            SAVE();
            call(ins, ins.a, callee, self);
            LOAD();
            break;
        }
        case Op::Return: {
            Value* result = pop();
            if (frames.empty()) return result;
            Frame f = frames.back();
            frames.pop_back();
            rs.vm_depth = static_cast<int32_t>(frames.size());
            pool_scope(scope_);
            scope_ = f.caller_scope;
            sp = static_cast<size_t>(f.stack_depth);
            code_ = f.code;
            length_ = f.code_length;
            pc_ = f.return_pc;
            if (f.recorded && rs.chain_depth > 0) rs.chain_depth -= 1;
            push(result);
            LOAD();
            break;
        }
        case Op::Discard:
            pop();
            sweep_with_stack();
            break;
        case Op::MakeList: {
            Value* list = new_list(rs);
            size_t n = static_cast<size_t>(ins.a) <= sp ? static_cast<size_t>(ins.a) : sp;
            for (size_t i = sp - n; i < sp; ++i) list_append(rs, list, stack[i]);
            sp -= n;
            push(list);
            break;
        }
        case Op::MakeDict: {
            Value* dict = new_dict(rs);
            size_t n = 2 * static_cast<size_t>(ins.a) <= sp ? 2 * static_cast<size_t>(ins.a) : sp & ~size_t{1};
            for (size_t i = sp - n; i < sp; i += 2) {
                Value* key = stack[i];
                dict_set(rs, dict, key->kind == Kind::String ? key->as.s : "", stack[i + 1]);
            }
            sp -= n;
            push(dict);
            break;
        }
        case Op::GetIndex: {
            Value* index = pop();
            Value* object = pop();
            push(index_value(rs, object, index, ins.line, ins.column));
            break;
        }
        case Op::SetIndex: {
            Value* v = pop();
            Value* index = pop();
            Value* object = pop();
            store_index(rs, object, index, v, ins.line, ins.column);
            push(v);
            break;
        }
        case Op::GetMember: push(member_value(rs, pop(), ins.s, ins.line, ins.column)); break;
        case Op::SetMember: {
            Value* v = pop();
            Value* object = pop();
            store_member(rs, object, ins.s, v, ins.line, ins.column);
            push(v);
            break;
        }
        case Op::MakeClosure:
        case Op::MakeClosurePop: {
            if (ins.a < 0 || static_cast<size_t>(ins.a) >= rs.protos.size())
                raise_script_error(rs, 0, 0, "函数原型下标越界：%d", ins.a);
            const FunctionProto* proto = rs.protos[static_cast<size_t>(ins.a)];
            FunctionObject* fn = rs.arena.make<FunctionObject>();
            fn->name = proto->name;
            fn->param_count = proto->param_count;
            fn->params = proto->params;
            fn->captured = scope_;
            fn->code = proto->code;
            fn->code_length = proto->code_length;
            fn->param_names = proto->param_names;
            Value* v = new_function(rs, fn);
            if (ins.b == 1 && ins.s) scope_define(rs, scope_, ins.name(), v);
            mark_captured(scope_);
            if (ins.op == Op::MakeClosure) push(v);
            break;
        }
        case Op::Import:
            SAVE();
            import_module(rs, ins.s, scope_, ins.line, ins.column);
            break;
        case Op::TryEnter:
            SAVE();
            try_enter(ins);
            break;
        case Op::TryLeave:
            if (TryRecord* r = rs.try_head) {
                rs.try_head = r->link;
                r->link = rs.try_free;
                rs.try_free = r;
            }
            break;
        case Op::Throw: {
            char text[kTextFormSize];
            value_to_text(rs, pop(), text, sizeof text);
            raise_script_error(rs, ins.line, ins.column, "%s", text);
        }
        default: raise_script_error(rs, 0, 0, "未知指令 %d", static_cast<int>(ins.op));
        }
    }
#undef SAVE
#undef LOAD
    return null_value();
}

Value* run_code(RunState& rs, const Instruction* code, int32_t length, Scope* scope) {
    VmInstance vm(rs);
    return vm.run(code, length, scope);
}

}  // namespace vok
