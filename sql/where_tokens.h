// The tokens of a WHERE clause, read one at a time from the clause text.
// The parser tries an arithmetic reading of a predicate first and backs
// up when it does not fit, so the lexer's whole position is a small value
// it can save and restore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sql/where.h"

namespace vok::sql {

enum class TokenKind : uint8_t {
    End,
    Error,
    LeftParen,
    RightParen,
    Comma,
    Compare,  // op holds which
    Plus,
    Minus,
    Star,
    Slash,
    Number,
    String,
    Word,  // keyword holds which, if any
};

enum class Keyword : uint8_t { None, And, Or, Not, Like, Match, Against, Is, Null, In, Between, Exists, Escape };

struct WhereToken {
    TokenKind kind = TokenKind::End;
    size_t begin = 0;  // in the clause text
    size_t end = 0;
    // Number and Word: the token as written; String: the bytes between the
    // quotes, escapes not yet applied.
    std::string_view text;
    CompareOp op = CompareOp::Eq;
    Keyword keyword = Keyword::None;
    char quote = 0;            // String: the quote it was written with
    bool verbatim = false;     // String: text is the value as it is
    const char* error = nullptr;  // Error: what is wrong
};

// A string token's value: '' (or "") is a quote, backslash before n or r
// a line feed or carriage return, before a quote or backslash that byte,
// and before anything else kept with it.
std::string string_token_value(const WhereToken& token);

class WhereLexer {
public:
    explicit WhereLexer(std::string_view text) : text_(text) {}

    // Everything the next token depends on.
    struct Position {
        size_t at = 0;
        TokenKind previous = TokenKind::End;
        Keyword previous_keyword = Keyword::None;
    };

    const WhereToken& peek();
    WhereToken next();
    Position position() const { return position_; }
    void restore(Position position);

    // After a "(" was taken: the raw text up to its matching ")" (quotes
    // respected), which is then taken too; nothing when there is none.
    std::optional<std::string_view> take_parenthesized();

    std::string_view text() const { return text_; }

private:
    WhereToken scan(const Position& from) const;

    std::string_view text_;
    Position position_;
    std::optional<WhereToken> peeked_;
};

}  // namespace vok::sql
