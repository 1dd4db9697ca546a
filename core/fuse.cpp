/*
 * Marks runs of instructions that the virtual machine executes as one, by writing a Fused code
 * into exec of the run's first instruction while op and the following instructions stay. One pass
 * resets exec to op and stores key_head for member instructions, the next gives each instruction
 * at most one fused form judged by the ops after it, and a third records every instruction's
 * chain_step. The last pass then reads exec and chain_step together, so it must come after both.
 */
#include "core/fuse.h"

#include <cassert>

#include "core/value.h"

namespace vok {

void fuse_instructions(Instruction* code, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        Instruction& ins = code[i];
        // Every later test reads exec equal to op as not fused, so this reset must come first.
        ins.exec = static_cast<uint8_t>(ins.op);
        if ((ins.op == Op::GetMember || ins.op == Op::SetMember || ins.op == Op::CallMethod) && ins.s)
            ins.key_head = key_head(ins.s);
    }
    // Past the end at is false, so a pattern cut by the end of the code never matches.
    auto at = [&](int32_t k, Op op) { return k < n && code[k].op == op; };
    auto mark = [&](int32_t k, Fused f) {
        assert(k + fused_length(f) <= n);
        code[k].exec = static_cast<uint8_t>(f);
    };
    for (int32_t i = 0; i < n; ++i) {
        const Instruction& ins = code[i];
        switch (ins.op) {
        case Op::GetVar:
            // The name test compares the s pointers, so a = a + 1 as a statement matches only when
            // both instructions carry the same pointer.
            if (at(i + 1, Op::PushInt) && (at(i + 2, Op::Add) || at(i + 2, Op::Sub)) && at(i + 3, Op::Assign) &&
                code[i + 3].s == ins.s && at(i + 4, Op::Discard))
                mark(i, Fused::StepVar);
            else if (at(i + 1, Op::PushInt) && i + 2 < n && is_arithmetic(code[i + 2].op))
                mark(i, Fused::VarIntArith);
            // Two reads, unless the second begins 取变量, 压整数, arithmetic.
            else if (at(i + 1, Op::GetVar) &&
                     !(at(i + 2, Op::PushInt) && i + 3 < n && is_arithmetic(code[i + 3].op)))
                mark(i, Fused::GetVar2);
            else if (at(i + 1, Op::Return))
                mark(i, Fused::VarReturn);
            break;
        case Op::VarCmpInt:
        case Op::VarCmpFloat:
            if (at(i + 1, Op::JumpIfFalse)) mark(i, Fused::VarCmpJump);
            break;
        case Op::Assign:
            if (at(i + 1, Op::Discard)) mark(i, Fused::AssignDiscard);
            break;
        default:
            // The first form that fits wins; an arithmetic op followed by a store gets a store
            // form, which ends chains below.
            if (is_comparison(ins.op) && at(i + 1, Op::JumpIfFalse)) mark(i, Fused::CmpJump);
            else if (is_arithmetic(ins.op) && at(i + 1, Op::Assign) && at(i + 2, Op::Discard))
                mark(i, Fused::ArithAssign);
            else if (is_arithmetic(ins.op) && at(i + 1, Op::DefinePop))
                mark(i, Fused::ArithDefine);
            else if (is_arithmetic(ins.op) && at(i + 1, Op::SetMember) && at(i + 2, Op::Discard))
                mark(i, Fused::ArithSetMember);
            else if (is_arithmetic(ins.op) && at(i + 1, Op::SetIndex) && at(i + 2, Op::Discard))
                mark(i, Fused::ArithSetIndex);
            else if ((ins.op == Op::Add || ins.op == Op::Sub || ins.op == Op::Mul) &&
                     (at(i + 1, Op::PushInt) || at(i + 1, Op::PushFloat)) && i + 2 < n &&
                     is_comparison(code[i + 2].op) && at(i + 3, Op::JumpIfFalse))
                mark(i, Fused::ArithCmpJump);
            break;
        }
    }
    auto is_store = [&](int32_t k) {
        auto f = static_cast<Fused>(code[k].exec);
        return f == Fused::ArithAssign || f == Fused::ArithDefine || f == Fused::ArithSetMember ||
               f == Fused::ArithSetIndex;
    };
    // How a chain step starting at k takes its operand: an arithmetic
    // instruction takes it from the stack; a read, or 取变量 压整数 and an
    // operation, must be followed by the step's arithmetic.
    for (int32_t k = 0; k < n; ++k) {
        Op op = code[k].op;
        bool then_arithmetic = k + 1 < n && is_arithmetic(code[k + 1].op);
        // GetVar a, PushInt 2, Mul, Add is a side step: the read, push and Mul together give the
        // operand of the Add.
        if (op == Op::GetVar && at(k + 1, Op::PushInt) && k + 3 < n && is_arithmetic(code[k + 2].op) &&
            is_arithmetic(code[k + 3].op))
            code[k].chain_step = kStepSide;
        else if (op == Op::GetVar && then_arithmetic)
            code[k].chain_step = kStepVar;
        else if (op == Op::PushInt && then_arithmetic)
            code[k].chain_step = kStepInt;
        else if (op == Op::PushFloat && then_arithmetic)
            code[k].chain_step = kStepFloat;
        else if (is_arithmetic(op))
            code[k].chain_step = kStepStack;
    }
    for (int32_t i = 0; i < n; ++i) {
        // From GetVar a, GetVar b, Add, PushInt 1, Mul, Assign c, Discard: Mul is ArithAssign, the
        // Add is unfused, PushInt is kStepInt, k reaches Mul, a store, and the Add becomes
        // ArithChain.
        if (!is_arithmetic(code[i].op) || code[i].exec != static_cast<uint8_t>(code[i].op)) continue;
        // Each step is 加 … 取余 on its own, after one push of a variable
        // or a literal, or after 取变量, 压整数, 加 … 取余; plain steps go
        // on, a fused store ends.
        int32_t k = i + 1;
        for (;;) {
            // A side step skips its three instructions and a push skips one, so k lands on the
            // step's arithmetic; a kStepStack step leaves k where it is.
            if (k < n && code[k].chain_step == kStepSide) k += 3;
            else if (k < n && code[k].chain_step != kStepNone && code[k].chain_step != kStepStack) k += 1;
            if (k >= n || !is_arithmetic(code[k].op)) break;
            if (is_store(k)) {
                mark(i, Fused::ArithChain);
                break;
            }
            // A step that carries some other fused form ends the search without marking i.
            if (code[k].exec != static_cast<uint8_t>(code[k].op) &&
                code[k].exec != static_cast<uint8_t>(Fused::ArithChain))
                break;
            k += 1;
        }
    }
}

}  // namespace vok
