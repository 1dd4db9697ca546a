#include "core/walker.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <cstring>
#include <vector>

#include "core/module.h"
#include "core/operators.h"
#include "core/parser.h"
#include "core/run_state.h"
#include "platform/process.h"

namespace vok {

namespace {

// Messages of the walker's own checks.
constexpr const char* kTooDeep = "调用层数过深（上限 %d），需要更深请用列表模拟栈";
constexpr const char* kArity = "函数 %s 需要 %d 个参数，实际传入 %d 个";
constexpr const char* kNotCallable = "%s 不是函数";
constexpr const char* kNotAFunction = "%s 不是函数，无法调用";
constexpr const char* kBadTarget = "赋值左侧不可用";
constexpr const char* kMethodOnNonDict = "%s 不是字典，不能定义方法 %s";
constexpr const char* kEachKind = "每 只能遍历列表与字典，实际是 %s";
constexpr const char* kUndefined = "变量 %s 未定义";
constexpr const char* kBadBuiltin = "内置函数无效";
constexpr const char* kUnknownOperator = "未知运算符 %s";

constexpr const char* kSelfName = "本";
constexpr const char* kAnonymous = "匿名";

// The tree walks of one thread may use the native stack that was left when
// the outermost walk began, less this reserve for builtins called at the
// deepest point and for the larger frames of sanitized builds. When the
// system cannot tell what is left, the walks take kNativeStackDefault.
constexpr std::ptrdiff_t kNativeStackReserve = std::ptrdiff_t{1} << 20;
constexpr std::ptrdiff_t kNativeStackDefault = std::ptrdiff_t{5} << 20;

// Arguments up to this many are copied for a builtin without allocating.
constexpr size_t kSmallArgs = 16;

class Walker;

// The innermost walk on this thread and where the outermost one began.
thread_local Walker* t_innermost = nullptr;
thread_local const char* t_stack_base = nullptr;
// A call whose frame lies below this address fails like one beyond the
// call limit.
thread_local const char* t_stack_floor = nullptr;

const char* stack_position() { return static_cast<const char*>(__builtin_frame_address(0)); }

const char* stack_floor_from(const char* base) {
    std::ptrdiff_t budget = kNativeStackDefault;
    if (std::optional<size_t> room = platform::stack_room())
        budget = std::max<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(*room) - kNativeStackReserve, 0);
    return base - budget;
}

// Walks one program or module. Values in flight (operands waiting for
// their partner, arguments, containers being filled, the collection of a
// 每) sit on `temps_`, which the sweeps after every statement treat as
// roots; the scopes of script calls in progress sit on `calls_`, so that a
// 试 catching an error can release the calls it abandons.
class Walker final : public RootSet {
public:
    explicit Walker(RunState& rs)
        : rs_(rs), outer_roots_(rs.handles.root_set), outer_(t_innermost), owns_stack_base_(!t_stack_base) {
        if (owns_stack_base_) {
            t_stack_base = stack_position();
            t_stack_floor = stack_floor_from(t_stack_base);
        }
        rs.handles.root_set = this;
        t_innermost = this;
    }
    ~Walker() {
        // An error that ends the walk leaves calls behind.
        abandon_calls(0);
        rs_.handles.root_set = outer_roots_;
        t_innermost = outer_;
        if (owns_stack_base_) t_stack_base = nullptr;
    }
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    bool holds(const Value* v) const override {
        if (v == rs_.walker_return_value) return true;
        for (const Value* t : temps_)
            if (t == v) return true;
        return outer_roots_ && outer_roots_->holds(v);
    }

    bool runs(const RunState& rs) const {
        for (const Walker* w = this; w; w = w->outer_)
            if (&w->rs_ == &rs) return true;
        return false;
    }

    Value* execute_block(Node* block, Scope* scope);

private:
    Value* evaluate(Node* n, Scope* scope);

    // One function per node kind, kept out of evaluate so that each level
    // of nesting costs only the frames of the kinds it passes through.
    [[gnu::noinline]] Value* literal(Node* n);
    [[gnu::noinline]] Value* variable(Node* n, Scope* scope);
    [[gnu::noinline]] Value* assign(Node* n, Scope* scope);
    [[gnu::noinline]] Value* unary(Node* n, Scope* scope);
    [[gnu::noinline]] Value* binary(Node* n, Scope* scope);
    [[gnu::noinline]] Value* call(Node* n, Scope* scope);
    [[gnu::noinline]] Value* index(Node* n, Scope* scope);
    [[gnu::noinline]] Value* member(Node* n, Scope* scope);
    [[gnu::noinline]] Value* list(Node* n, Scope* scope);
    [[gnu::noinline]] Value* dict(Node* n, Scope* scope);
    [[gnu::noinline]] Value* let(Node* n, Scope* scope);
    [[gnu::noinline]] Value* function(Node* n, Scope* scope);
    [[gnu::noinline]] Value* method(Node* n, Scope* scope);
    [[gnu::noinline]] Value* return_statement(Node* n, Scope* scope);
    [[gnu::noinline]] Value* if_statement(Node* n, Scope* scope);
    [[gnu::noinline]] Value* while_statement(Node* n, Scope* scope);
    [[gnu::noinline]] Value* each_statement(Node* n, Scope* scope);
    [[gnu::noinline]] Value* import_statement(Node* n, Scope* scope);
    [[gnu::noinline]] Value* try_statement(Node* n, Scope* scope);
    [[gnu::noinline]] [[noreturn]] void throw_statement(Node* n, Scope* scope);

    // Calls a function or builtin with the `count` arguments on temps_ from
    // `first`; self is the dict of a method call.
    Value* call_value(Value* callee, size_t first, int32_t count, Value* self);
    [[gnu::noinline]] Value* call_builtin(Value* callee, size_t first, int32_t count);
    [[gnu::noinline]] FunctionObject* make_function(Node* n, Scope* scope);

    Scope* take_scope(Scope* parent);
    void end_call_scope(Scope* s);
    // Ends the calls above `depth` on calls_, innermost first.
    void abandon_calls(size_t depth);

    void hold(Value* v) { temps_.push_back(v); }
    void drop_to(size_t mark) { temps_.resize(mark); }

    RunState& rs_;
    std::vector<Value*> temps_;
    std::vector<Scope*> calls_;
    Scope* pool_ = nullptr;  // scopes of finished calls, linked by parent
    const RootSet* outer_roots_;
    Walker* outer_;
    bool owns_stack_base_;
};

Value* Walker::execute_block(Node* block, Scope* scope) {
    Value* last = null_value();
    for (int32_t i = 0; i < block->item_count; ++i) {
        last = evaluate(block->items[i], scope);
        sweep_pending(rs_, last);
        if (rs_.walker_returning || rs_.walker_loop_control) break;
    }
    return last;
}

Value* Walker::evaluate(Node* n, Scope* scope) {
    switch (n->kind) {
    case NodeKind::Number:
    case NodeKind::String: return n->cached ? n->cached : literal(n);
    case NodeKind::True: return bool_value(true);
    case NodeKind::False: return bool_value(false);
    case NodeKind::Variable: return variable(n, scope);
    case NodeKind::Assign: return assign(n, scope);
    case NodeKind::Unary: return unary(n, scope);
    case NodeKind::Binary: return binary(n, scope);
    case NodeKind::Call: return call(n, scope);
    case NodeKind::Index: return index(n, scope);
    case NodeKind::Member: return member(n, scope);
    case NodeKind::List: return list(n, scope);
    case NodeKind::Dict: return dict(n, scope);
    case NodeKind::Let: return let(n, scope);
    case NodeKind::Function: return function(n, scope);
    case NodeKind::Method: return method(n, scope);
    case NodeKind::Return: return return_statement(n, scope);
    case NodeKind::If: return if_statement(n, scope);
    case NodeKind::While: return while_statement(n, scope);
    case NodeKind::Each: return each_statement(n, scope);
    case NodeKind::Break: rs_.walker_loop_control = 1; return null_value();
    case NodeKind::Continue: rs_.walker_loop_control = 2; return null_value();
    case NodeKind::Import: return import_statement(n, scope);
    case NodeKind::Try: return try_statement(n, scope);
    case NodeKind::Throw: throw_statement(n, scope);
    case NodeKind::Block: return execute_block(n, scope);
    case NodeKind::Statement: return evaluate(n->first, scope);
    default: return null_value();
    }
}

// A literal's value is made on its first evaluation and kept in the node;
// it is never counted, so no sweep frees it.
Value* Walker::literal(Node* n) {
    Value* v;
    if (n->kind == NodeKind::String) {
        v = new_arena_string(rs_, n->text, static_cast<size_t>(n->small));
        v->refs = -1;
    } else if (n->small == 0 && n->integer >= kSharedIntMin && n->integer <= kSharedIntMax) {
        v = new_int(rs_, n->integer);
    } else {
        v = rs_.arena.make<Value>();
        v->refs = -1;
        if (n->small) {
            v->kind = Kind::Float;
            v->as.f = n->real;
        } else {
            v->kind = Kind::Int;
            v->as.i = n->integer;
        }
    }
    n->cached = v;
    return v;
}

// Variables first, along the scope chain; then the builtin table, whose
// answer the node keeps (the table never changes once filled).
Value* Walker::variable(Node* n, Scope* scope) {
    if (Value* v = scope_lookup(scope, n->text)) return v;
    if (n->cached) return n->cached;
    if (Value* b = lookup_builtin(rs_, n->text)) return n->cached = b;
    raise_script_error(rs_, n->line, n->column, kUndefined, n->text);
}

// The value is evaluated before the target's parts.
Value* Walker::assign(Node* n, Scope* scope) {
    Value* v = evaluate(n->second, scope);
    Node* target = n->first;
    size_t mark = temps_.size();
    switch (target->kind) {
    case NodeKind::Variable: scope_assign(rs_, scope, target->text, v); return v;
    case NodeKind::Index: {
        hold(v);
        Value* object = evaluate(target->first, scope);
        hold(object);
        Value* key = evaluate(target->second, scope);
        store_index(rs_, object, key, v, target->line, target->column);
        drop_to(mark);
        return v;
    }
    case NodeKind::Member: {
        hold(v);
        Value* object = evaluate(target->first, scope);
        store_member(rs_, object, target->text, v, target->line, target->column);
        drop_to(mark);
        return v;
    }
    default: raise_script_error(rs_, target->line, target->column, "%s", kBadTarget);
    }
}

Value* Walker::unary(Node* n, Scope* scope) {
    Value* v = evaluate(n->first, scope);
    if (std::strcmp(n->text, "非") == 0) return bool_value(!is_truthy(v));
    return negate_value(rs_, v, n->line, n->column);
}

// 且 and 或 stop at a left operand that decides them and give a boolean.
Value* Walker::binary(Node* n, Scope* scope) {
    BinaryOp op;
    if (!binary_op_from_text(n->text, op)) raise_script_error(rs_, n->line, n->column, kUnknownOperator, n->text);
    Value* left = evaluate(n->first, scope);
    if (op == BinaryOp::And && !is_truthy(left)) return bool_value(false);
    if (op == BinaryOp::Or && is_truthy(left)) return bool_value(true);
    if (op == BinaryOp::And || op == BinaryOp::Or) return bool_value(is_truthy(evaluate(n->second, scope)));
    size_t mark = temps_.size();
    hold(left);
    Value* right = evaluate(n->second, scope);
    drop_to(mark);
    return binary_operation(rs_, op, left, right, n->line, n->column);
}

// A call of a dict member passes the dict as self. The callee is checked
// before the arguments are evaluated.
Value* Walker::call(Node* n, Scope* scope) {
    Node* callee_node = n->first;
    size_t mark = temps_.size();
    Value* callee;
    Value* self = nullptr;
    if (callee_node->kind == NodeKind::Member) {
        Value* object = evaluate(callee_node->first, scope);
        callee = member_value(rs_, object, callee_node->text, callee_node->line, callee_node->column);
        self = object;
        hold(object);
    } else {
        callee = evaluate(callee_node, scope);
    }
    if (callee->kind != Kind::Function && callee->kind != Kind::Builtin)
        raise_script_error(rs_, n->line, n->column, kNotCallable, kind_name(callee));
    size_t first = temps_.size();
    for (int32_t i = 0; i < n->item_count; ++i) hold(evaluate(n->items[i], scope));
    rs_.current_line = n->line;
    rs_.current_column = n->column;
    Value* result = call_value(callee, first, n->item_count, callee->kind == Kind::Function ? self : nullptr);
    drop_to(mark);
    return result;
}

Value* Walker::call_value(Value* callee, size_t first, int32_t count, Value* self) {
    if (callee->kind == Kind::Builtin) return call_builtin(callee, first, count);
    if (callee->kind != Kind::Function) raise_script_error(rs_, 0, 0, kNotAFunction, kind_name(callee));
    FunctionObject* fn = callee->as.fn;
    if (count != fn->param_count)
        raise_script_error(rs_, 0, 0, kArity, fn->name ? fn->name : kAnonymous, fn->param_count, count);
    if (rs_.walker_depth >= kWalkerCallLimit || stack_position() < t_stack_floor)
        raise_script_error(rs_, 0, 0, kTooDeep, kWalkerCallLimit);

    Scope* s = take_scope(fn->captured);
    calls_.push_back(s);
    for (int32_t i = 0; i < count; ++i) scope_define_interned(rs_, s, fn->params[i], temps_[first + i]);
    if (self) scope_define_interned(rs_, s, kSelfName, self);

    rs_.walker_depth += 1;
    bool saved_returning = rs_.walker_returning;
    Value* saved_value = rs_.walker_return_value;
    rs_.walker_returning = false;
    rs_.walker_return_value = nullptr;
    rs_.walker_loop_control = 0;
    bool recorded = rs_.chain_depth < kMaxCallChain;
    if (recorded) rs_.call_chain[rs_.chain_depth++] = CallRecord{fn->name, rs_.current_line};

    if (fn->body) execute_block(fn->body, s);

    if (recorded && rs_.chain_depth > 0) rs_.chain_depth -= 1;
    rs_.walker_depth -= 1;
    Value* result = rs_.walker_returning && rs_.walker_return_value ? rs_.walker_return_value : null_value();
    calls_.pop_back();
    end_call_scope(s);
    rs_.walker_returning = saved_returning;
    rs_.walker_return_value = saved_value;
    rs_.walker_loop_control = 0;
    return result;
}

// The builtin gets its own copy of the arguments: they stay on temps_,
// protected from sweeps, until it returns.
Value* Walker::call_builtin(Value* callee, size_t first, int32_t count) {
    if (callee->count < 0 || callee->count >= rs_.builtin_count) raise_script_error(rs_, 0, 0, "%s", kBadBuiltin);
    auto n = static_cast<size_t>(count);
    Value* small[kSmallArgs];
    std::vector<Value*> large;
    Value** args = small;
    if (n > kSmallArgs) {
        large.resize(n);
        args = large.data();
    }
    if (n) std::memcpy(args, &temps_[first], sizeof(Value*) * n);
    Value* result = rs_.builtins[callee->count].fn(rs_, BuiltinArgs(args, n));
    return result ? result : null_value();
}

Scope* Walker::take_scope(Scope* parent) {
    Scope* s = pool_;
    if (!s) return scope_new(rs_, parent);
    pool_ = s->parent;
    s->parent = parent;
    return s;
}

// A call's scope gives up its values and is reused, unless a function
// made during the call captured it.
void Walker::end_call_scope(Scope* s) {
    if (s->captured) return;
    scope_clear(rs_, s);
    s->parent = pool_;
    pool_ = s;
}

void Walker::abandon_calls(size_t depth) {
    while (calls_.size() > depth) {
        Scope* s = calls_.back();
        calls_.pop_back();
        end_call_scope(s);
    }
}

Value* Walker::index(Node* n, Scope* scope) {
    size_t mark = temps_.size();
    Value* object = evaluate(n->first, scope);
    hold(object);
    Value* key = evaluate(n->second, scope);
    drop_to(mark);
    return index_value(rs_, object, key, n->line, n->column);
}

Value* Walker::member(Node* n, Scope* scope) {
    return member_value(rs_, evaluate(n->first, scope), n->text, n->line, n->column);
}

Value* Walker::list(Node* n, Scope* scope) {
    size_t mark = temps_.size();
    Value* list = new_list(rs_);
    hold(list);
    for (int32_t i = 0; i < n->item_count; ++i) list_append(rs_, list, evaluate(n->items[i], scope));
    drop_to(mark);
    return list;
}

Value* Walker::dict(Node* n, Scope* scope) {
    size_t mark = temps_.size();
    Value* dict = new_dict(rs_);
    hold(dict);
    for (int32_t i = 0; i < n->item_count; ++i) {
        Node* entry = n->items[i];
        dict_set(rs_, dict, entry->text, evaluate(entry->first, scope));
    }
    drop_to(mark);
    return dict;
}

Value* Walker::let(Node* n, Scope* scope) {
    Value* v = evaluate(n->first, scope);
    scope_define_interned(rs_, scope, n->text, v);
    return v;
}

// A function keeps its body node and the scope it was made in.
FunctionObject* Walker::make_function(Node* n, Scope* scope) {
    auto* fn = rs_.arena.make<FunctionObject>();
    fn->name = n->text;
    fn->param_count = n->item_count;
    auto** params = rs_.arena.make_array<const char*>(static_cast<size_t>(n->item_count) + 1);
    for (int32_t i = 0; i < n->item_count; ++i) params[i] = n->items[i]->text;
    fn->params = params;
    fn->body = n->second;
    fn->captured = scope;
    return fn;
}

Value* Walker::function(Node* n, Scope* scope) {
    Value* v = new_function(rs_, make_function(n, scope));
    if (n->text) scope_define_interned(rs_, scope, n->text, v);
    mark_captured(scope);
    return v;
}

Value* Walker::method(Node* n, Scope* scope) {
    Value* object = evaluate(n->first, scope);
    if (object->kind != Kind::Dict)
        raise_script_error(rs_, n->line, n->column, kMethodOnNonDict, kind_name(object), n->text);
    Value* v = new_function(rs_, make_function(n, scope));
    dict_set(rs_, object, n->text, v);
    mark_captured(scope);
    return v;
}

Value* Walker::return_statement(Node* n, Scope* scope) {
    Value* v = n->first ? evaluate(n->first, scope) : null_value();
    rs_.walker_return_value = v;
    rs_.walker_returning = true;
    return v;
}

Value* Walker::if_statement(Node* n, Scope* scope) {
    if (is_truthy(evaluate(n->first, scope))) return execute_block(n->second, scope);
    if (n->third) return evaluate(n->third, scope);
    return null_value();
}

Value* Walker::while_statement(Node* n, Scope* scope) {
    if (!is_truthy(evaluate(n->first, scope))) return null_value();
    for (;;) {
        execute_block(n->second, scope);
        if (rs_.walker_returning) break;
        if (rs_.walker_loop_control == 1) {
            rs_.walker_loop_control = 0;
            break;
        }
        rs_.walker_loop_control = 0;
        // A pass ends like a statement; this also frees what the condition
        // made when the body is empty.
        sweep_pending(rs_, nullptr);
        if (!is_truthy(evaluate(n->first, scope))) break;
    }
    return null_value();
}

// The count is read again before every pass, so elements appended by the
// body are visited too.
Value* Walker::each_statement(Node* n, Scope* scope) {
    Value* collection = evaluate(n->first, scope);
    if (collection->kind != Kind::List && collection->kind != Kind::Dict)
        raise_script_error(rs_, n->line, n->column, kEachKind, kind_name(collection));
    size_t mark = temps_.size();
    hold(collection);
    for (int32_t i = 0; i < collection->count; ++i) {
        Value* item = collection->kind == Kind::List ? collection->as.items[i] : collection->as.entries[i].value;
        scope_define_interned(rs_, scope, n->text, item);
        execute_block(n->second, scope);
        if (rs_.walker_returning) break;
        if (rs_.walker_loop_control == 1) {
            rs_.walker_loop_control = 0;
            break;
        }
        rs_.walker_loop_control = 0;
    }
    drop_to(mark);
    return null_value();
}

Value* Walker::import_statement(Node* n, Scope* scope) {
    import_module(rs_, n->text, scope, n->line, n->column);
    return null_value();
}

// An error raised inside the try block ends here when this handler is the
// innermost one: the calls it left are ended, the walker's depths and flags
// are put back, and the catch block runs with the message. Flags the try
// block set itself (返回, 断, 跳) take effect in the enclosing code.
Value* Walker::try_statement(Node* n, Scope* scope) {
    TryRecord* r = rs_.try_free;
    if (r) rs_.try_free = r->link;
    else r = rs_.arena.make<TryRecord>();
    *r = TryRecord{};
    r->link = rs_.try_head;
    r->walker_depth = rs_.walker_depth;
    r->walker_chain_depth = rs_.chain_depth;
    r->chain_depth = rs_.chain_depth;
    rs_.try_head = r;
    size_t temps_mark = temps_.size();
    size_t calls_mark = calls_.size();
    bool caught = false;
    try {
        execute_block(n->first, scope);
    } catch (const ScriptUnwind& u) {
        if (!u.to_handler || rs_.caught != r) throw;
        caught = true;
    }
    rs_.try_head = r->link;
    Value* message = nullptr;
    if (caught) {
        rs_.caught = nullptr;
        rs_.walker_depth = r->walker_depth;
        rs_.chain_depth = r->walker_chain_depth;
        rs_.walker_returning = false;
        rs_.walker_return_value = nullptr;
        rs_.walker_loop_control = 0;
        drop_to(temps_mark);
        abandon_calls(calls_mark);
        if (n->second) message = new_string(rs_, r->message);
    }
    r->link = rs_.try_free;
    rs_.try_free = r;
    if (message) {
        scope_define_interned(rs_, scope, n->text, message);
        execute_block(n->second, scope);
    }
    return null_value();
}

// A thrown value reaches 捕 as its text.
void Walker::throw_statement(Node* n, Scope* scope) {
    char text[kTextFormSize];
    value_to_text(rs_, evaluate(n->first, scope), text, sizeof text);
    raise_script_error(rs_, n->line, n->column, "%s", text);
}

}  // namespace

void walk_program(RunState& rs, Node* root, Scope* scope) {
    // A module's own 返回, 断 or 跳 ends the module, not the code importing it.
    bool returning = rs.walker_returning;
    Value* return_value = rs.walker_return_value;
    int32_t loop_control = rs.walker_loop_control;
    Walker walker(rs);
    walker.execute_block(root, scope);
    rs.walker_returning = returning;
    rs.walker_return_value = return_value;
    rs.walker_loop_control = loop_control;
}

bool walker_running(const RunState& rs) { return t_innermost && t_innermost->runs(rs); }

}  // namespace vok
