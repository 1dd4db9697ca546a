// The lexer: UTF-8 script text to an array of tokens. Full-width and
// Chinese punctuation count as their ASCII forms; "。" ends a statement or,
// between two names, is the member dot.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

namespace vok {

struct RunState;

enum class TokenKind : int32_t {
    End = 0,
    LineEnd = 1,
    Integer = 2,
    Float = 3,
    String = 4,
    Identifier = 5,
    Let = 6,        // 设
    Function = 7,   // 函数
    Return = 8,     // 返回
    If = 9,         // 若
    Else = 10,      // 否则
    While = 11,     // 当
    Each = 12,      // 每
    BlockEnd = 13,  // 终
    True = 14,      // 真
    False = 15,     // 假
    Null = 16,      // 空
    And = 17,       // 且
    Or = 18,        // 或
    Not = 19,       // 非
    Break = 20,     // 断
    Continue = 21,  // 跳
    Import = 22,    // 导入
    Try = 23,       // 试
    Catch = 24,     // 捕
    Throw = 25,     // 抛
    Method = 26,    // 方法
    Plus = 27,
    Minus = 28,
    Star = 29,
    Slash = 30,
    Percent = 31,
    Equal = 32,
    NotEqual = 33,
    Less = 34,
    LessEqual = 35,
    Greater = 36,
    GreaterEqual = 37,
    Assign = 38,
    LeftParen = 39,
    RightParen = 40,
    LeftBracket = 41,
    RightBracket = 42,
    LeftBrace = 43,
    RightBrace = 44,
    Comma = 45,
    Dot = 46,
    Colon = 47,
    Error = 48,  // never produced
};

// Token texts and string bytes are NUL-terminated arena copies that live as
// long as the run state, so syntax nodes point at them directly.
struct Token {
    TokenKind kind;
    int32_t line;
    int32_t column;
    const char* text;    // identifier name; the suffix of 终若 and kin
    int64_t integer;
    double real;
    const char* string;  // string literal bytes after escapes
    int32_t string_length;
};

// Tokens of the NUL-terminated text, the end token last. Raises a script
// error at the first bad character.
std::span<Token> tokenize(RunState& rs, const char* text);

// The identifier rules, for every place that writes source the lexer will
// read back. A name starts with a Han character, an ASCII letter or "_"
// and goes on with those and the digits 0-9.
bool is_identifier_start(uint32_t code);
bool is_identifier_char(uint32_t code);
// True when the whole NUL-terminated text lexes as one identifier token:
// a name that is no keyword and does not begin with one that ends the
// token early (若x is 若, then x; 终若 and 否则若 are keywords too).
bool is_identifier(const char* text);

const char* token_kind_name(TokenKind kind);

void dump_tokens(std::span<const Token> tokens, std::FILE* stream);

}  // namespace vok
