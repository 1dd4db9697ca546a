// The regular-expression engine on its own: what patterns match and where,
// leftmost-first priorities, the compile errors, the instruction limit,
// and the path and step limits of the matcher.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "lib/regex_engine.h"

namespace vok {
namespace {

constexpr long kNone = -1;

struct MatchCase {
    const char* pattern;
    std::string subject;
    long start;  // kNone when nothing matches
    long end;
};

// The first match of `pattern` in `subject` as [start, end), or {-1, -1}.
std::pair<long, long> first_match(const std::string& pattern, const std::string& subject) {
    RegexProgram program;
    std::string error;
    EXPECT_TRUE(regex_compile(pattern, program, error)) << pattern << ": " << error;
    RegexMatcher m = regex_matcher(program, subject);
    size_t start = 0, end = 0;
    bool found = regex_search(m, 0, start, end);
    EXPECT_FALSE(m.over_limit) << pattern;
    if (!found) return {kNone, kNone};
    return {static_cast<long>(start), static_cast<long>(end)};
}

std::string compile_error(const std::string& pattern) {
    RegexProgram program;
    std::string error;
    if (regex_compile(pattern, program, error)) return "";
    return error;
}

TEST(RegexMatch, PatternsFindTheirLeftmostFirstMatch) {
    const MatchCase cases[] = {
        // Literals, byte offsets, UTF-8 characters.
        {"a", "中a", 3, 4},
        {"b", "abc", 1, 2},
        {"x", "abc", kNone, kNone},
        {".", "中文", 0, 3},
        {"..", "a中", 0, 4},
        {"a.c", "a\nc", 0, 3},
        // A stray continuation byte is taken together with the bytes that follow it.
        {".", "\x80\x81z", 0, 2},
        // Anchors hold only at the ends of the subject.
        {"^b", "abc", kNone, kNone},
        {"b$", "abc", kNone, kNone},
        {"c$", "abc", 2, 3},
        {"^b", "a\nb", kNone, kNone},
        {"a$", "a\nb", kNone, kNone},
        {"^$", "", 0, 0},
        // Alternation is tried left to right, not for the longest match.
        {"a|ab", "ab", 0, 1},
        {"ab|a", "ab", 0, 2},
        {"x|", "ab", 0, 0},
        {"(a|b)c", "xbc", 1, 3},
        {"a(|b)c", "ac", 0, 2},
        // Greedy quantifiers backtrack.
        {"a*", "aaab", 0, 3},
        {"a*b", "xaab", 1, 4},
        {"a+", "baa", 1, 3},
        {"ba?", "baa", 0, 2},
        {"a.*b", "aXbYb", 0, 5},
        {"(ab)+", "ababa", 0, 4},
        {"(a|b)*c", "abbac", 0, 5},
        {"a*a*a*b", "aaaab", 0, 5},
        // Counted repetition.
        {"a{2}", "a", kNone, kNone},
        {"^a{2,3}$", "aa", 0, 2},
        {"^a{2,3}$", "aaa", 0, 3},
        {"^a{2,3}$", "aaaa", kNone, kNone},
        {"a{2,}", "baaaaa", 1, 6},
        {"^a{0,2}$", "", 0, 0},
        {"a{0,2}", "aaa", 0, 2},
        {"x{0}y", "y", 0, 1},
        {"x{0,0}y", "xy", 1, 2},
        {"(ab){2}", "abab", 0, 4},
        {"(a|bc){2,3}d", "abcad", 0, 5},
        {"[0-9]{3}-[0-9]{4}", "tel 555-1234", 4, 12},
        {"a{064}", std::string(64, 'a'), 0, 64},
        // A { that is not a counted quantifier is only accepted escaped.
        {"a\\{2}", "a{2}", 0, 4},
        // Byte sets.
        {"[z-a]", "m", 0, 1},
        {"[]]", "]", 0, 1},
        {"[]a]+", "a]a", 0, 3},
        {"^[\\d-]+$", "5-", 0, 2},
        {"[a-]", "-", 0, 1},
        {"[^a]", "a中", 1, 2},
        {"[^]a]", "]ab", 2, 3},
        {"[\\w.]+", "ab.c d", 0, 4},
        {"[\\n]", "a\nb", 1, 2},
        {"[\\]]", "]", 0, 1},
        {"[中]", "\xe4", 0, 1},
        // Class escapes and literal escapes.
        {"\\d+", "a1b22", 1, 2},
        {"\\D+", "12ab3", 2, 4},
        {"\\w+", "  a_1-", 2, 5},
        {"\\W", "ab 中", 2, 3},
        {"\\s+", "a \t\n\v\f\rb", 1, 7},
        {"\\S", "  x", 2, 3},
        {"\\n\\t\\r", "\n\t\r", 0, 3},
        {"\\.\\*\\\\\\(\\$", ".*\\($", 0, 5},
        {"\\f", "f", 0, 1},
        // Word boundaries: bytes from 0x80 up are not word bytes.
        {"\\bcat\\b", "concat cat", 7, 10},
        {"\\Bcat", "cat concat", 7, 10},
        {"\\b", "", kNone, kNone},
        {"\\B", "", 0, 0},
        {"a\\b", "a中", 0, 1},
        {"\\b_", "中_", 3, 4},
    };
    for (const MatchCase& c : cases) {
        auto [start, end] = first_match(c.pattern, c.subject);
        EXPECT_EQ(start, c.start) << "pattern " << c.pattern << " subject " << c.subject;
        EXPECT_EQ(end, c.end) << "pattern " << c.pattern << " subject " << c.subject;
    }
}

TEST(RegexMatch, SearchStartsAtTheGivenPosition) {
    RegexProgram program;
    std::string error;
    ASSERT_TRUE(regex_compile("^a|b", program, error));
    RegexMatcher m = regex_matcher(program, "abab");
    size_t start = 0, end = 0;
    ASSERT_TRUE(regex_search(m, 1, start, end));
    EXPECT_EQ(start, 1u);
    ASSERT_TRUE(regex_search(m, 2, start, end));  // ^ never holds after 0
    EXPECT_EQ(start, 3u);
    EXPECT_FALSE(regex_search(m, 4, start, end));
    ASSERT_TRUE(regex_compile("x*", program, error));
    m = regex_matcher(program, "ab");
    ASSERT_TRUE(regex_search(m, 2, start, end));  // the end itself is a position
    EXPECT_EQ(start, 2u);
    EXPECT_EQ(end, 2u);
}

TEST(RegexCompile, FaultyPatternsGiveTheirReason) {
    const struct {
        std::string pattern;
        const char* error;
    } cases[] = {
        {"", "正则模式是空串"},
        {std::string(2049, 'a'), "正则模式太长（上限 2048 字节）"},
        {"*a", "量词 * 前面没有可重复的内容"},
        {"a**", "量词 * 前面没有可重复的内容"},
        {"a*?", "量词 ? 前面没有可重复的内容"},
        {"a+*", "量词 * 前面没有可重复的内容"},
        {"(+)", "量词 + 前面没有可重复的内容"},
        {"a|?", "量词 ? 前面没有可重复的内容"},
        {"a{x}", "量词 { 前面没有可重复的内容"},
        {"a{2", "量词 { 前面没有可重复的内容"},
        {"a{,2}", "量词 { 前面没有可重复的内容"},
        {"a{1,x}", "量词 { 前面没有可重复的内容"},
        {"{1}", "量词 { 前面没有可重复的内容"},
        {"a{65}", "量词上限不能超过 64"},
        {"a{1,65}", "量词上限不能超过 64"},
        {"a{99999999999999999999}", "量词上限不能超过 64"},
        {"a{3,2}", "{n,m} 里 m 不能小于 n"},
        {"(?i)a", "不支持 (? 开头的扩展语法（如 (?i) 不区分大小写）"},
        {"(?:a)", "不支持 (? 开头的扩展语法（如 (?i) 不区分大小写）"},
        {"(a", "缺少右括号"},
        {"((a)", "缺少右括号"},
        {"(", "缺少右括号"},
        {"a)", "正则里有没配对的括号"},
        {")", "正则里有没配对的括号"},
        {"[a", "字符类缺少右方括号"},
        {"[]", "字符类缺少右方括号"},
        {"[^", "字符类缺少右方括号"},
        {"[a\\", "字符类缺少右方括号"},
        {"a\\", "反斜杠后面什么都没有"},
        {"((a{64}){64}){8}", "正则太复杂"},
    };
    for (const auto& c : cases) EXPECT_EQ(compile_error(c.pattern), c.error) << c.pattern;
    EXPECT_EQ(compile_error(std::string(2048, 'a')), "");
    EXPECT_EQ(compile_error("((a{64}){64}){7}"), "");
}

// Counted repetition must fail at the instruction limit exactly where
// compiling the item's text again would, including the instructions a
// {0} inside the item builds and then drops.
TEST(RegexCompile, InstructionLimitCountsTheItemsPeak) {
    auto instructions = [](const std::string& pattern) {
        RegexProgram program;
        std::string error;
        EXPECT_TRUE(regex_compile(pattern, program, error)) << error;
        return static_cast<int32_t>(program.code.size());
    };
    // Y keeps 2 instructions but reaches 2 + 4161 while it is compiled.
    const std::string y = "(c((a{64}){64}){0})";
    std::string prefix = "((a{64}){64}){6}(a{64}){50}";
    // Grow the prefix so that Y's peak ends exactly at the limit.
    int32_t base = instructions(prefix) - 1;  // without MATCH
    ASSERT_LT(base + 4163, kRegexMaxInstructions);
    prefix += std::string(static_cast<size_t>(kRegexMaxInstructions - 4163 - base), 'a');
    ASSERT_EQ(instructions(prefix) - 1 + 4163, kRegexMaxInstructions);
    EXPECT_EQ(compile_error(prefix + y), "");
    EXPECT_EQ(compile_error(prefix + "b" + y), "正则太复杂");
    EXPECT_EQ(compile_error(prefix + y + "{2}"), "正则太复杂");
    EXPECT_EQ(compile_error(prefix.substr(0, prefix.size() - 2) + y + "{2}"), "");
}

// The path limit: a star over . costs three path instructions per
// character, so .* runs over at most 6665 characters.
TEST(RegexLimits, PathLimitStopsLongAndEmptyLoops) {
    RegexProgram program;
    std::string error;
    ASSERT_TRUE(regex_compile(".*", program, error));
    std::string subject(6665, 'a');
    RegexMatcher m = regex_matcher(program, subject);
    size_t start = 0, end = 0;
    ASSERT_TRUE(regex_search(m, 0, start, end));
    EXPECT_EQ(end, subject.size());
    subject += 'a';
    m = regex_matcher(program, subject);
    EXPECT_FALSE(regex_search(m, 0, start, end));
    EXPECT_TRUE(m.over_limit);
    EXPECT_LE(m.stack.size(), static_cast<size_t>(kRegexMaxPath));

    // A loop whose body matches the empty text repeats it until the path
    // limit, for every subject.
    for (const char* pattern : {"(a*)*b", "(a?)+", "(x|)*y", "(\\b)*", "(^)*"}) {
        ASSERT_TRUE(regex_compile(pattern, program, error));
        m = regex_matcher(program, "b");
        EXPECT_FALSE(regex_search(m, 0, start, end)) << pattern;
        EXPECT_TRUE(m.over_limit) << pattern;
    }

    // Deeply nested optional groups stay within the path limit's stack.
    std::string nested;
    for (int i = 0; i < 500; ++i) nested += "(a";
    for (int i = 0; i < 500; ++i) nested += ")?";
    ASSERT_TRUE(regex_compile(nested, program, error)) << error;
    std::string as(5000, 'a');
    m = regex_matcher(program, as);
    ASSERT_TRUE(regex_search(m, 0, start, end));
    EXPECT_EQ(end, 500u);
}

// The step budget is shared by all searches of one matcher and ends the
// work right where it runs out.
TEST(RegexLimits, StepBudgetEndsExponentialBacktracking) {
    RegexProgram program;
    std::string error;
    ASSERT_TRUE(regex_compile("(a|aa)*c", program, error));
    std::string subject(60, 'a');
    RegexMatcher m = regex_matcher(program, subject);
    size_t start = 0, end = 0;
    EXPECT_FALSE(regex_search(m, 0, start, end));
    EXPECT_TRUE(m.over_limit);
    EXPECT_EQ(m.steps, kRegexMaxSteps + 1);
    // Once over, every further search fails at once.
    EXPECT_FALSE(regex_search(m, 10, start, end));
    EXPECT_EQ(m.steps, kRegexMaxSteps + 1);

    // Cheap searches add up: the same matcher used over and over.
    ASSERT_TRUE(regex_compile("a", program, error));
    std::string b(1000, 'b');
    m = regex_matcher(program, b);
    int searches = 0;
    while (regex_search(m, 0, start, end) || !m.over_limit) ++searches;
    EXPECT_GT(searches, 1000);
    EXPECT_LT(searches, 20000);
}

// Every match of the pattern, each with the step count after its search;
// the last entry tells whether a limit was hit and the final count.
std::vector<std::array<int64_t, 3>> all_matches(const RegexProgram& program, const std::string& subject,
                                                int64_t step_limit = kRegexMaxSteps, bool shortcuts = true) {
    std::vector<std::array<int64_t, 3>> found;
    RegexMatcher m = regex_matcher(program, subject);
    m.step_limit = step_limit;
    m.shortcuts = shortcuts;
    size_t from = 0, start = 0, end = 0;
    while (from <= subject.size() && regex_search(m, from, start, end)) {
        found.push_back({static_cast<int64_t>(start), static_cast<int64_t>(end), m.steps});
        from = end > start ? end : end + 1;
    }
    found.push_back({-1, m.over_limit, m.steps});
    return found;
}

// Attempts that the start filter skips are charged what they would have
// cost, so matches and step counts are those of running every attempt.
TEST(RegexLimits, SkippedAttemptsCostWhatRunningThemCosts) {
    const std::string subject =
        "error: disk 2024-01-31 full; warning\nfatal aeiou x_y  你好 b_a Bx xB\n  abab ab";
    for (const char* pattern : {"error|warning|fatal", "\\b\\w+\\b", "^ab", "ab$", "\\Bx", "x\\B",
                                "[aeiou]{2,}", "(\\d{4})-(\\d\\d)", "x*", ".", "(a|b)*c", "\\bab",
                                "q", "你", "\\s+", "$", "^"}) {
        RegexProgram program;
        std::string error;
        ASSERT_TRUE(regex_compile(pattern, program, error)) << pattern;
        auto filtered = all_matches(program, subject);
        program.start = RegexStartFilter{};  // nothing skippable: every attempt runs
        EXPECT_EQ(filtered, all_matches(program, subject)) << pattern;
    }
}

// A SPLIT whose first branch fails on its first byte goes straight to its
// second branch, and failed attempts are remembered by their first bytes;
// matches, step counts and both limits must come out as if every branch
// had been pushed, tried and popped and every attempt had run.
TEST(RegexLimits, ShortcutsCostWhatTheLongWayCosts) {
    const std::string subjects[] = {
        "error: disk 2024-01-31 full; warning\nfatal timeout aeiou x_y  你好 b_a",
        "",
        "t",
        "warn",
        "ab\xE4\xB8\xAD" "cd 9x",
        "x99x9",
    };
    const char* patterns[] = {"error|warning|fatal|timeout", "\\b\\w+\\b", "[aeiou]{2,}", "(\\d{4})-(\\d\\d)",
                              "(a|b)*c", "(x|\\d)*$", "a?b|\\d+x?", "(\\w|\\s)+", "w(ar|ra)n$", "x*"};
    for (const char* pattern : patterns) {
        RegexProgram program;
        std::string error;
        ASSERT_TRUE(regex_compile(pattern, program, error)) << pattern;
        for (const std::string& subject : subjects) {
            auto plain = all_matches(program, subject, kRegexMaxSteps, false);
            EXPECT_EQ(all_matches(program, subject), plain) << pattern << " on " << subject;
            // The budget running out at every possible step.
            for (int64_t limit = 1; limit <= plain.back()[2]; ++limit)
                ASSERT_EQ(all_matches(program, subject, limit), all_matches(program, subject, limit, false))
                    << pattern << " on " << subject << " with " << limit << " steps";
        }
    }

    // Long subjects: after enough attempts, failed ones are remembered by
    // their first bytes and charged instead of run. The budget runs out
    // at sampled steps all along, inside remembered attempts too.
    std::string text;
    for (int i = 0; i < 60; ++i)
        text += "erroR timeoux error: disk 2024-01-31 full; the warning fatal tee \xE4\xB8\xAD aeiou eerror ttimeout wa ";
    text += "err";  // attempts near the end see fewer bytes than are remembered
    for (const char* pattern : {"error|warning|fatal|timeout", "[aeiou]{2,}", "(\\d{4})-(\\d\\d)", "e.r|\\s\\w",
                                "(e|t)(e|r)*r", "t?e+", ".a"}) {
        RegexProgram program;
        std::string error;
        ASSERT_TRUE(regex_compile(pattern, program, error)) << pattern;
        auto plain = all_matches(program, text, kRegexMaxSteps, false);
        ASSERT_EQ(all_matches(program, text), plain) << pattern;
        for (int64_t limit = 1; limit <= plain.back()[2]; limit += 293)
            ASSERT_EQ(all_matches(program, text, limit), all_matches(program, text, limit, false))
                << pattern << " with " << limit << " steps";
        for (int64_t limit = plain.back()[2] - 40; limit <= plain.back()[2]; ++limit)
            ASSERT_EQ(all_matches(program, text, limit), all_matches(program, text, limit, false))
                << pattern << " with " << limit << " steps";
    }

    // The path limit cuts a loop of alternatives at the same instruction.
    // Each optional w in front shifts where in an iteration the limit
    // falls; the lengths around the shortest subject that hits it are
    // compared.
    for (const char* loop : {"(x|y|z)*", "(\\d|z)*"}) {
        for (int shift = 0; shift < 8; ++shift) {
            std::string pattern;
            for (int i = 0; i < shift; ++i) pattern += "w?";
            pattern += loop;
            RegexProgram program;
            std::string error;
            ASSERT_TRUE(regex_compile(pattern, program, error)) << pattern;
            auto over = [&](size_t length) {
                return all_matches(program, std::string(length, 'z'), kRegexMaxSteps, false).back()[1] != 0;
            };
            size_t low = 1, high = size_t(kRegexMaxPath);  // within at low, over at high
            ASSERT_TRUE(!over(low) && over(high)) << pattern;
            while (high - low > 1) {
                size_t mid = (low + high) / 2;
                (over(mid) ? high : low) = mid;
            }
            for (size_t length = low - 1; length <= high + 1; ++length) {
                std::string subject(length, 'z');
                EXPECT_EQ(all_matches(program, subject), all_matches(program, subject, kRegexMaxSteps, false))
                    << pattern << " on " << length << " bytes";
            }
        }
    }
}

}  // namespace
}  // namespace vok
