// Finding the WHERE clause in a statement, and its tokens.
#include "sql/where_tokens.h"

#include <array>

#include "sql/statement_text.h"
#include "sql/where_tree.h"

namespace vok::sql {

namespace {

// ASCII digits only.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// '.', '$', '@', '_' and every byte from 0x80 up continue a word, so "t.col", "@v" and UTF-8 names
// scan as one word. scan tries numbers first, so a word never starts with a digit.
bool is_where_word_byte(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '$' || c == '.' || c == '@' ||
           c == '_' || u >= 0x80;
}

struct KeywordName {
    std::string_view name;
    Keyword keyword;
};
constexpr std::array<KeywordName, 12> kKeywords{{
    {"and", Keyword::And},
    {"or", Keyword::Or},
    {"not", Keyword::Not},
    {"like", Keyword::Like},
    {"match", Keyword::Match},
    {"against", Keyword::Against},
    {"is", Keyword::Is},
    {"null", Keyword::Null},
    {"in", Keyword::In},
    {"between", Keyword::Between},
    {"exists", Keyword::Exists},
    {"escape", Keyword::Escape},
}};

// Case-insensitive; Keyword::None for every other word.
Keyword keyword_of(std::string_view word) {
    for (const KeywordName& k : kKeywords)
        if (equals_ignoring_case(word, k.name)) return k.keyword;
    return Keyword::None;
}

// Walks a text byte by byte knowing whether each byte lies inside a quoted
// string. Inside quotes a backslash takes the next byte; a doubled quote
// closes and opens again, which leaves it inside.
class QuoteTracker {
public:
    // Whether the byte at i stands outside quotes (an opening quote does
    // not); call once per byte in order.
    bool outside(std::string_view text, size_t i) {
        char c = text[i];
        if (skip_next_) {
            skip_next_ = false;
            // The byte after a backslash inside quotes counts as inside.
            return false;
        }
        if (quote_ != 0) {
            // A backslash protects the next byte, so \' does not close the string.
            if (c == '\\') skip_next_ = true;
            else if (c == quote_) quote_ = 0;
            return false;
        }
        // The opening quote itself is reported as inside.
        if (c == '\'' || c == '"') {
            quote_ = c;
            return false;
        }
        return true;
    }

private:
    char quote_ = 0;
    bool skip_next_ = false;
};

// When text at `at` holds the words (any case) separated by blanks and
// followed by a byte that cannot continue a word (or the end): the
// position after the last word.
std::optional<size_t> words_at(std::string_view text, size_t at, std::initializer_list<std::string_view> words) {
    // E.g. "order  by x" at 0 with {"order", "by"} gives 9, but "orderly" gives nothing because
    // 'l' could continue the word.
    bool first = true;
    for (std::string_view word : words) {
        if (!first) {
            size_t blanks = at;
            while (blanks < text.size() && is_blank(text[blanks])) ++blanks;
            // At least one blank must separate two words.
            if (blanks == at) return std::nullopt;
            at = blanks;
        }
        first = false;
        if (text.size() - at < word.size() || !equals_ignoring_case(text.substr(at, word.size()), word))
            return std::nullopt;
        at += word.size();
    }
    if (at < text.size() && is_where_word_byte(text[at])) return std::nullopt;
    return at;
}

// Where the clause stops: a blank outside quotes and parentheses followed
// by ORDER BY, LIMIT, GROUP BY or HAVING.
size_t clause_end(std::string_view text) {
    // E.g. "a = 1 ORDER BY b" gives 5, the blank before ORDER.
    QuoteTracker quotes;
    int parens = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!quotes.outside(text, i)) continue;
        char c = text[i];
        if (c == '(') ++parens;
        else if (c == ')') --parens;
        // Only blanks at parenthesis depth zero count, so the LIMIT in "a IN (select b limit 1)"
        // is left in the clause.
        if (parens != 0 || !is_blank(c)) continue;
        size_t at = i + 1;
        while (at < text.size() && is_blank(text[at])) ++at;
        if (words_at(text, at, {"order", "by"}) || words_at(text, at, {"limit"}) ||
            words_at(text, at, {"group", "by"}) || words_at(text, at, {"having"}))
            return i;
    }
    return text.size();
}

// Removes every "in boolean mode" outside quotes that starts the text or
// follows a blank; true when there was one.
bool remove_boolean_mode(std::string& text) {
    bool found = false;
    QuoteTracker quotes;
    std::string kept;
    kept.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (quotes.outside(text, i) && (i == 0 || is_blank(text[i - 1]))) {
            if (std::optional<size_t> end = words_at(text, i, {"in", "boolean", "mode"})) {
                found = true;
                // The loop's ++i then lands on the first byte after the phrase, so the phrase is
                // dropped from the kept text.
                i = *end - 1;
                continue;
            }
        }
        kept += text[i];
    }
    text = std::move(kept);
    return found;
}

}  // namespace

std::optional<WhereClauseText> find_where_clause(std::string_view statement) {
    QuoteTracker quotes;
    size_t found = std::string_view::npos;
    for (size_t i = 0; i < statement.size(); ++i) {
        if (!quotes.outside(statement, i)) continue;
        if (i > 0 && !is_blank(statement[i - 1])) continue;
        // "where" must lie outside quotes and start the statement or follow a blank.
        if (statement.size() - i < 5 || !equals_ignoring_case(statement.substr(i, 5), "where")) continue;
        // It must be followed by a blank, '(' or the end: "where(" matches, "whereabouts" does
        // not.
        if (i + 5 < statement.size() && !is_blank(statement[i + 5]) && statement[i + 5] != '(') continue;
        found = i + 5;
        break;
    }
    if (found == std::string_view::npos) return std::nullopt;

    std::string_view rest = statement.substr(found);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    // The clause runs from the first nonblank byte after WHERE up to clause_end, trimmed.
    rest = trim_blanks(rest.substr(0, clause_end(rest)));

    WhereClauseText clause;
    clause.text = std::string(rest);
    clause.boolean_mode = remove_boolean_mode(clause.text);
    clause.text = std::string(trim_blanks(clause.text));
    // clause_end needs a blank before the keyword and rest was already left-trimmed, so a clause
    // that starts with ORDER BY or LIMIT is caught here and left empty.
    if (words_at(clause.text, 0, {"order", "by"}) || words_at(clause.text, 0, {"limit"})) clause.text.clear();
    return clause;
}

std::string string_token_value(const WhereToken& token) {
    if (token.verbatim) return std::string(token.text);
    std::string value;
    value.reserve(token.text.size());
    std::string_view text = token.text;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == token.quote) {
            ++i;  // the second of a doubled quote
        } else if (c == '\\' && i + 1 < text.size()) {
            char e = text[++i];
            if (e == 'n') c = '\n';
            else if (e == 'r') c = '\r';
            else if (e == '\'' || e == '"' || e == '\\') c = e;
            else value += '\\', c = e;
        }
        value += c;
    }
    return value;
}

// Scans once and caches the token; the position does not move.
const WhereToken& WhereLexer::peek() {
    if (!peeked_) peeked_ = scan(position_);
    return *peeked_;
}

WhereToken WhereLexer::next() {
    WhereToken token = peek();
    peeked_.reset();
    // End and Error do not advance, so every further next returns the same token again, and parser
    // loops that read until ')' or ',' stop on it.
    if (token.kind == TokenKind::End || token.kind == TokenKind::Error) return token;
    position_.at = token.end;
    // The previous kind and keyword drive scan's '-' rule and its ESCAPE '\' case.
    position_.previous = token.kind;
    position_.previous_keyword = token.keyword;
    return token;
}

// The cached token was scanned from the old position and is dropped.
void WhereLexer::restore(Position position) {
    position_ = position;
    peeked_.reset();
}

// Expects the '(' to be consumed already, hence depth 1. It scans raw bytes while tracking quotes
// up to the matching ')', returns the text between the parentheses and moves past the ')'. If
// there is no match it returns nothing and leaves the position as it was.
std::optional<std::string_view> WhereLexer::take_parenthesized() {
    peeked_.reset();
    QuoteTracker quotes;
    int depth = 1;
    for (size_t i = position_.at; i < text_.size(); ++i) {
        if (!quotes.outside(text_, i)) continue;
        if (text_[i] == '(') ++depth;
        else if (text_[i] == ')' && --depth == 0) {
            std::string_view inside = text_.substr(position_.at, i - position_.at);
            position_.at = i + 1;
            position_.previous = TokenKind::RightParen;
            position_.previous_keyword = Keyword::None;
            return inside;
        }
    }
    return std::nullopt;
}

// Reads from the given position without changing the lexer, which is why peek can cache its
// result.
WhereToken WhereLexer::scan(const Position& from) const {
    size_t i = from.at;
    while (i < text_.size() && is_blank(text_[i])) ++i;
    WhereToken token;
    token.begin = i;
    auto finish = [&](TokenKind kind, size_t end) {
        token.kind = kind;
        token.end = end;
        token.text = text_.substr(i, end - i);
        return token;
    };
    auto fail = [&](const char* error) {
        token.kind = TokenKind::Error;
        // An error token ends at the offending byte, so it takes up no width.
        token.end = i;
        token.error = error;
        return token;
    };
    if (i >= text_.size()) return finish(TokenKind::End, i);

    char c = text_[i];
    char after = i + 1 < text_.size() ? text_[i + 1] : '\0';
    switch (c) {
        case '(': return finish(TokenKind::LeftParen, i + 1);
        case ')': return finish(TokenKind::RightParen, i + 1);
        case ',': return finish(TokenKind::Comma, i + 1);
        case '+': return finish(TokenKind::Plus, i + 1);
        case '*': return finish(TokenKind::Star, i + 1);
        case '/': return finish(TokenKind::Slash, i + 1);
        case '=':
            token.op = CompareOp::Eq;
            // '=' and '==' are both equality.
            return finish(TokenKind::Compare, after == '=' ? i + 2 : i + 1);
        case '>':
            token.op = after == '=' ? CompareOp::Ge : CompareOp::Gt;
            return finish(TokenKind::Compare, after == '=' ? i + 2 : i + 1);
        case '<':
            if (after == '>') {
                token.op = CompareOp::Ne;
                return finish(TokenKind::Compare, i + 2);
            }
            token.op = after == '=' ? CompareOp::Le : CompareOp::Lt;
            return finish(TokenKind::Compare, after == '=' ? i + 2 : i + 1);
        case '!':
            // A '!' that is not followed by '=' is an error.
            if (after != '=') return fail("invalid comparison operator");
            token.op = CompareOp::Ne;
            return finish(TokenKind::Compare, i + 2);
        default: break;
    }

    if (c == '\'' || c == '"') {
        token.quote = c;
        // ESCAPE '\' names the backslash, which would otherwise escape
        // the closing quote.
        if (from.previous_keyword == Keyword::Escape && after == '\\' && i + 2 < text_.size() && text_[i + 2] == c &&
            (i + 3 >= text_.size() || text_[i + 3] != c)) {
            // ESCAPE '\' gives a one-byte token holding the backslash, marked verbatim so
            // string_token_value does not decode it.
            token.kind = TokenKind::String;
            token.end = i + 3;
            token.text = text_.substr(i + 1, 1);
            token.verbatim = true;
            return token;
        }
        // A backslash skips the next byte and a doubled quote stays inside; the token text leaves
        // out the outer quotes and keeps escapes raw for string_token_value.
        for (size_t j = i + 1; j < text_.size(); ++j) {
            if (text_[j] == '\\') {
                ++j;
            } else if (text_[j] == c) {
                if (j + 1 < text_.size() && text_[j + 1] == c) {
                    ++j;
                    continue;
                }
                token.kind = TokenKind::String;
                token.end = j + 1;
                token.text = text_.substr(i + 1, j - i - 1);
                return token;
            }
        }
        return fail("unterminated string literal");
    }

    // A "-" right before a digit signs a number unless it follows
    // something a "-" could subtract from.
    bool follows_operand = from.previous == TokenKind::RightParen || from.previous == TokenKind::String ||
                           from.previous == TokenKind::Number ||
                           (from.previous == TokenKind::Word && from.previous_keyword == Keyword::None);
    // "a = -1" gives the Number "-1", while "a -1" and "(b) -1" give Minus and then 1; after a
    // keyword, as in "NOT -1", the number is signed.
    bool signed_number = c == '-' && is_digit(after) && !follows_operand;
    // ".5" is a number; a fraction needs a digit after the dot, and there is no exponent.
    if (is_digit(c) || (c == '.' && is_digit(after)) || signed_number) {
        size_t j = signed_number ? i + 1 : i;
        while (j < text_.size() && is_digit(text_[j])) ++j;
        if (j + 1 < text_.size() && text_[j] == '.' && is_digit(text_[j + 1])) {
            ++j;
            while (j < text_.size() && is_digit(text_[j])) ++j;
        }
        return finish(TokenKind::Number, j);
    }
    if (c == '-') return finish(TokenKind::Minus, i + 1);

    if (is_where_word_byte(c)) {
        size_t j = i;
        while (j < text_.size() && is_where_word_byte(text_[j])) ++j;
        // Keywords are tagged, but the token stays a Word with its text.
        token.keyword = keyword_of(text_.substr(i, j - i));
        return finish(TokenKind::Word, j);
    }
    return fail("invalid character in WHERE clause");
}

}  // namespace vok::sql
