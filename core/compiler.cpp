/*
 * Compiles a parsed tree into stack-machine instructions. A Compiler walks the nodes recursively,
 * appending Instruction records to the Unit it is filling. The program and each function or method
 * body get their own Unit, switched through unit_ and restored afterwards. Forward jumps are
 * emitted with a placeholder target and patched once the target index is known. Loops keep the
 * indexes of their pending break and continue jumps together with the 试 depth, so jumps leaving a
 * 试 emit TryLeave first. finish copies a unit into the arena and fuses it. Function bodies become
 * FunctionProto entries in rs.protos, referred to by index.
 */
#include "core/compiler.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/fuse.h"
#include "core/parser.h"
#include "core/run_state.h"

namespace vok {

namespace {

// Marks a jump whose target is not yet known; patch overwrites it.
constexpr int32_t kUnpatched = -1;

// A cell that is never counted, for literals prepared once at compile time.
Value* make_constant(RunState& rs, Kind kind) {
    // Arena memory, so the constant lives as long as the run state. refs -1 marks it as never
    // counted.
    Value* v = rs.arena.make<Value>();
    v->kind = kind;
    v->refs = -1;
    return v;
}

class Compiler {
public:
    explicit Compiler(RunState& rs) : rs_(rs) {}

    // The trailing PushNull and Return make a program that falls off its end return null.
    CompiledCode program(const Node* root) {
        Unit unit;
        Unit* outer = unit_;
        unit_ = &unit;
        block(root);
        emit(Op::PushNull);
        emit(Op::Return);
        unit_ = outer;
        return finish(unit);
    }

private:
    // breaks and continues hold the indexes of Jump instructions whose target is filled in when
    // the loop's end or restart point is known.
    struct Loop {
        std::vector<int32_t> breaks;
        std::vector<int32_t> continues;
        int try_depth;  // 试 blocks open when the loop started
    };
    // One instruction list being filled: the program or a function body.
    struct Unit {
        std::vector<Instruction> code;
        std::vector<Loop> loops;
        int try_depth = 0;
    };

    // The vector is copied into the arena and fused there, so the Unit's own storage can go away
    // when the unit ends.
    CompiledCode finish(const Unit& unit) {
        auto n = static_cast<int32_t>(unit.code.size());
        Instruction* code = rs_.arena.make_array<Instruction>(unit.code.size());
        std::memcpy(static_cast<void*>(code), unit.code.data(), sizeof(Instruction) * unit.code.size());
        fuse_instructions(code, n);
        return {code, n};
    }

    int32_t here() const { return static_cast<int32_t>(unit_->code.size()); }

    // The reference points into the vector and is valid only until the next emit grows it, so
    // callers set fields before emitting again.
    Instruction& emit(Op op, const Node* at = nullptr) {
        Instruction ins{};
        ins.op = op;
        if (at) {
            ins.line = at->line;
            ins.column = at->column;
        }
        unit_->code.push_back(ins);
        return unit_->code.back();
    }
    Instruction& emit_named(Op op, const char* name, const Node* at = nullptr) {
        Instruction& ins = emit(op, at);
        set_name(ins, name);
        return ins;
    }
    // Copies everything intern returns into the instruction.
    void set_name(Instruction& ins, const char* name) {
        Name n = intern(rs_, name);
        ins.s = n.text;
        ins.hash = n.hash;
        ins.canonical = n.canonical;
        ins.bindings = n.bindings;
    }
    // Returns an index, not a reference, because the reference would not survive later emits.
    int32_t emit_jump(Op op) {
        emit(op).a = kUnpatched;
        return here() - 1;
    }
    void patch(int32_t at, int32_t target) { unit_->code[static_cast<size_t>(at)].a = target; }

    // Values inside kSharedIntMin..kSharedIntMax take their cell from new_int; any other value
    // gets its own uncounted constant holding z.
    void push_int(int64_t z) {
        Instruction& ins = emit(Op::PushInt);
        ins.z = z;
        if (z >= kSharedIntMin && z <= kSharedIntMax) {
            ins.constant = new_int(rs_, z);
        } else {
            ins.constant = make_constant(rs_, Kind::Int);
            ins.constant->as.i = z;
        }
    }
    void push_float(double f) {
        Instruction& ins = emit(Op::PushFloat);
        ins.f = f;
        ins.constant = make_constant(rs_, Kind::Float);
        ins.constant->as.f = f;
    }
    void push_string(const char* bytes, int32_t length) {
        Instruction& ins = emit(Op::PushString);
        ins.s = bytes;
        ins.n = length;
        // The string's bytes are copied into the arena, and refs -1 keeps the cell uncounted like
        // the other literals.
        ins.constant = new_arena_string(rs_, bytes, static_cast<size_t>(length));
        ins.constant->refs = -1;
    }

    // Without an argument the message goes through "%s", so a percent sign in it is printed and
    // not read as a directive.
    [[noreturn]] void fail(const Node* at, const char* message, const char* arg = nullptr) {
        if (arg) raise_script_error(rs_, at->line, at->column, message, arg);
        raise_script_error(rs_, at->line, at->column, "%s", message);
    }

    // --- expressions ---

    static bool is_number_literal(const Node* n) { return n->kind == NodeKind::Number; }

    // The comparison operators by their text, with their opcode and the
    // relation code of the fused compare.
    struct Comparison {
        const char* text;
        Op op;
        Relation rel;
        // mirrored is the relation with its sides swapped: 3 < x is compiled as x > 3.
        Relation mirrored;
    };
    static constexpr Comparison kComparisons[] = {
        {"<", Op::Lt, kRelLt, kRelGt},  {"<=", Op::Le, kRelLe, kRelGe}, {">", Op::Gt, kRelGt, kRelLt},
        {">=", Op::Ge, kRelGe, kRelLe}, {"==", Op::Eq, kRelEq, kRelEq}, {"!=", Op::Ne, kRelNe, kRelNe},
    };
    struct Arithmetic {
        const char* text;
        Op op;
    };
    static constexpr Arithmetic kArithmetic[] = {
        {"+", Op::Add}, {"-", Op::Sub}, {"*", Op::Mul}, {"/", Op::Div}, {"%", Op::Mod},
    };

    void binary(const Node* n) {
        const char* op = n->text ? n->text : "";
        // Layout: left, conditional jump, right, Jump done, then the literal, then done. When the
        // left side decides, the result is the literal false (且) or true (或) rather than the left
        // value; otherwise it is the right side's value.
        if (std::strcmp(op, "且") == 0 || std::strcmp(op, "或") == 0) {
            bool is_and = std::strcmp(op, "且") == 0;
            expression(n->first);
            int32_t short_cut = emit_jump(is_and ? Op::JumpIfFalse : Op::JumpIfTrue);
            expression(n->second);
            int32_t done = emit_jump(Op::Jump);
            patch(short_cut, here());
            emit(is_and ? Op::PushFalse : Op::PushTrue);
            patch(done, here());
            return;
        }
        for (const Comparison& c : kComparisons) {
            if (std::strcmp(op, c.text) != 0) continue;
            const Node* var = nullptr;
            const Node* lit = nullptr;
            Relation rel = c.rel;
            // A variable compared with a number literal, on either side, becomes one VarCmpInt or
            // VarCmpFloat. It carries the name, the relation in a, and the literal in z, or in f
            // when small marks it as a float.
            if (n->first->kind == NodeKind::Variable && is_number_literal(n->second)) {
                var = n->first, lit = n->second;
            } else if (is_number_literal(n->first) && n->second->kind == NodeKind::Variable) {
                var = n->second, lit = n->first, rel = c.mirrored;
            }
            if (var) {
                Instruction& ins = emit_named(lit->small ? Op::VarCmpFloat : Op::VarCmpInt, var->text, n);
                ins.a = rel;
                if (lit->small) ins.f = lit->real;
                else ins.z = lit->integer;
                return;
            }
            // Any other operand pair is compiled generically: left, right, then the comparison op.
            expression(n->first);
            expression(n->second);
            emit(c.op, n);
            return;
        }
        for (const Arithmetic& a : kArithmetic) {
            if (std::strcmp(op, a.text) != 0) continue;
            expression(n->first);
            expression(n->second);
            emit(a.op, n);
            return;
        }
        // Operator text that matches neither table is a compile error at the node's position.
        fail(n, "不认识的运算符 %s", op);
    }

    void assignment(const Node* n) {
        const Node* target = n->first;
        switch (target->kind) {
        // Assign leaves the value for an enclosing expression; a statement's Discard drops it.
        case NodeKind::Variable:
            stored_value(target, n->second);
            emit_named(Op::Assign, target->text);
            return;
        // Container and key are pushed before the value, so SetIndex finds value on top, then key,
        // then container.
        case NodeKind::Index:
            expression(target->first);
            expression(target->second);
            stored_value(target, n->second);
            emit(Op::SetIndex, target);
            return;
        case NodeKind::Member:
            expression(target->first);
            stored_value(target, n->second);
            emit_named(Op::SetMember, target->text, target);
            return;
        default:
            fail(target, "赋值左侧不可用");
        }
    }

    static bool is_sum(const Node* n) {
        return n->kind == NodeKind::Binary && n->text && std::strcmp(n->text, "+") == 0;
    }
    // Whether two places are the same variable, the same member of the
    // same variable, or the same literal or variable key of one variable.
    static bool same_place(const Node* a, const Node* b) {
        if (a->kind != b->kind) return false;
        switch (a->kind) {
        case NodeKind::Variable: return std::strcmp(a->text, b->text) == 0;
        case NodeKind::Member: return std::strcmp(a->text, b->text) == 0 && same_place(a->first, b->first) &&
                                      a->first->kind == NodeKind::Variable;
        case NodeKind::Index:
            if (a->first->kind != NodeKind::Variable || !same_place(a->first, b->first)) return false;
            if (a->second->kind == NodeKind::Variable) return same_place(a->second, b->second);
            if (a->second->kind == NodeKind::String)
                return b->second->kind == NodeKind::String && a->second->small == b->second->small &&
                       std::memcmp(a->second->text, b->second->text, static_cast<size_t>(a->second->small)) == 0;
            if (a->second->kind == NodeKind::Number && !a->second->small)
                return b->second->kind == NodeKind::Number && !b->second->small &&
                       a->second->integer == b->second->integer;
            return false;
        default: return false;
        }
    }

    // The value of an assignment. For x = x + a + b + … the additions
    // along the left edge of the sum carry their position (b, from 1) and
    // their number (a), so that the machine can gather the pieces of a
    // text and append them to x's own buffer at the store, instead of
    // copying x at the first addition.
    void stored_value(const Node* target, const Node* value) {
        std::vector<const Node*> sums;
        // x + a + b parses as (x + a) + b, so this walks first children. sums holds the outermost
        // addition first, and sums.back()->first is the leftmost operand.
        for (const Node* at = value; is_sum(at); at = at->first) sums.push_back(at);
        // At least two additions are needed, so x = x + a stays an ordinary addition, and so do
        // sums longer than kMaxGatheredPieces.
        if (sums.size() < 2 || sums.size() > kMaxGatheredPieces || !same_place(target, sums.back()->first)) {
            expression(value);
            return;
        }
        auto count = static_cast<int32_t>(sums.size());
        // For example, x = x + a + b gives sums [(x+a)+b, x+a] and count 2. The code emitted is x,
        // a, Add(a=2,b=1), b, Add(a=2,b=2).
        expression(sums.back()->first);
        for (int32_t k = 1; k <= count; ++k) {
            const Node* sum = sums[static_cast<size_t>(count - k)];
            expression(sum->second);
            Instruction& add = emit(Op::Add, sum);
            add.a = count;
            add.b = k;
        }
    }

    void call(const Node* n) {
        const Node* callee = n->first;
        // A method call pushes the object, then the arguments, and names the method on CallMethod.
        // A plain call pushes the callee value first, then the arguments. Either way a holds the
        // argument count.
        if (callee->kind == NodeKind::Member) {
            expression(callee->first);
            arguments(n);
            Instruction& ins = emit_named(Op::CallMethod, callee->text, n);
            ins.a = n->item_count;
            return;
        }
        expression(callee);
        arguments(n);
        emit(Op::Call, n).a = n->item_count;
    }

    void arguments(const Node* n) {
        for (int32_t i = 0; i < n->item_count; ++i) expression(n->items[i]);
    }

    void expression(const Node* n) {
        switch (n->kind) {
        case NodeKind::Number:
            // small marks a float literal; otherwise the integer field is used.
            if (n->small) push_float(n->real);
            else push_int(n->integer);
            return;
        // For strings small holds the byte length, so the literal keeps any zero bytes.
        case NodeKind::String: push_string(n->text, n->small); return;
        case NodeKind::True: emit(Op::PushTrue); return;
        case NodeKind::False: emit(Op::PushFalse); return;
        case NodeKind::Null: emit(Op::PushNull); return;
        case NodeKind::Variable: emit_named(Op::GetVar, n->text, n); return;
        case NodeKind::Assign: assignment(n); return;
        case NodeKind::Unary:
            expression(n->first);
            // Only the text 非 gives Not; any other unary operator is compiled as Neg.
            emit(std::strcmp(n->text, "非") == 0 ? Op::Not : Op::Neg, n);
            return;
        case NodeKind::Binary: binary(n); return;
        case NodeKind::Call: call(n); return;
        case NodeKind::Index:
            expression(n->first);
            expression(n->second);
            emit(Op::GetIndex, n);
            return;
        case NodeKind::Member:
            expression(n->first);
            emit_named(Op::GetMember, n->text, n);
            return;
        case NodeKind::List:
            arguments(n);
            emit(Op::MakeList).a = n->item_count;
            return;
        case NodeKind::Dict:
            // Each entry pushes its key string, then its value, in source order, and MakeDict gets
            // the entry count. Keys are measured with strlen.
            for (int32_t i = 0; i < n->item_count; ++i) {
                const Node* entry = n->items[i];
                push_string(entry->text, static_cast<int32_t>(std::strlen(entry->text)));
                expression(entry->first);
            }
            emit(Op::MakeDict).a = n->item_count;
            return;
        // A statement node met inside an expression yields its inner expression's value, with no
        // Discard.
        case NodeKind::Statement: expression(n->first); return;
        default: fail(n, "这里不能是语句");
        }
    }

    // --- statements ---

    void block(const Node* n) {
        for (int32_t i = 0; i < n->item_count; ++i) statement(n->items[i]);
    }

    // Ends the 试 blocks that a jump out of them leaves, innermost first.
    void leave_tries(int down_to) {
        // One TryLeave for each open 试 deeper than down_to; return passes 0 to close every one
        // open in this unit.
        for (int d = unit_->try_depth; d > down_to; --d) emit(Op::TryLeave);
    }

    // Compiles a loop body; the caller patches the loop's pending jumps.
    Loop loop_body(const Node* body) {
        // The depth at loop entry lets break and continue close only the 试 blocks opened inside
        // the loop. Nested loops push and pop their own records, so the back is always the
        // innermost loop.
        unit_->loops.push_back(Loop{{}, {}, unit_->try_depth});
        block(body);
        Loop loop = std::move(unit_->loops.back());
        unit_->loops.pop_back();
        return loop;
    }

    void patch_all(const std::vector<int32_t>& jumps, int32_t target) {
        for (int32_t at : jumps) patch(at, target);
    }

    // Layout: top: condition, JumpIfFalse exit, body, Jump top, exit. continue re-tests the
    // condition; break lands after the loop.
    void while_statement(const Node* n) {
        int32_t top = here();
        expression(n->first);
        int32_t exit = emit_jump(Op::JumpIfFalse);
        Loop loop = loop_body(n->second);
        emit(Op::Jump).a = top;
        patch(exit, here());
        patch_all(loop.continues, top);
        patch_all(loop.breaks, here());
    }

    // 每 keeps its list and position in hidden variables and re-reads the
    // length through 长度 before every pass.
    void each_statement(const Node* n) {
        // The counter lives on the run state, so hidden names differ across loops and across
        // separate compilations into one run state, such as successive prompt inputs.
        int k = rs_.each_loops_compiled++;
        const char* list_name = hidden_name(k, 'L');
        const char* index_name = hidden_name(k, 'I');
        expression(n->first);
        emit_named(Op::DefinePop, list_name);
        push_int(0);
        emit_named(Op::DefinePop, index_name);
        int32_t top = here();
        emit_named(Op::GetVar, index_name);
        emit_named(Op::GetVar, "长度");
        emit_named(Op::GetVar, list_name);
        emit(Op::Call).a = 1;
        emit(Op::Lt);
        int32_t exit = emit_jump(Op::JumpIfFalse);
        emit_named(Op::GetVar, list_name);
        emit_named(Op::GetVar, index_name);
        emit(Op::GetIndex);
        // Each pass binds the current element to the loop variable with DefinePop.
        emit_named(Op::DefinePop, n->text);
        Loop loop = loop_body(n->second);
        // continue lands on the increment rather than on top, so a continued pass still advances
        // the index.
        patch_all(loop.continues, here());
        emit_named(Op::GetVar, index_name);
        push_int(1);
        emit(Op::Add);
        emit_named(Op::AssignPop, index_name);
        emit(Op::Jump).a = top;
        patch(exit, here());
        patch_all(loop.breaks, here());
    }

    const char* hidden_name(int k, char suffix) {
        std::string name = "mY" + std::to_string(k) + suffix;
        return rs_.arena.copy(name.data(), name.size());
    }

    void loop_jump(const Node* n, bool is_break) {
        // A function body is a fresh Unit with no loops, so break inside a function nested in a
        // loop is still an error.
        if (unit_->loops.empty()) fail(n, is_break ? "断 只能写在循环里" : "跳 只能写在循环里");
        Loop& loop = unit_->loops.back();
        leave_tries(loop.try_depth);
        int32_t at = emit_jump(Op::Jump);
        (is_break ? loop.breaks : loop.continues).push_back(at);
    }

    void if_statement(const Node* n) {
        expression(n->first);
        int32_t to_else = emit_jump(Op::JumpIfFalse);
        // The else part is compiled as a statement, so an else-if chain arrives as a nested If
        // node. Without an else, the false jump lands just past the body.
        block(n->second);
        if (!n->third) {
            patch(to_else, here());
            return;
        }
        int32_t to_end = emit_jump(Op::Jump);
        patch(to_else, here());
        statement(n->third);
        patch(to_end, here());
    }

    void try_statement(const Node* n) {
        // Layout: TryEnter handler, body, TryLeave, Jump end, handler: optional catch, end.
        // Without a catch the handler and end are the same index. b tells the machine whether a
        // catch follows, and the name is the catch variable.
        Instruction& enter = emit(Op::TryEnter);
        int32_t enter_at = here() - 1;
        enter.a = kUnpatched;
        bool has_catch = n->second != nullptr;
        enter.b = has_catch ? 1 : 0;
        if (n->text) set_name(enter, n->text);
        // The depth is raised only around the body, so a break inside the catch block emits no
        // TryLeave for this 试.
        unit_->try_depth += 1;
        block(n->first);
        unit_->try_depth -= 1;
        emit(Op::TryLeave);
        int32_t to_end = emit_jump(Op::Jump);
        patch(enter_at, here());
        if (has_catch) {
            // DefinePop binds the value on the stack when the handler starts to the catch name.
            emit_named(Op::DefinePop, n->text);
            block(n->second);
        }
        patch(to_end, here());
    }

    void statement(const Node* n) {
        switch (n->kind) {
        case NodeKind::Statement:
            expression(n->first);
            // An expression statement's value is dropped so the stack stays balanced between
            // statements.
            emit(Op::Discard);
            return;
        case NodeKind::Let:
            expression(n->first);
            emit_named(Op::DefinePop, n->text);
            return;
        case NodeKind::Function: {
            int32_t proto = function(n);
            // a indexes rs.protos. b and the name are set only for a named function, which is then
            // bound under that name.
            Instruction& ins = emit(Op::MakeClosurePop);
            ins.a = proto;
            ins.b = n->text ? 1 : 0;
            if (n->text) set_name(ins, n->text);
            return;
        }
        case NodeKind::Method: {
            // The object is pushed first, then the closure, and SetMember attaches it under the
            // method name. Discard drops the value SetMember leaves.
            expression(n->first);
            int32_t proto = function(n);
            Instruction& ins = emit_named(Op::MakeClosure, n->text);
            ins.a = proto;
            emit_named(Op::SetMember, n->text);
            emit(Op::Discard);
            return;
        }
        case NodeKind::Return:
            if (n->first) expression(n->first);
            else emit(Op::PushNull);
            // try_depth counts only this unit, so return closes every 试 open in the current
            // function or program.
            leave_tries(0);
            emit(Op::Return);
            return;
        case NodeKind::If: if_statement(n); return;
        case NodeKind::While: while_statement(n); return;
        case NodeKind::Each: each_statement(n); return;
        case NodeKind::Break: loop_jump(n, true); return;
        case NodeKind::Continue: loop_jump(n, false); return;
        case NodeKind::Import: emit_named(Op::Import, n->text, n); return;
        case NodeKind::Try: try_statement(n); return;
        case NodeKind::Throw:
            expression(n->first);
            emit(Op::Throw, n);
            return;
        case NodeKind::Block: block(n); return;
        default:
            expression(n);
            emit(Op::Discard);
            return;
        }
    }

    // Compiles a function or method body into its own list and prototype.
    int32_t function(const Node* n) {
        Unit unit;
        Unit* outer = unit_;
        unit_ = &unit;
        block(n->second);
        emit(Op::PushNull);
        emit(Op::Return);
        unit_ = outer;
        CompiledCode body = finish(unit);

        // One extra slot each; make_array zeroes memory, so the last entry stays null.
        auto** params = rs_.arena.make_array<const char*>(static_cast<size_t>(n->item_count) + 1);
        auto* names = rs_.arena.make_array<Name>(static_cast<size_t>(n->item_count) + 1);
        for (int32_t i = 0; i < n->item_count; ++i) {
            names[i] = intern(rs_, n->items[i]->text);
            params[i] = names[i].text;
        }
        FunctionProto* proto = rs_.arena.make<FunctionProto>();
        proto->code = body.code;
        proto->code_length = body.length;
        proto->param_count = n->item_count;
        proto->params = params;
        proto->param_names = names;
        // Any repeated parameter name, as in f(a, a), clears params_distinct. self_after_params is
        // also cleared when a parameter is called 本.
        proto->params_distinct = true;
        for (int32_t i = 0; i < n->item_count; ++i)
            for (int32_t j = 0; j < i; ++j)
                if (std::strcmp(names[i].text, names[j].text) == 0) proto->params_distinct = false;
        proto->self_after_params = proto->params_distinct;
        for (int32_t i = 0; i < n->item_count; ++i)
            if (std::strcmp(names[i].text, "本") == 0) proto->self_after_params = false;
        // An unnamed function gets a null name.
        proto->name = n->text ? intern_name(rs_, n->text) : nullptr;
        rs_.protos.push_back(proto);
        // This position in rs.protos is the number MakeClosure and MakeClosurePop carry in a.
        return static_cast<int32_t>(rs_.protos.size() - 1);
    }

    RunState& rs_;
    Unit* unit_ = nullptr;
};

}  // namespace

CompiledCode compile_program(RunState& rs, const Node* root) { return Compiler(rs).program(root); }

const char* op_name(Op op) {
    auto k = static_cast<size_t>(op);
    // Opcodes beyond kOpNames print as "?".
    return k < std::size(kOpNames) ? kOpNames[k] : "?";
}

void dump_instructions(const Instruction* code, int32_t length, std::FILE* stream) {
    for (int32_t i = 0; i < length; ++i) {
        const Instruction& ins = code[i];
        // One line per instruction: index, opcode name, a and b, then the name when set, z for
        // PushInt, and the source position.
        std::fprintf(stream, "%4d  %-8s a=%d b=%d", i, op_name(ins.op), ins.a, ins.b);
        if (ins.s) std::fprintf(stream, " s=%s", ins.s);
        if (ins.op == Op::PushInt) std::fprintf(stream, " z=%lld", static_cast<long long>(ins.z));
        std::fprintf(stream, "   @%d:%d\n", ins.line, ins.column);
    }
}

}  // namespace vok
