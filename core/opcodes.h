// The instruction set of the virtual machine, listed once: the opcodes in
// numbering order with the names the dump shows, then the fused forms the
// machine runs in place of several instructions, with their lengths. The
// compiler, the fusing pass, the dispatch table and the dump are all made
// from these two lists.
//
// Reusing a temporary in place. Arithmetic may write its result into an
// operand's own cell when that operand is a temporary: a counted number
// whose count is 0, so that no scope, container or constant holds it. That
// is safe because a temporary is on the value stack once at most: no
// instruction pushes a value that is already on the stack (赋值 and 定义
// keep the top where it is, and binding it counts it, so it is no longer a
// temporary). Once popped, such an operand is seen by nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace vok {

// X(name, display name); the position in the list is the opcode's number.
#define VOK_OPCODES(X)                                                                      \
    X(PushNull, "压空") X(PushTrue, "压真") X(PushFalse, "压假") X(PushInt, "压整数")       \
    X(PushFloat, "压小数") X(PushString, "压字符串") X(GetVar, "取变量") X(Assign, "赋值")  \
    X(Define, "定义") X(AssignPop, "赋值弹") X(DefinePop, "定义弹") X(Add, "加")            \
    X(Sub, "减") X(Mul, "乘") X(Div, "除") X(Mod, "取余") X(Neg, "取负") X(Not, "取非")     \
    X(Eq, "相等") X(Ne, "不等") X(Lt, "小于") X(Le, "小于等于") X(Gt, "大于")               \
    X(Ge, "大于等于") X(VarCmpInt, "变量比整数") X(VarCmpFloat, "变量比小数")               \
    X(Jump, "跳转") X(JumpIfFalse, "为假跳转") X(JumpIfTrue, "为真跳转") X(Call, "调用")    \
    X(CallMethod, "成员调用") X(Return, "返回") X(Discard, "丢弃") X(MakeList, "建列表")    \
    X(MakeDict, "建字典") X(GetIndex, "取下标") X(SetIndex, "存下标")                       \
    X(GetMember, "取成员") X(SetMember, "存成员") X(MakeClosure, "建闭包")                  \
    X(MakeClosurePop, "建闭包弹") X(Import, "导入") X(TryEnter, "试进入")                   \
    X(TryLeave, "试离开") X(Throw, "抛出") X(ImportTail, "导入尾") /* reserved, never emitted */

// Forms the virtual machine runs in place of an instruction together with
// the ones after it, when their operands allow; otherwise the instruction
// runs on its own and the others follow as usual. Jumps may still land on
// the instructions after the head, which keep their own opcodes. The dump
// shows only the opcodes.
//
// X(name, length): the instructions the form stands for, counting its
// head; the machine goes on after them. 0: the length varies.
#define VOK_FUSED_FORMS(X)                                                                            \
    X(CmpJump, 2)        /* 相等 … 大于等于, 为假跳转 */                                                \
    X(VarCmpJump, 2)     /* 变量比整数 or 变量比小数, 为假跳转 */                                       \
    X(AssignDiscard, 2)  /* 赋值, 丢弃 */                                                               \
    X(StepVar, 5)        /* 取变量 x, 压整数, 加 or 减, 赋值 x, 丢弃 */                                 \
    X(VarIntArith, 3)    /* 取变量, 压整数, 加 … 取余 */                                                \
    X(GetVar2, 2)        /* 取变量, 取变量 */                                                           \
    X(ArithAssign, 3)    /* 加 … 取余, 赋值, 丢弃 */                                                    \
    X(ArithDefine, 2)    /* 加 … 取余, 定义弹 */                                                        \
    X(ArithCmpJump, 4)   /* 加, 减 or 乘, 压整数 or 压小数, 相等 … 大于等于, 为假跳转 */                \
    X(VarReturn, 2)      /* 取变量, 返回 */                                                             \
    X(ArithChain, 0)     /* 加 … 取余, then steps of (a push,) 加 … 取余 up to a fused store */       \
    X(ArithSetMember, 3) /* 加 … 取余, 存成员, 丢弃 */                                                  \
    X(ArithSetIndex, 3)  /* 加 … 取余, 存下标, 丢弃 */

enum class Op : uint8_t {
#define VOK_OP_ENUM(name, display) name,
    VOK_OPCODES(VOK_OP_ENUM)
#undef VOK_OP_ENUM
};

inline constexpr int kOpcodeCount = 0
#define VOK_OP_COUNT(name, display) +1
    VOK_OPCODES(VOK_OP_COUNT)
#undef VOK_OP_COUNT
    ;

// Fused forms are numbered on from the opcodes, so that one byte
// (Instruction::exec) names either.
enum class Fused : uint8_t {
    LastOpcode = kOpcodeCount - 1,
#define VOK_FUSED_ENUM(name, length) name,
    VOK_FUSED_FORMS(VOK_FUSED_ENUM)
#undef VOK_FUSED_ENUM
    End,
};

// Handlers of the dispatch table: every opcode, then every fused form.
inline constexpr int kExecCount = static_cast<int>(Fused::End);

inline constexpr const char* kOpNames[] = {
#define VOK_OP_NAME(name, display) display,
    VOK_OPCODES(VOK_OP_NAME)
#undef VOK_OP_NAME
};

inline constexpr int32_t kFusedLengths[] = {
#define VOK_FUSED_LENGTH(name, length) length,
    VOK_FUSED_FORMS(VOK_FUSED_LENGTH)
#undef VOK_FUSED_LENGTH
};

// How many instructions a fused form of fixed length stands for.
constexpr int32_t fused_length(Fused f) { return kFusedLengths[static_cast<int>(f) - kOpcodeCount]; }

constexpr bool is_arithmetic(Op op) { return op >= Op::Add && op <= Op::Mod; }
constexpr bool is_comparison(Op op) { return op >= Op::Eq && op <= Op::Ge; }

static_assert(kExecCount <= 256, "an opcode or fused form must fit Instruction::exec");
static_assert(std::size(kOpNames) == static_cast<size_t>(kOpcodeCount));
static_assert(std::size(kFusedLengths) == static_cast<size_t>(kExecCount - kOpcodeCount));
// The ranges is_arithmetic and is_comparison test, and the operators the
// fused forms pick from them, in the order they rely on.
static_assert(static_cast<int>(Op::Mod) - static_cast<int>(Op::Add) == 4);
static_assert(static_cast<int>(Op::Ge) - static_cast<int>(Op::Eq) == 5);
static_assert(static_cast<int>(Op::VarCmpFloat) == static_cast<int>(Op::VarCmpInt) + 1);
// A fused form's instructions all follow its head, so a fixed length is at
// least two; the one form of varying length says so with 0.
constexpr bool fused_lengths_valid() {
    for (int32_t length : kFusedLengths)
        if (length == 1 || length < 0) return false;
    return fused_length(Fused::ArithChain) == 0;
}
static_assert(fused_lengths_valid());

}  // namespace vok
