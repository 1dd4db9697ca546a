#include "core/lexer.h"

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "core/run_state.h"

namespace vok {

namespace {

// Internal code for "；", which ends a line but is no ASCII character.
constexpr uint32_t kFullWidthSemicolon = 0xFF1B;
constexpr uint32_t kIdeographicFullStop = 0x3002;
// Decimal literals longer than this are consumed whole but converted from
// their first kMaxLiteralChars characters only.
constexpr size_t kMaxLiteralChars = 63;

// Messages of the lexer. String errors are reported at the opening quote.
constexpr const char* kNotMessage = "逻辑非请写作「非」";
constexpr const char* kAndMessage = "逻辑与请写作「且」";
constexpr const char* kOrMessage = "逻辑或请写作「或」";
constexpr const char* kUnknownCharMessage = "无法识别的字符（码点 U+%04X）";
constexpr const char* kLineFeedInStringMessage = "字符串内不能直接换行";
constexpr const char* kUnclosedStringMessage = "字符串未闭合";
constexpr const char* kCutEscapeMessage = "字符串末尾的转义不完整";

struct Keyword {
    const char* text;
    TokenKind kind;
    size_t length;
};

// Searched in this order: the first keyword that begins a run of Han
// characters decides how the run is read.
constexpr Keyword kKeywords[] = {
    {"否则", TokenKind::Else, 6},     {"函数", TokenKind::Function, 6}, {"返回", TokenKind::Return, 6},
    {"方法", TokenKind::Method, 6},   {"若", TokenKind::If, 3},         {"当", TokenKind::While, 3},
    {"每", TokenKind::Each, 3},       {"终", TokenKind::BlockEnd, 3},   {"设", TokenKind::Let, 3},
    {"真", TokenKind::True, 3},       {"假", TokenKind::False, 3},      {"空", TokenKind::Null, 3},
    {"且", TokenKind::And, 3},        {"或", TokenKind::Or, 3},         {"非", TokenKind::Not, 3},
    {"断", TokenKind::Break, 3},      {"跳", TokenKind::Continue, 3},   {"导入", TokenKind::Import, 6},
    {"试", TokenKind::Try, 3},        {"捕", TokenKind::Catch, 3},      {"抛", TokenKind::Throw, 3},
};

// Characters that may follow 终 to name the block it closes.
constexpr const char* kEndSuffixes[] = {"若", "当", "每", "函", "试"};

struct Char {
    uint32_t code;  // code point as written
    int length;     // bytes
};

// Decodes one character. A lead byte whose continuation bytes are missing
// (cut by the end of the text or followed by another byte) is a character
// of its own value, so nothing is ever read past the terminating NUL. An
// overlong form is taken the same way: every code point below 0x80 then
// comes from a single byte, which the byte-wise scans of numbers, keywords
// and comments rely on.
Char decode(const unsigned char* p) {
    unsigned c = p[0];
    int n;
    uint32_t code;
    uint32_t least;  // the smallest code point that needs n bytes
    if (c >= 0xF0 && c < 0xF8) n = 4, code = c & 0x07, least = 0x10000;
    else if (c >= 0xE0 && c < 0xF0) n = 3, code = c & 0x0F, least = 0x800;
    else if (c >= 0xC0 && c < 0xE0) n = 2, code = c & 0x1F, least = 0x80;
    else return {c, 1};
    for (int k = 1; k < n; ++k) {
        if ((p[k] & 0xC0) != 0x80) return {c, 1};
        code = (code << 6) | (p[k] & 0x3F);
    }
    if (code < least) return {c, 1};
    return {code, n};
}

// Full-width and Chinese punctuation to the ASCII form it stands for.
uint32_t map_char(uint32_t c) {
    switch (c) {
    case 0x2018: case 0x2019: case 0x201C: case 0x201D: return '"';
    case 0x3000: return ' ';
    case 0x3001: case 0xFF0C: return ',';
    case 0xFF01: return '!';
    case 0xFF03: return '#';
    case 0xFF05: return '%';
    case 0xFF06: return '&';
    case 0xFF08: return '(';
    case 0xFF09: return ')';
    case 0xFF0A: return '*';
    case 0xFF0B: return '+';
    case 0xFF0D: return '-';
    case 0xFF0F: return '/';
    case 0xFF1A: return ':';
    case 0xFF1C: return '<';
    case 0xFF1D: return '=';
    case 0xFF1E: return '>';
    case 0xFF3B: return '[';
    case 0xFF3D: return ']';
    case 0xFF5B: return '{';
    case 0xFF5C: return '|';
    case 0xFF5D: return '}';
    default: return c;
    }
}

bool is_han(uint32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x20000 && c <= 0x2FA1F);
}
bool is_ascii_letter(uint32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_digit(uint32_t c) { return c >= '0' && c <= '9'; }

bool is_char(const unsigned char* at, Char ch, const char* text) {
    return std::strlen(text) == static_cast<size_t>(ch.length) && std::memcmp(at, text, std::strlen(text)) == 0;
}

// How a name lexes: one identifier, or a keyword that ends where the name
// goes on (若x is 若, then x).
struct NameScan {
    TokenKind kind;            // Identifier or the keyword's kind
    const unsigned char* end;  // where the token ends
    int chars;                 // characters it covers
    const char* suffix;        // the block 终 closes (终若 and kin), else null
};

// Reads the name that starts at `start` (an identifier start character).
NameScan scan_name(const unsigned char* start) {
    // The run of Han characters that begins the name.
    const unsigned char* han_end = start;
    int han_chars = 0;
    for (Char ch = decode(han_end); is_han(ch.code); ch = decode(han_end)) {
        han_end += ch.length;
        han_chars += 1;
    }
    const size_t han_length = static_cast<size_t>(han_end - start);
    for (const Keyword& k : kKeywords) {
        if (han_length < k.length || std::memcmp(start, k.text, k.length) != 0) continue;
        const unsigned char* rest = start + k.length;
        if (han_length == k.length) return {k.kind, rest, han_chars, nullptr};
        Char next = decode(rest);
        bool one_more = rest + next.length == han_end;
        if (k.kind == TokenKind::BlockEnd && one_more) {
            for (const char* suffix : kEndSuffixes)
                if (is_char(rest, next, suffix)) return {k.kind, han_end, 2, suffix};
        }
        if (k.kind == TokenKind::Else && one_more && is_char(rest, next, "若")) return {k.kind, rest, 2, nullptr};
        break;
    }
    const unsigned char* end = han_end;
    int chars = han_chars;
    for (Char ch = decode(end); is_identifier_char(ch.code); ch = decode(end)) {
        end += ch.length;
        chars += 1;
    }
    return {TokenKind::Identifier, end, chars, nullptr};
}
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class Lexer {
public:
    Lexer(RunState& rs, const char* text) : rs_(rs), p_(reinterpret_cast<const unsigned char*>(text)) {
        // Scripts average well over four bytes a token; growth covers the rest.
        tokens_.reserve(std::strlen(text) / 4 + 16);
    }

    // The tokens are collected in a growing list and copied into the arena
    // at their final count: sizing the array for the worst case (a token
    // per byte) would cost dozens of bytes of arena per source byte.
    std::span<Token> run() {
        while (*p_) step();
        push(TokenKind::End, line_, column_);
        return {rs_.arena.copy_array(tokens_.data(), tokens_.size()), tokens_.size()};
    }

private:
    Token& push(TokenKind kind, int32_t line, int32_t column) {
        Token& t = tokens_.emplace_back();
        t.kind = kind;
        t.line = line;
        t.column = column;
        return t;
    }

    // Steps over one character of the current line.
    void advance(int bytes) {
        p_ += bytes;
        column_ += 1;
    }

    // Steps over a line feed.
    void new_line() {
        p_ += 1;
        line_ += 1;
        column_ = 1;
    }

    [[noreturn]] void fail(int32_t line, int32_t column, const char* message) {
        raise_script_error(rs_, line, column, "%s", message);
    }

    void step() {
        Char ch = decode(p_);
        uint32_t c = map_char(ch.code);
        if (c == ' ' || c == '\t' || c == '\r') {
            advance(ch.length);
            return;
        }
        if (c == kIdeographicFullStop) {
            // Pressed between two names with nothing in between it is the
            // member dot (用户。名字); anywhere else, a blank before it
            // included, it ends the statement.
            bool dot = !tokens_.empty() && tokens_.back().kind == TokenKind::Identifier && p_ == identifier_end_ &&
                       is_identifier_start(decode(p_ + ch.length).code);
            push(dot ? TokenKind::Dot : TokenKind::LineEnd, line_, column_);
            advance(ch.length);
            return;
        }
        if (c == '\n') {
            push(TokenKind::LineEnd, line_, column_);
            new_line();
            return;
        }
        if (c == kFullWidthSemicolon) {
            push(TokenKind::LineEnd, line_, column_);
            advance(ch.length);
            return;
        }
        if (c == '"') return lex_string(ch.length);
        if (c == '#') return skip_comment();
        if (c == '/') {
            Char next = decode(p_ + ch.length);
            if (map_char(next.code) == '/') return skip_comment();
        }
        if (is_identifier_start(c)) return lex_identifier();
        if (is_digit(c)) return lex_number();
        if (c < 128 && lex_punctuation(c, ch.length)) return;
        raise_script_error(rs_, line_, column_, kUnknownCharMessage, static_cast<unsigned>(ch.code));
    }

    void skip_comment() {
        while (*p_ && *p_ != '\n') advance(decode(p_).length);
    }

    // The character after the current one, mapped, for two-character operators.
    uint32_t peek_mapped(int current_length) { return map_char(decode(p_ + current_length).code); }

    bool lex_punctuation(uint32_t c, int length) {
        int32_t line = line_, column = column_;
        TokenKind kind;
        switch (c) {
        case '+': kind = TokenKind::Plus; break;
        case '-': kind = TokenKind::Minus; break;
        case '*': kind = TokenKind::Star; break;
        case '/': kind = TokenKind::Slash; break;
        case '%': kind = TokenKind::Percent; break;
        case '(': kind = TokenKind::LeftParen; break;
        case ')': kind = TokenKind::RightParen; break;
        case '[': kind = TokenKind::LeftBracket; break;
        case ']': kind = TokenKind::RightBracket; break;
        case '{': kind = TokenKind::LeftBrace; break;
        case '}': kind = TokenKind::RightBrace; break;
        case ',': kind = TokenKind::Comma; break;
        case '.': kind = TokenKind::Dot; break;
        case ':': kind = TokenKind::Colon; break;
        case '=': case '<': case '>': case '!': {
            bool pair = peek_mapped(length) == '=';
            if (c == '!' && !pair) fail(line, column, kNotMessage);
            if (c == '=') kind = pair ? TokenKind::Equal : TokenKind::Assign;
            else if (c == '<') kind = pair ? TokenKind::LessEqual : TokenKind::Less;
            else if (c == '>') kind = pair ? TokenKind::GreaterEqual : TokenKind::Greater;
            else kind = TokenKind::NotEqual;
            advance(length);
            if (pair) advance(decode(p_).length);
            push(kind, line, column);
            return true;
        }
        case '&': fail(line, column, kAndMessage);
        case '|': fail(line, column, kOrMessage);
        default: return false;
        }
        advance(length);
        push(kind, line, column);
        return true;
    }

    void lex_string(int opener_length) {
        int32_t line = line_, column = column_;
        advance(opener_length);
        std::string bytes;
        for (;;) {
            if (!*p_) fail(line, column, kUnclosedStringMessage);
            Char ch = decode(p_);
            if (ch.code == '"' || ch.code == 0x201C || ch.code == 0x201D) {
                advance(ch.length);
                break;
            }
            if (ch.code == '\n') fail(line, column, kLineFeedInStringMessage);
            if (ch.code != '\\') {
                bytes.append(reinterpret_cast<const char*>(p_), static_cast<size_t>(ch.length));
                advance(ch.length);
                continue;
            }
            advance(1);
            if (!*p_) fail(line, column, kCutEscapeMessage);
            Char e = decode(p_);
            switch (e.code) {
            case 'n': bytes += '\n'; break;
            case 'r': bytes += '\r'; break;
            case 't': bytes += '\t'; break;
            case '\n':
                bytes += '\n';
                new_line();
                continue;
            default: bytes.append(reinterpret_cast<const char*>(p_), static_cast<size_t>(e.length)); break;
            }
            advance(e.length);
        }
        Token& t = push(TokenKind::String, line, column);
        t.string = rs_.arena.copy(bytes.data(), bytes.size());
        t.string_length = static_cast<int32_t>(bytes.size());
    }

    void lex_identifier() {
        const unsigned char* start = p_;
        NameScan name = scan_name(start);
        Token& t = push(name.kind, line_, column_);
        if (name.kind == TokenKind::Identifier) {
            t.text = rs_.arena.copy(reinterpret_cast<const char*>(start), static_cast<size_t>(name.end - start));
            identifier_end_ = name.end;
        } else {
            t.text = name.suffix;
        }
        p_ = name.end;
        column_ += name.chars;
    }

    void lex_number() {
        const unsigned char* start = p_;
        int32_t line = line_, column = column_;
        if (p_[0] == '0' && (p_[1] == 'x' || p_[1] == 'X')) {
            // Every digit counts; the value wraps at 64 bits.
            const unsigned char* q = p_ + 2;
            uint64_t value = 0;
            for (; hex_value(*q) >= 0; ++q) value = value * 16 + static_cast<uint64_t>(hex_value(*q));
            finish_number(start, q, line, column).integer = static_cast<int64_t>(value);
            return;
        }
        const unsigned char* q = p_;
        while (is_digit(*q)) ++q;
        bool is_float = q[0] == '.' && is_digit(q[1]);
        if (is_float) {
            q += 1;
            while (is_digit(*q)) ++q;
        }
        size_t length = static_cast<size_t>(q - start);
        if (length > kMaxLiteralChars) length = kMaxLiteralChars;
        const char* first = reinterpret_cast<const char*>(start);
        Token& t = finish_number(start, q, line, column);
        if (is_float) {
            t.kind = TokenKind::Float;
            std::from_chars(first, first + length, t.real);
        } else {
            int64_t value = 0;
            auto [ptr, ec] = std::from_chars(first, first + length, value);
            (void)ptr;
            t.integer = ec == std::errc::result_out_of_range ? INT64_MAX : value;
        }
    }

    Token& finish_number(const unsigned char* start, const unsigned char* end, int32_t line, int32_t column) {
        p_ = end;
        column_ += static_cast<int32_t>(end - start);
        return push(TokenKind::Integer, line, column);
    }

    RunState& rs_;
    const unsigned char* p_;
    const unsigned char* identifier_end_ = nullptr;  // where the last name ended
    int32_t line_ = 1;
    int32_t column_ = 1;
    std::vector<Token> tokens_;
};

}  // namespace

std::span<Token> tokenize(RunState& rs, const char* text) { return Lexer(rs, text).run(); }

bool is_identifier_start(uint32_t code) { return is_han(code) || is_ascii_letter(code); }
bool is_identifier_char(uint32_t code) { return is_identifier_start(code) || is_digit(code); }

bool is_identifier(const char* text) {
    const auto* start = reinterpret_cast<const unsigned char*>(text);
    if (!is_identifier_start(decode(start).code)) return false;
    NameScan name = scan_name(start);
    return name.kind == TokenKind::Identifier && *name.end == '\0';
}

const char* token_kind_name(TokenKind kind) {
    static constexpr const char* kNames[] = {
        "文件结束", "换行", "整数", "小数", "字符串", "标识符", "设", "函数", "返回", "若",
        "否则",     "当",   "每",   "终",   "真",     "假",     "空", "且",   "或",   "非",
        "断",       "跳",   "导入", "试",   "捕",     "抛",     "方法", "+",  "-",    "*",
        "/",        "%",    "==",   "!=",   "<",      "<=",     ">",  ">=",   "=",    "(",
        ")",        "[",    "]",    "{",    "}",      ",",      ".",  ":",    "错误",
    };
    auto k = static_cast<uint32_t>(kind);
    return k < std::size(kNames) ? kNames[k] : "未知";
}

void dump_tokens(std::span<const Token> tokens, std::FILE* stream) {
    std::fprintf(stream, "%-4s %-6s %-4s %-12s %s\n", "序号", "行", "列", "类型", "内容");
    char content[80];
    for (size_t i = 0; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        switch (t.kind) {
        case TokenKind::LineEnd: content[0] = 0; break;
        case TokenKind::Integer: std::snprintf(content, sizeof content, "%lld", static_cast<long long>(t.integer)); break;
        case TokenKind::Float: std::snprintf(content, sizeof content, "%g", t.real); break;
        case TokenKind::String: std::snprintf(content, sizeof content, "\"%.60s\"", t.string); break;
        case TokenKind::Identifier:
        case TokenKind::BlockEnd: std::snprintf(content, sizeof content, "%s", t.text ? t.text : ""); break;
        default: std::snprintf(content, sizeof content, "%s", token_kind_name(t.kind)); break;
        }
        std::fprintf(stream, "%-4d %-6d %-4d %-12s %s\n", static_cast<int>(i), t.line, t.column,
                     token_kind_name(t.kind), content);
    }
}

}  // namespace vok
