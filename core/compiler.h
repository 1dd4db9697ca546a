// The bytecode compiler: syntax tree to a flat instruction list for the
// stack machine. Names stay names (interned) and are resolved at run time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/scope.h"

namespace vok {

struct RunState;
struct Node;
struct Value;

enum class Op : uint8_t {
    PushNull = 0,      // 压空
    PushTrue = 1,      // 压真
    PushFalse = 2,     // 压假
    PushInt = 3,       // 压整数
    PushFloat = 4,     // 压小数
    PushString = 5,    // 压字符串
    GetVar = 6,        // 取变量
    Assign = 7,        // 赋值
    Define = 8,        // 定义
    AssignPop = 9,     // 赋值弹
    DefinePop = 10,    // 定义弹
    Add = 11,          // 加
    Sub = 12,          // 减
    Mul = 13,          // 乘
    Div = 14,          // 除
    Mod = 15,          // 取余
    Neg = 16,          // 取负
    Not = 17,          // 取非
    Eq = 18,           // 相等
    Ne = 19,           // 不等
    Lt = 20,           // 小于
    Le = 21,           // 小于等于
    Gt = 22,           // 大于
    Ge = 23,           // 大于等于
    VarCmpInt = 24,    // 变量比整数
    VarCmpFloat = 25,  // 变量比小数
    Jump = 26,         // 跳转
    JumpIfFalse = 27,  // 为假跳转
    JumpIfTrue = 28,   // 为真跳转
    Call = 29,         // 调用
    CallMethod = 30,   // 成员调用
    Return = 31,       // 返回
    Discard = 32,      // 丢弃
    MakeList = 33,     // 建列表
    MakeDict = 34,     // 建字典
    GetIndex = 35,     // 取下标
    SetIndex = 36,     // 存下标
    GetMember = 37,    // 取成员
    SetMember = 38,    // 存成员
    MakeClosure = 39,  // 建闭包
    MakeClosurePop = 40,  // 建闭包弹
    Import = 41,       // 导入
    TryEnter = 42,     // 试进入
    TryLeave = 43,     // 试离开
    Throw = 44,        // 抛出
    ImportTail = 45,   // 导入尾 (reserved, never emitted)
};

// Forms the virtual machine runs in place of an instruction together with
// the ones after it, when their operands allow; otherwise the instruction
// runs on its own and the others follow as usual. Jumps may still land on
// the instructions after the head, which keep their own opcodes. The dump
// shows only the opcodes.
enum class Fused : uint8_t {
    CmpJump = 46,   // 相等 … 大于等于, 为假跳转
    VarCmpJump,     // 变量比整数 or 变量比小数, 为假跳转
    AssignDiscard,  // 赋值, 丢弃
    StepVar,        // 取变量 x, 压整数, 加 or 减, 赋值 x, 丢弃
    VarIntArith,    // 取变量, 压整数, 加 … 取余
    GetVar2,        // 取变量, 取变量
    ArithAssign,    // 加 … 取余, 赋值, 丢弃
    ArithDefine,    // 加 … 取余, 定义弹
    ArithCmpJump,   // 加, 减 or 乘, 压整数 or 压小数, 相等 … 大于等于, 为假跳转
    VarReturn,      // 取变量, 返回
    ArithChain,     // 加 … 取余, then steps of (a push,) 加 … 取余 up to a fused store
    ArithSetMember, // 加 … 取余, 存成员, 丢弃
    ArithSetIndex,  // 加 … 取余, 存下标, 丢弃
    End,
};

// The shapes of one step of an ArithChain: the operand, then 加 … 取余.
enum ChainStep : uint8_t {
    kStepNone = 0,  // no step starts here: the chain ends
    kStepSide,      // 取变量, 压整数, 加 … 取余 gives the operand
    kStepVar,       // 取变量
    kStepInt,       // 压整数
    kStepFloat,     // 压小数
    kStepStack,     // the value below on the stack (the step is the arithmetic itself)
};

// Relation codes of the fused variable-versus-number compare.
enum Relation : int32_t { kRelLt = 0, kRelLe = 1, kRelGt = 2, kRelGe = 3, kRelEq = 4, kRelNe = 5 };

// Where the virtual machine last found a variable. `local` is the name's
// position in the scope the instruction ran in: a scope binds a name at
// most once, so wherever the current scope holds that name at that
// position, that is its binding (this also holds across the call scopes
// of a recursion). For a name found further out, a lookup from scope
// `start` found it at `pos` of scope `found` (null: in the builtin table).
// That answer depends on the scopes in between, so it is reused only from
// a scope with the same parent that does not bind the name itself, and
// only while the name's binding count (`stamp`, see Name) has not moved,
// that is, while no scope anywhere has bound the name anew. The scopes
// above a call scope never change parents: they are captured, so never
// reused for another call.
struct VarCache {
    // The binding slot last found in the current scope, while that scope's
    // token is unchanged (the same scope, nothing moved).
    uint64_t token;
    Value** slot;
    int32_t local;
    int32_t pos;
    const Scope* start;
    const Scope* parent;
    Scope* found;
    uint64_t stamp;
};

struct Instruction {
    Op op;
    uint8_t exec;  // op, or a Fused form that op begins
    int32_t a;  // jump target, count, prototype index, relation, catch target
    int32_t b;  // closure is named / handler binds an error variable
    const char* s;  // interned name, member name, string bytes, import path
    int32_t n;  // byte length of a string literal
    int64_t z;
    double f;
    int32_t line;
    int32_t column;
    Value* constant;  // prepared literal of 压整数, 压小数, 压字符串
    // For instructions naming a variable: the name's hash and whether s is
    // the interned copy (see Name).
    uint32_t hash;
    bool canonical;
    // How a step of an arithmetic chain that starts here takes its operand
    // (ChainStep), worked out once by the fusing pass.
    uint8_t chain_step;
    uint64_t* bindings;
    // 取变量 of a name no scope binds: the builtin it found. The builtin
    // table never changes once filled, so the answer stays right.
    mutable Value* builtin;
    mutable VarCache cache;
    // Member and key instructions: the dict entry where the key was last
    // found (see dict_get_hinted); member instructions: key_head of s.
    mutable int32_t entry_hint;
    uint64_t key_head;
    // Key instructions: the text of the last key that was a string living
    // as long as the run state (a literal), and its key_head. Such a text
    // never changes nor moves, so the same pointer means the same head.
    mutable const char* lasting_key;
    mutable uint64_t lasting_head;

    Name name() const { return Name{s, hash, canonical, bindings}; }
};

struct FunctionProto {
    const Instruction* code;
    int32_t code_length;
    int32_t param_count;
    const char* const* params;
    const Name* param_names;
    bool params_distinct;  // no parameter name repeats
    bool self_after_params;  // params_distinct, and none is named 本
    const char* name;
};

struct CompiledCode {
    const Instruction* code;
    int32_t length;
};

// Compiles the statements of the root block, ending with 压空 and 返回.
// Function bodies compiled on the way join the run state's prototypes.
CompiledCode compile_program(RunState& rs, const Node* root);

const char* op_name(Op op);
void dump_instructions(const Instruction* code, int32_t length, std::FILE* stream);

}  // namespace vok
