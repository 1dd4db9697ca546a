// The parser: tokens to a syntax tree. Recursive descent with one token of
// look-ahead; blocks are closed by 终, optionally naming what they close.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "core/lexer.h"

namespace vok {

struct RunState;
struct Value;

enum class NodeKind : int32_t {
    Number = 0,
    String = 1,
    True = 2,
    False = 3,
    Null = 4,
    Variable = 5,
    Assign = 6,
    Unary = 7,
    Binary = 8,
    Call = 9,
    Index = 10,
    Member = 11,
    List = 12,
    Dict = 13,
    Let = 14,
    Function = 15,
    Method = 16,
    Return = 17,
    If = 18,
    While = 19,
    Each = 20,
    Break = 21,
    Continue = 22,
    Import = 23,
    Try = 24,
    Throw = 25,
    Block = 26,
    Statement = 27,  // expression statement; also a dict entry
};

struct Node {
    NodeKind kind;
    int32_t line;
    int32_t column;
    const char* text;
    int32_t small;  // string and 导入: byte length; number: 1 for a float
    int64_t integer;
    double real;
    Node* first;
    Node* second;
    Node* third;
    Node** items;
    int32_t item_count;
    int32_t item_capacity;
    Value* cached;  // made once by the tree walker: a literal's value, or the builtin a variable names
};

// The root block of the program. Raises a script error at the first
// syntax error.
Node* parse_program(RunState& rs, std::span<const Token> tokens);

const char* node_kind_name(NodeKind kind);

void dump_tree(const Node* node, std::FILE* stream);

}  // namespace vok
