// Lexer robustness: bad bytes, texts cut in the middle of a character, NUL
// bytes and very long lines give tokens or exactly one error with its
// position, and never read past the end of the text. Every text is lexed
// from a heap block of exactly its size, so the sanitizer build reports any
// read beyond the terminating NUL.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/lexer.h"
#include "core/parser.h"
#include "core/run_state.h"
#include "core/runner.h"

namespace {

using vok::Token;
using vok::TokenKind;

struct Lexed {
    std::vector<Token> tokens;  // empty after an error
    std::string error;          // the error text, empty after success
    vok::RunStatePtr rs;        // owns the token texts, when lex made it
};

// Lexes the bytes (up to their first NUL, as the lexer does) on rs under
// the file name t.vok, catching the error the way a protected run does.
// Token texts live in rs.
Lexed lex_on(vok::RunState& rs, std::string_view bytes) {
    std::unique_ptr<char[]> text(new char[bytes.size() + 1]);
    std::memcpy(text.get(), bytes.data(), bytes.size());
    text[bytes.size()] = 0;
    rs.file_name = "t.vok";
    rs.protected_active = true;
    Lexed out;
    try {
        std::span<Token> tokens = vok::tokenize(rs, text.get());
        out.tokens.assign(tokens.begin(), tokens.end());
    } catch (const vok::ScriptUnwind&) {
        out.error = rs.error_text;
    }
    return out;
}

// Lexes on a fresh run state, kept with the result.
Lexed lex(std::string_view bytes) {
    vok::RunStatePtr rs = vok::new_run_state();
    Lexed out = lex_on(*rs, bytes);
    out.rs = std::move(rs);
    return out;
}

// Lexes many short texts on one run state, renewed now and then so that
// its arena stays small.
class ByteSweep {
public:
    Lexed lex(std::string_view bytes) {
        if (++uses_ % 1000 == 0) rs_ = vok::new_run_state();
        return lex_on(*rs_, bytes);
    }

private:
    vok::RunStatePtr rs_ = vok::new_run_state();
    int uses_ = 0;
};

// "line:column kind" per token, identifiers with their text, joined by " | ".
std::string summary(const Lexed& r) {
    if (!r.error.empty()) return r.error;
    std::string s;
    for (const Token& t : r.tokens) {
        if (!s.empty()) s += " | ";
        s += std::to_string(t.line) + ":" + std::to_string(t.column) + " " + vok::token_kind_name(t.kind);
        if (t.kind == TokenKind::Identifier) s += std::string(" ") + t.text;
    }
    return s;
}

// Either a token list closed by the one end token, or one error line
// "t.vok:LINE:COLUMN: message"; never both, never neither.
void expect_tokens_or_one_error(const Lexed& r, const std::string& what) {
    if (r.error.empty()) {
        ASSERT_FALSE(r.tokens.empty()) << what;
        EXPECT_EQ(r.tokens.back().kind, TokenKind::End) << what;
        for (size_t i = 0; i + 1 < r.tokens.size(); ++i) EXPECT_NE(r.tokens[i].kind, TokenKind::End) << what;
        return;
    }
    EXPECT_TRUE(r.tokens.empty()) << what;
    int line = 0, column = 0, used = 0;
    bool positioned = std::sscanf(r.error.c_str(), "t.vok:%d:%d: %n", &line, &column, &used) == 2 && used > 0;
    EXPECT_TRUE(positioned && line >= 1 && column >= 1) << what << ": " << r.error;
    EXPECT_LT(static_cast<size_t>(used), r.error.size()) << what << ": " << r.error;
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << what << ": " << r.error;
}

std::string hex_of(std::string_view bytes) {
    std::string s;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02X ", c);
        s += b;
    }
    return s;
}

struct BadInput {
    const char* name;
    std::string bytes;
    const char* expected;  // the error text or the token summary
};

TEST(LexerBadInput, GivesTokensOrOneErrorAtItsPosition) {
    using namespace std::string_literals;
    const BadInput cases[] = {
        // Bytes that are no character start are characters of their own value.
        {"lone continuation byte", "a \x80", "t.vok:1:3: 无法识别的字符（码点 U+0080）"},
        {"continuation byte after a whole character", "中\x80", "t.vok:1:2: 无法识别的字符（码点 U+0080）"},
        {"byte FF", "\xff", "t.vok:1:1: 无法识别的字符（码点 U+00FF）"},
        {"lead byte of a five-byte form", "\xf8\x88\x80\x80\x80", "t.vok:1:1: 无法识别的字符（码点 U+00F8）"},
        // A lead byte whose continuation bytes are missing stands alone.
        {"two-byte lead at the end", "\xc3", "t.vok:1:1: 无法识别的字符（码点 U+00C3）"},
        {"three-byte character cut after two bytes", "ab \xe4\xb8", "t.vok:1:4: 无法识别的字符（码点 U+00E4）"},
        {"four-byte character cut after three bytes", "\xf0\x9f\x98", "t.vok:1:1: 无法识别的字符（码点 U+00F0）"},
        {"lead byte followed by ASCII", "\xe4x", "t.vok:1:1: 无法识别的字符（码点 U+00E4）"},
        {"lead byte followed by a whole character", "\xe4\xe4\xb8\xad", "t.vok:1:1: 无法识别的字符（码点 U+00E4）"},
        {"Han character cut after 终", "终\xe8\x8b", "t.vok:1:2: 无法识别的字符（码点 U+00E8）"},
        {"four-byte Han character cut after 终", "终\xf0\xa0\x80", "t.vok:1:2: 无法识别的字符（码点 U+00F0）"},
        {"Han character cut after 否则", "否则\xe8\x8b", "t.vok:1:3: 无法识别的字符（码点 U+00E8）"},
        {"。 cut short", "x\xe3\x80", "t.vok:1:2: 无法识别的字符（码点 U+00E3）"},
        {"。 followed by a cut character", "x。\xe4", "t.vok:1:3: 无法识别的字符（码点 U+00E4）"},
        {"operator followed by a cut ＝", "<\xef\xbc", "t.vok:1:2: 无法识别的字符（码点 U+00EF）"},
        {"! followed by a cut ＝", "!\xef\xbc", "t.vok:1:1: 逻辑非请写作「非」"},
        // Overlong forms never stand for ASCII characters.
        {"overlong digit", "\xc0\xb1", "t.vok:1:1: 无法识别的字符（码点 U+00C0）"},
        {"overlong slashes", "\xc0\xaf\xc0\xaf", "t.vok:1:1: 无法识别的字符（码点 U+00C0）"},
        {"overlong line feed", "a\xc0\x8a", "t.vok:1:2: 无法识别的字符（码点 U+00C0）"},
        {"overlong three-byte quote", "\xe0\x80\xa2", "t.vok:1:1: 无法识别的字符（码点 U+00E0）"},
        // Well-formed sequences outside Unicode's characters are reported as decoded.
        {"surrogate half", "\xed\xa0\x80", "t.vok:1:1: 无法识别的字符（码点 U+D800）"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "t.vok:1:1: 无法识别的字符（码点 U+110000）"},
        // Strings and comments hold any byte; the end of the text still ends them.
        {"character cut inside a string", "\"\xe4\xb8", "t.vok:1:1: 字符串未闭合"},
        {"character cut after a backslash", "\"\\\xe4", "t.vok:1:1: 字符串未闭合"},
        {"character cut inside a comment", "# \xe4\xb8", "1:5 文件结束"},
        {"bad bytes inside a comment", "x # \x80\xff\xc0\n", "1:1 标识符 x | 1:8 换行 | 2:1 文件结束"},
        // The text ends at its first NUL byte.
        {"NUL after tokens", "设 a\0$"s, "1:1 设 | 1:3 标识符 a | 1:4 文件结束"},
        {"NUL first", "\0设"s, "1:1 文件结束"},
        {"NUL inside a string", "\"ab\0cd\""s, "t.vok:1:1: 字符串未闭合"},
        {"NUL after a backslash", "x = \"a\\\0\""s, "t.vok:1:5: 字符串末尾的转义不完整"},
        {"NUL inside a comment", "# a\0\nb"s, "1:4 文件结束"},
        // Literals cut by the end of the text.
        {"hex prefix at the end", "0x", "1:1 整数 | 1:3 文件结束"},
        {"decimal point at the end", "1.", "1:1 整数 | 1:2 . | 1:3 文件结束"},
        {"four-byte Han character after 终 is a name", "终𠀀", "1:1 标识符 终𠀀 | 1:3 文件结束"},
    };
    for (const BadInput& c : cases) {
        Lexed r = lex(c.bytes);
        expect_tokens_or_one_error(r, c.name);
        EXPECT_EQ(summary(r), c.expected) << c.name;
    }
}

TEST(LexerBadInput, StringsKeepInvalidBytesAsWritten) {
    Lexed r = lex("\"\x80\xff\xc0\\\xe4\\\xc3\xa9\"");
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.tokens.size(), 2u);
    const Token& s = r.tokens[0];
    EXPECT_EQ(std::string(s.string, static_cast<size_t>(s.string_length)), "\x80\xff\xc0\xe4\xc3\xa9");
    // Each invalid byte and each escaped character is one column.
    EXPECT_EQ(r.tokens[1].column, 10);
}

TEST(LexerStrings, EscapesGiveTheirBytes) {
    Lexed r = lex("\"\\r\\n\\t\\\"\\\\\\q\\中\\\n\"");
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.tokens.size(), 2u);
    const Token& s = r.tokens[0];
    EXPECT_EQ(std::string(s.string, static_cast<size_t>(s.string_length)), "\r\n\t\"\\q中\n");
    // The escaped line feed starts line 2; the closing quote is its first character.
    EXPECT_EQ(r.tokens[1].line, 2);
    EXPECT_EQ(r.tokens[1].column, 2);
}

// Every byte after every context that reads ahead: a bare position, a
// string, an escape, a comment, a name, 终, an operator and a number.
TEST(LexerBadInput, NoByteAtTheEndReadsPastIt) {
    const char* prefixes[] = {"", "\"", "\"\\", "#", "a", "终", "<", "!", "0x", "1.", "x。", "/"};
    ByteSweep sweep;
    for (const char* prefix : prefixes) {
        for (int b = 1; b < 256; ++b) {
            std::string text = std::string(prefix) + static_cast<char>(b);
            expect_tokens_or_one_error(sweep.lex(text), hex_of(text));
        }
    }
}

TEST(LexerBadInput, NoPairOfBytesAtTheEndReadsPastIt) {
    ByteSweep sweep;
    for (int lead = 0x80; lead < 256; ++lead) {
        for (int next = 1; next < 256; ++next) {
            std::string text{static_cast<char>(lead), static_cast<char>(next)};
            expect_tokens_or_one_error(sweep.lex(text), hex_of(text));
            // The same inside a string, where the pair is copied.
            expect_tokens_or_one_error(sweep.lex("\"" + text), hex_of(text));
        }
    }
}

// One megabyte on one line, for the token kinds that grow with the text.
TEST(LexerLongLine, OneMegabyte) {
    constexpr size_t kSize = 1 << 20;
    struct Long {
        const char* name;
        std::string text;
        size_t tokens;
        int64_t end_line;
        int64_t end_column;
    };
    std::string han;
    while (han.size() + 3 <= kSize) han += "中";
    const int64_t han_chars = static_cast<int64_t>(han.size() / 3);
    std::string pluses;
    for (size_t i = 0; i < kSize / 2; ++i) pluses += "1+";
    const Long cases[] = {
        {"name", std::string(kSize, 'a'), 2, 1, kSize + 1},
        {"Han name", han, 2, 1, han_chars + 1},
        {"a token per byte", std::string(kSize, '+'), kSize + 1, 1, kSize + 1},
        {"numbers and operators", pluses, kSize + 1, 1, kSize + 1},
        {"string", "\"" + std::string(kSize, 'x') + "\"", 2, 1, kSize + 3},
        {"comment", "#" + std::string(kSize, 'x'), 1, 1, kSize + 2},
        {"line feeds", std::string(kSize, '\n'), kSize + 1, kSize + 1, 1},
    };
    for (const Long& c : cases) {
        Lexed r = lex(c.text);
        ASSERT_EQ(r.error, "") << c.name;
        ASSERT_EQ(r.tokens.size(), c.tokens) << c.name;
        EXPECT_EQ(r.tokens.back().line, c.end_line) << c.name;
        EXPECT_EQ(r.tokens.back().column, c.end_column) << c.name;
    }
}

TEST(LexerLongLine, FullStopsBetweenNames) {
    // a。a。…a。: a dot between two names, a line end after the last one.
    std::string text;
    while (text.size() + 4 <= (1 << 20)) text += "a。";
    const size_t pairs = text.size() / 4;
    Lexed r = lex(text);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.tokens.size(), 2 * pairs + 1);
    for (size_t i = 1; i + 2 < 2 * pairs; i += 2) ASSERT_EQ(r.tokens[i].kind, TokenKind::Dot) << i;
    EXPECT_EQ(r.tokens[2 * pairs - 1].kind, TokenKind::LineEnd);
    EXPECT_EQ(r.tokens.back().column, static_cast<int32_t>(2 * pairs + 1));
}

TEST(LexerLongLine, ErrorsKeepTheirPositionAfterAMegabyte) {
    constexpr size_t kSize = 1 << 20;
    EXPECT_EQ(lex("\"" + std::string(kSize, 'x')).error, "t.vok:1:1: 字符串未闭合");
    EXPECT_EQ(lex(std::string(kSize, ' ') + "$").error,
              "t.vok:1:" + std::to_string(kSize + 1) + ": 无法识别的字符（码点 U+0024）");
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += std::string(1000, 'x') + "\n";
    EXPECT_EQ(lex(lines + "  \"abc").error, "t.vok:1001:3: 字符串未闭合");
}

TEST(LexerRunner, LexicalErrorEndsTheCheckWithOneError) {
    vok::RunStatePtr rs = vok::new_run_state();
    EXPECT_EQ(vok::run_text(*rs, "设 a = 1\n若 a && 真\n", "t.vok", true), 1);
    EXPECT_STREQ(rs->error_text, "t.vok:2:5: 逻辑与请写作「且」");
    EXPECT_EQ(rs->error_line, 2);
    EXPECT_EQ(rs->error_column, 5);
    // The run state stays usable for the next run.
    EXPECT_EQ(vok::run_text(*rs, "设 a = 1\n", "t.vok", true), 0);
    EXPECT_EQ(vok::run_text(*rs, "x = \"\x80\xff\"\n", "t.vok", true), 0);
    EXPECT_EQ(vok::run_text(*rs, "a = \x80\n", "t.vok", true), 1);
    EXPECT_STREQ(rs->error_text, "t.vok:1:5: 无法识别的字符（码点 U+0080）");
}

// The token table as dump_tokens prints it.
std::string dump_of(std::string_view bytes) {
    Lexed r = lex(bytes);
    EXPECT_EQ(r.error, "");
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    if (!f) return "";
    vok::dump_tokens(r.tokens, f);
    std::string out(static_cast<size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    size_t got = std::fread(out.data(), 1, out.size(), f);
    out.resize(got);
    std::fclose(f);
    return out;
}

TEST(LexerDump, CutsContentByBytesEvenInsideACharacter) {
    const std::string header = "序号 行    列  类型       内容\n";
    // 2 + 25 * 3 bytes, then two bytes of the 26th character make 79.
    std::string name = "ab";
    for (int i = 0; i < 30; ++i) name += "中";
    EXPECT_EQ(dump_of(name), header + "0    1      1    标识符    " + name.substr(0, 79) +
                                 "\n1    1      33   文件结束 文件结束\n");
    // 1 + 19 * 3 bytes, then two bytes of the 20th character make 60.
    std::string text = "a";
    for (int i = 0; i < 30; ++i) text += "中";
    EXPECT_EQ(dump_of("\"" + text + "\""), header + "0    1      1    字符串    \"" + text.substr(0, 60) +
                                               "\"\n1    1      34   文件结束 文件结束\n");
}

TEST(LexerDump, KindNamesOutsideTheTable) {
    EXPECT_STREQ(vok::token_kind_name(TokenKind::Error), "错误");
    EXPECT_STREQ(vok::token_kind_name(static_cast<TokenKind>(49)), "未知");
    EXPECT_STREQ(vok::token_kind_name(static_cast<TokenKind>(-1)), "未知");
}

}  // namespace
