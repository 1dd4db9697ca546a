// The bytecode compiler: syntax tree to a flat instruction list for the
// stack machine. Names stay names (interned) and are resolved at run time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/opcodes.h"
#include "core/scope.h"

namespace vok {

struct RunState;
struct Node;
struct Value;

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
