// The regular-expression engine behind the 正则… builtins: a compiler from
// pattern text to an instruction list and a backtracking matcher whose
// work and depth are bounded. Patterns and subjects are byte strings;
// positions are byte offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vok {

// Longest pattern accepted; patterns are compiled afresh on every call.
inline constexpr size_t kRegexMaxPatternBytes = 2048;
// Instructions of one compiled pattern; counted repetition copies items,
// so this bounds what a short pattern can expand to.
inline constexpr int32_t kRegexMaxInstructions = 32768;
// Largest number in a counted quantifier {n,m}.
inline constexpr int kRegexMaxRepeat = 64;
// Steps one builtin call may spend, shared by all of its searches; this
// bounds the total work a script can ask of the matcher.
inline constexpr int64_t kRegexMaxSteps = 20000000;
// Instructions along one backtracking path of a match attempt; this bounds
// the backtrack stack, which grows by at most one entry per instruction.
inline constexpr int32_t kRegexMaxPath = 20000;

enum class RegexOp : uint8_t {
    Char = 1,     // the byte at p equals `byte`
    Any = 2,      // one UTF-8 character: a byte and its continuation bytes
    Set = 3,      // the byte at p is in sets[set]
    Split = 4,    // try x; when that fails, continue at y
    Jump = 5,     // continue at x
    Match = 6,    // success, p is the end
    Begin = 7,    // p is 0
    End = 8,      // p is the subject length
    WordEdge = 9,     // one of the bytes around p is a word byte
    NotWordEdge = 10, // both or neither are
};

struct RegexByteSet {
    uint64_t bits[4];
};

struct RegexInstruction {
    RegexOp op;
    uint8_t byte;
    int32_t set;  // index into RegexProgram::sets, -1 when unused
    int32_t x;    // -1 when unused
    int32_t y;
};

// What the instructions reachable from instruction 0 without consuming a
// byte accept, per start context (bit 0: at the start of the subject,
// bit 1: at its end, bit 2: a word byte before, bit 3: a word byte at the
// position). An attempt at a position whose byte lies outside its
// context's set fails, and always takes the same walk through the same
// instructions, so the search can skip it and charge its known cost.
inline constexpr int kRegexStartContexts = 16;

struct RegexStartFilter {
    bool uses_context = false;  // an assertion lies on the way to the first byte
    bool skippable[kRegexStartContexts] = {};  // false when an empty match is possible
    RegexByteSet first[kRegexStartContexts] = {};
    int single_byte = -1;  // the one byte of first[0], when it has exactly one
    bool first_byte[256] = {};  // first[0] as a table, for scanning ahead
};

struct RegexProgram {
    std::vector<RegexInstruction> code;
    std::vector<RegexByteSet> sets;
    RegexStartFilter start;
    bool has_assertions = false;  // a BEGIN, END, WORDB or NWORDB anywhere
};

// A failed match attempt that looked at no byte beyond the first
// kRegexMemoBytes of its start position, in a program without assertions,
// fails the same way at every position that starts with the same bytes.
// The matcher remembers the cost of such attempts, in kRegexMemoSlots
// slots, once a search has made kRegexMemoAfter attempts.
inline constexpr size_t kRegexMemoBytes = 4;
inline constexpr size_t kRegexMemoSlots = 4096;
inline constexpr int64_t kRegexMemoAfter = 256;

struct RegexMemoSlot {
    uint32_t key;  // the first bytes, as loaded from the subject
    int32_t cost;  // steps of the attempt; -1 for an empty slot
};

// Compiles `pattern`. On failure returns false with `error` holding the
// reason (the text that follows "正则模式有误：").
bool regex_compile(std::string_view pattern, RegexProgram& program, std::string& error);

// The matcher of one builtin call: the step budget is shared by every
// search made through it.
struct RegexMatcher {
    const RegexProgram* program;
    std::string_view subject;
    int64_t steps = 0;
    // The budget; only tests and fuzzers running instrumented code lower it.
    int64_t step_limit = kRegexMaxSteps;
    bool over_limit = false;
    // Whether a SPLIT whose first branch fails on its first byte goes to
    // its second branch at once, and failed attempts are remembered; only
    // tests turn this off, to compare.
    bool shortcuts = true;
    int64_t attempts = 0;
    size_t reach = 0;  // one past the last position the latest attempt looked at
    std::vector<RegexMemoSlot> memo;  // empty until kRegexMemoAfter attempts
    struct Backtrack {
        int32_t pc;
        int32_t pos;
        int32_t path;
    };
    std::vector<Backtrack> stack;  // reused by every attempt
    // Steps a failing attempt costs in each start context, once measured.
    int64_t skip_cost[kRegexStartContexts] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                              -1, -1, -1, -1, -1, -1, -1, -1};
};

RegexMatcher regex_matcher(const RegexProgram& program, std::string_view subject);

// Finds the leftmost match starting at or after `from`: true with its
// [start, end) when found; false when there is none or a limit was hit
// (then `over_limit` is set).
bool regex_search(RegexMatcher& m, size_t from, size_t& start, size_t& end);

}  // namespace vok
