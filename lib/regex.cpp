// The regular-expression family: a small byte-oriented engine (compiler and
// bounded backtracking matcher) and the five 正则… builtins that use it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/run_state.h"
#include "lib/families.h"
#include "lib/regex_engine.h"

namespace vok {

namespace {

// --- Messages -----------------------------------------------------------------

constexpr const char* kMsgCompileError = "正则模式有误：%s";
constexpr const char* kMsgEmptyPattern = "正则模式是空串";
constexpr const char* kMsgPatternTooLong = "正则模式太长（上限 %d 字节）";
constexpr const char* kMsgTooComplex = "正则太复杂";
constexpr const char* kMsgOutOfMemory = "内存不足";
constexpr const char* kMsgNothingToRepeat = "量词 %c 前面没有可重复的内容";
constexpr const char* kMsgUnclosedSet = "字符类缺少右方括号";
constexpr const char* kMsgRangeReversed = "{n,m} 里 m 不能小于 n";
constexpr const char* kMsgRepeatTooLarge = "量词上限不能超过 64";
constexpr const char* kMsgExtension = "不支持 (? 开头的扩展语法（如 (?i) 不区分大小写）";
constexpr const char* kMsgMissingParen = "缺少右括号";
constexpr const char* kMsgTrailingBackslash = "反斜杠后面什么都没有";
constexpr const char* kMsgUnexpectedEnd = "模式意外结束";
constexpr const char* kMsgStrayParen = "正则里有没配对的括号";
constexpr const char* kMsgCompileFailed = "正则编译失败";
constexpr const char* kMsgOverLimit = "正则回溯步数超限，请简化模式";
constexpr const char* kMsgArgCount = "%s 需要 %d 个参数";
constexpr const char* kMsgArgKind = "%s 的参数必须是字符串，给的是 %s";

// --- Byte classes ---------------------------------------------------------------

void set_add(RegexByteSet& set, unsigned char b) { set.bits[b >> 6] |= uint64_t{1} << (b & 63); }

bool set_has(const RegexByteSet& set, unsigned char b) { return (set.bits[b >> 6] >> (b & 63)) & 1; }

void set_add_range(RegexByteSet& set, unsigned char lo, unsigned char hi) {
    if (lo > hi) std::swap(lo, hi);
    for (int b = lo; b <= hi; ++b) set_add(set, static_cast<unsigned char>(b));
}

void set_add_all(RegexByteSet& set, const RegexByteSet& other) {
    for (int i = 0; i < 4; ++i) set.bits[i] |= other.bits[i];
}

void set_complement(RegexByteSet& set) {
    for (uint64_t& w : set.bits) w = ~w;
}

bool is_word_byte(unsigned char b) {
    return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_';
}

// The set of a class escape (\d \D \w \W \s \S); false for any other letter.
bool class_escape_set(char letter, RegexByteSet& set) {
    set = {};
    switch (letter) {
    case 'd':
    case 'D': set_add_range(set, '0', '9'); break;
    case 'w':
    case 'W':
        for (int b = 0; b < 256; ++b)
            if (is_word_byte(static_cast<unsigned char>(b))) set_add(set, static_cast<unsigned char>(b));
        break;
    case 's':
    case 'S':
        for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) set_add(set, static_cast<unsigned char>(c));
        break;
    default: return false;
    }
    if (letter == 'D' || letter == 'W' || letter == 'S') set_complement(set);
    return true;
}

// The byte of a single-byte escape: \n \t \r, any other byte itself.
unsigned char escaped_byte(char c) {
    switch (c) {
    case 'n': return '\n';
    case 't': return '\t';
    case 'r': return '\r';
    default: return static_cast<unsigned char>(c);
    }
}

// --- Compiler -------------------------------------------------------------------
//
// Recursive descent straight to instructions. Quantifiers work on the
// instructions of the item just parsed, which always stand at the end of
// the list: * and ? insert a SPLIT in front of the item, + appends one.
// Counted repetition appends further copies of the item's instructions;
// the copy is exactly what compiling the item's text again would give, and
// the compile-time peak of the item is checked so the instruction limit
// fails exactly where a recompilation would.

struct CompileFailure {
    std::string text;
};

struct Compiler {
    std::string_view pattern;
    size_t pos = 0;
    RegexProgram& program;
    // Highest instruction count reached so far; items measure their peak
    // against it.
    int32_t high_water = 0;

    [[noreturn]] void fail(const char* text) { throw CompileFailure{text}; }

    int32_t count() const { return static_cast<int32_t>(program.code.size()); }

    void grow_to(int32_t n) {
        if (n > kRegexMaxInstructions) fail(kMsgTooComplex);
        high_water = std::max(high_water, n);
    }

    int32_t emit(RegexOp op, int32_t x = -1, int32_t y = -1, uint8_t byte = 0, int32_t set = -1) {
        grow_to(count() + 1);
        program.code.push_back({op, byte, set, x, y});
        return count() - 1;
    }

    int32_t emit_set(const RegexByteSet& set) {
        program.sets.push_back(set);
        return emit(RegexOp::Set, -1, -1, 0, static_cast<int32_t>(program.sets.size()) - 1);
    }

    // Inserts an instruction at `at`, moving the item behind it up by one.
    // Targets beyond `at` follow their instruction; a target equal to `at`
    // now reaches the inserted instruction, which is how a jump to the
    // item enters its loop head.
    void insert(int32_t at, RegexInstruction in) {
        grow_to(count() + 1);
        for (RegexInstruction& old : program.code) {
            if (old.x > at) old.x += 1;
            if (old.y > at) old.y += 1;
        }
        program.code.insert(program.code.begin() + at, in);
    }

    // An alternation: branches separated by |, up to the end or a ).
    void parse_alternation() {
        int32_t head = emit(RegexOp::Jump);
        int32_t first = count();
        while (pos < pattern.size() && pattern[pos] != ')' && pattern[pos] != '|') {
            char c = pattern[pos];
            if (c == '*' || c == '+' || c == '?' || c == '{') fail_nothing_to_repeat(c);
            int32_t item_start = count();
            int32_t water_before = high_water;
            high_water = item_start;
            parse_item();
            int32_t item_peak = high_water - item_start;
            high_water = std::max(high_water, water_before);
            apply_quantifier(item_start, item_peak);
        }
        if (pos < pattern.size() && pattern[pos] == '|') {
            int32_t jump = emit(RegexOp::Jump);
            pos += 1;
            int32_t second = count();
            parse_alternation();
            program.code[head] = {RegexOp::Split, 0, -1, first, second};
            program.code[jump].x = count();
        } else {
            program.code[head].x = first;
        }
    }

    [[noreturn]] void fail_nothing_to_repeat(char c) {
        char text[64];
        std::snprintf(text, sizeof text, kMsgNothingToRepeat, c);
        throw CompileFailure{text};
    }

    void parse_item() {
        if (pos >= pattern.size()) fail(kMsgUnexpectedEnd);
        char c = pattern[pos++];
        switch (c) {
        case '(':
            if (pos < pattern.size() && pattern[pos] == '?') fail(kMsgExtension);
            parse_alternation();
            if (pos >= pattern.size() || pattern[pos] != ')') fail(kMsgMissingParen);
            pos += 1;
            return;
        case '[': parse_set(); return;
        case '\\': {
            if (pos >= pattern.size()) fail(kMsgTrailingBackslash);
            char e = pattern[pos++];
            RegexByteSet set;
            if (class_escape_set(e, set)) emit_set(set);
            else if (e == 'b') emit(RegexOp::WordEdge);
            else if (e == 'B') emit(RegexOp::NotWordEdge);
            else emit(RegexOp::Char, -1, -1, escaped_byte(e));
            return;
        }
        case '.': emit(RegexOp::Any); return;
        case '^': emit(RegexOp::Begin); return;
        case '$': emit(RegexOp::End); return;
        default: emit(RegexOp::Char, -1, -1, static_cast<unsigned char>(c)); return;
        }
    }

    // A byte set after its [. Members are single bytes.
    void parse_set() {
        RegexByteSet set = {};
        bool negated = false;
        bool any_member = false;
        if (pos < pattern.size() && pattern[pos] == '^') {
            negated = true;
            pos += 1;
        }
        for (;;) {
            if (pos >= pattern.size()) fail(kMsgUnclosedSet);
            char c = pattern[pos];
            if (c == ']' && any_member) {
                pos += 1;
                break;
            }
            any_member = true;
            if (c == '\\') {
                if (pos + 1 >= pattern.size()) fail(kMsgUnclosedSet);
                char e = pattern[pos + 1];
                pos += 2;
                RegexByteSet cls;
                if (class_escape_set(e, cls)) set_add_all(set, cls);
                else set_add(set, escaped_byte(e));
                continue;
            }
            if (pos + 2 < pattern.size() && pattern[pos + 1] == '-' && pattern[pos + 2] != ']') {
                set_add_range(set, static_cast<unsigned char>(c), static_cast<unsigned char>(pattern[pos + 2]));
                pos += 3;
                continue;
            }
            set_add(set, static_cast<unsigned char>(c));
            pos += 1;
        }
        if (negated) set_complement(set);
        emit_set(set);
    }

    // Reads a decimal number at pos; values beyond the limit are kept just
    // above it so that long digit runs cannot overflow.
    int read_number() {
        int n = 0;
        while (pos < pattern.size() && pattern[pos] >= '0' && pattern[pos] <= '9') {
            n = std::min(n * 10 + (pattern[pos] - '0'), kRegexMaxRepeat + 1);
            pos += 1;
        }
        return n;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Parses {n}, {n,} or {n,m} at pos. Returns false, leaving pos where it
    // was, when the text is not a counted quantifier; max is -1 for {n,}.
    bool parse_counts(int& min, int& max) {
        size_t saved = pos;
        pos += 1;  // the {
        if (pos >= pattern.size() || !is_digit(pattern[pos])) {
            pos = saved;
            return false;
        }
        min = read_number();
        max = min;
        if (pos < pattern.size() && pattern[pos] == ',') {
            pos += 1;
            if (pos < pattern.size() && is_digit(pattern[pos])) max = read_number();
            else max = -1;
        }
        if (pos >= pattern.size() || pattern[pos] != '}') {
            pos = saved;
            return false;
        }
        pos += 1;
        return true;
    }

    void star(int32_t s) {
        insert(s, {RegexOp::Split, 0, -1, s + 1, -1});
        emit(RegexOp::Jump, s);
        program.code[s].y = count();
    }

    void optional(int32_t s) {
        insert(s, {RegexOp::Split, 0, -1, s + 1, -1});
        program.code[s].y = count();
    }

    // Appends a copy of `item` (instructions based at 0), checking the
    // peak its compilation reached.
    void append_copy(const std::vector<RegexInstruction>& item, int32_t peak) {
        grow_to(count() + peak);
        int32_t base = count();
        for (RegexInstruction in : item) {
            if (in.x >= 0) in.x += base;
            if (in.y >= 0) in.y += base;
            program.code.push_back(in);
        }
    }

    void optional_copy(const std::vector<RegexInstruction>& item, int32_t peak) {
        int32_t split = emit(RegexOp::Split, count() + 1);
        append_copy(item, peak);
        program.code[split].y = count();
    }

    void apply_quantifier(int32_t s, int32_t peak) {
        if (pos >= pattern.size()) return;
        char q = pattern[pos];
        if (q == '*' || q == '+' || q == '?') {
            pos += 1;
            if (q == '*') star(s);
            else if (q == '+') emit(RegexOp::Split, s, count() + 1);
            else optional(s);
            return;
        }
        int min = 0, max = 0;
        if (q != '{' || !parse_counts(min, max)) return;
        if (min > kRegexMaxRepeat || max > kRegexMaxRepeat) fail(kMsgRepeatTooLarge);
        if (max >= 0 && max < min) fail(kMsgRangeReversed);

        // The item's instructions relative to its start, for the copies.
        std::vector<RegexInstruction> item(program.code.begin() + s, program.code.end());
        for (RegexInstruction& in : item) {
            if (in.x >= 0) in.x -= s;
            if (in.y >= 0) in.y -= s;
        }
        if (min == 0) {
            if (max == 0) {
                // {0} (and {0,0}) match the empty text: the item goes.
                program.code.resize(static_cast<size_t>(s));
            } else if (max < 0) {
                star(s);
            } else {
                optional(s);
                for (int i = 1; i < max; ++i) optional_copy(item, peak);
            }
            return;
        }
        for (int i = 1; i < min; ++i) append_copy(item, peak);
        if (max < 0) {
            int32_t copy = count();
            append_copy(item, peak);
            star(copy);
        } else {
            for (int i = min; i < max; ++i) optional_copy(item, peak);
        }
    }

    void compile() {
        if (pattern.empty()) fail(kMsgEmptyPattern);
        if (pattern.size() > kRegexMaxPatternBytes) {
            char text[96];
            std::snprintf(text, sizeof text, kMsgPatternTooLong, static_cast<int>(kRegexMaxPatternBytes));
            throw CompileFailure{text};
        }
        program.code.reserve(128);
        parse_alternation();
        if (pos < pattern.size()) fail(kMsgStrayParen);
        emit(RegexOp::Match);
    }
};

bool assertion_holds(RegexOp op, int context) {
    bool before = context & 4, at = context & 8;
    switch (op) {
    case RegexOp::Begin: return context & 1;
    case RegexOp::End: return context & 2;
    case RegexOp::WordEdge: return before != at;
    case RegexOp::NotWordEdge: return before == at;
    default: return true;
    }
}

// Walks every instruction reachable from instruction 0 without consuming
// a byte, in one start context: the bytes the consuming ones accept go
// into `first`; reaching MATCH means an empty match, which no byte rules
// out. Returns whether an assertion was met on the way.
bool walk_start(const RegexProgram& program, int context, bool& empty_match, RegexByteSet& first) {
    std::vector<bool> seen(program.code.size());
    std::vector<int32_t> todo{0};
    bool met_assertion = false;
    empty_match = false;
    first = {};
    while (!todo.empty()) {
        int32_t pc = todo.back();
        todo.pop_back();
        if (seen[pc]) continue;
        seen[pc] = true;
        const RegexInstruction& in = program.code[pc];
        switch (in.op) {
        case RegexOp::Char: set_add(first, in.byte); break;
        case RegexOp::Any:
            for (uint64_t& w : first.bits) w = ~uint64_t{0};
            break;
        case RegexOp::Set: set_add_all(first, program.sets[in.set]); break;
        case RegexOp::Split: todo.push_back(in.y), todo.push_back(in.x); break;
        case RegexOp::Jump: todo.push_back(in.x); break;
        case RegexOp::Match: empty_match = true; break;
        default:
            met_assertion = true;
            if (assertion_holds(in.op, context)) todo.push_back(pc + 1);
        }
    }
    return met_assertion;
}

void note_assertions(RegexProgram& program) {
    program.has_assertions = false;
    for (const RegexInstruction& in : program.code)
        if (in.op == RegexOp::Begin || in.op == RegexOp::End || in.op == RegexOp::WordEdge ||
            in.op == RegexOp::NotWordEdge)
            program.has_assertions = true;
}

void build_start_filter(RegexProgram& program) {
    RegexStartFilter& f = program.start;
    f = RegexStartFilter{};
    bool empty_match;
    f.uses_context = walk_start(program, 0, empty_match, f.first[0]);
    f.skippable[0] = !empty_match;
    if (f.uses_context) {
        for (int c = 1; c < kRegexStartContexts; ++c) {
            walk_start(program, c, empty_match, f.first[c]);
            f.skippable[c] = !empty_match;
        }
        return;
    }
    int count = 0;
    for (int b = 0; b < 256; ++b) {
        f.first_byte[b] = set_has(f.first[0], static_cast<unsigned char>(b));
        if (f.first_byte[b]) ++count, f.single_byte = b;
    }
    if (count != 1) f.single_byte = -1;
}

}  // namespace

bool regex_compile(std::string_view pattern, RegexProgram& program, std::string& error) {
    program.code.clear();
    program.sets.clear();
    Compiler compiler{pattern, 0, program};
    try {
        compiler.compile();
        build_start_filter(program);
        note_assertions(program);
        return true;
    } catch (const CompileFailure& failure) {
        error = failure.text.empty() ? kMsgCompileFailed : failure.text;
    } catch (const std::bad_alloc&) {
        error = kMsgOutOfMemory;
    }
    program.code.clear();
    program.sets.clear();
    return false;
}

// --- Matcher ----------------------------------------------------------------------
//
// Backtracking with an explicit stack instead of native recursion: a SPLIT
// pushes its y branch with the position and the path length it was taken
// at, and every failing test resumes the most recent one. One step is
// counted on entering a match attempt, after every instruction that lets
// the match go on, and on every fallback to a y branch.

RegexMatcher regex_matcher(const RegexProgram& program, std::string_view subject) {
    RegexMatcher m;
    m.program = &program;
    m.subject = subject;
    return m;
}

namespace {

bool count_step(RegexMatcher& m) {
    if (++m.steps > m.step_limit) m.over_limit = true;
    return !m.over_limit;
}

bool word_before(std::string_view s, size_t p) { return p > 0 && is_word_byte(static_cast<unsigned char>(s[p - 1])); }

bool word_at(std::string_view s, size_t p) { return p < s.size() && is_word_byte(static_cast<unsigned char>(s[p])); }

// One match attempt at `pos`; on success `end` is where the match ends.
// The step count lives in a local while the attempt runs and is stored
// back on every way out.
bool match_at(RegexMatcher& m, size_t start_pos, size_t& end) {
    const RegexInstruction* code = m.program->code.data();
    const RegexByteSet* sets = m.program->sets.data();
    const unsigned char* s = reinterpret_cast<const unsigned char*>(m.subject.data());
    const size_t n = m.subject.size();
    const int64_t limit = m.step_limit;
    int64_t steps = m.steps;
    std::vector<RegexMatcher::Backtrack>& stack = m.stack;
    stack.clear();
    bool matched = false;
    int32_t pc = 0;
    size_t p = start_pos;
    size_t reach = start_pos;  // one past the furthest position tested
    int32_t path = 0;
    if (++steps > limit) {
        m.over_limit = true;
        m.steps = steps;
        return false;
    }
    for (;;) {
        if (++path > kRegexMaxPath) {
            m.over_limit = true;
            break;
        }
        const RegexInstruction& in = code[pc];
        bool ok = false;
        switch (in.op) {
        case RegexOp::Char:
            reach = std::max(reach, p + 1);
            ok = p < n && s[p] == in.byte;
            if (ok) p += 1, pc += 1;
            break;
        case RegexOp::Any:
            ok = p < n;
            if (ok) {
                p += 1;
                while (p < n && (s[p] & 0xC0) == 0x80) p += 1;
                pc += 1;
            }
            reach = std::max(reach, p + 1);
            break;
        case RegexOp::Set:
            reach = std::max(reach, p + 1);
            ok = p < n && set_has(sets[in.set], s[p]);
            if (ok) p += 1, pc += 1;
            break;
        case RegexOp::Split: {
            // A first branch that opens with a byte test failing here
            // would be pushed, fail at once and fall back to y: go to y
            // directly, charging the same two steps and leaving the path
            // where the fallback leaves it. Close to a limit the long way
            // runs, so that it hits the limit exactly where it would.
            const RegexInstruction& first = code[in.x];
            reach = std::max(reach, p + 1);
            bool first_fails = (first.op == RegexOp::Char && !(p < n && s[p] == first.byte)) ||
                               (first.op == RegexOp::Set && !(p < n && set_has(sets[first.set], s[p])));
            if (first_fails && m.shortcuts && path < kRegexMaxPath && steps + 2 <= limit) {
                steps += 2;
                pc = in.y;
                continue;
            }
            stack.push_back({in.y, static_cast<int32_t>(p), path});
            pc = in.x;
            ok = true;
            break;
        }
        case RegexOp::Jump:
            pc = in.x;
            ok = true;
            break;
        case RegexOp::Match:
            end = p;
            matched = true;
            break;
        case RegexOp::Begin:
            ok = p == 0;
            pc += 1;
            break;
        case RegexOp::End:
            ok = p == n;
            pc += 1;
            break;
        case RegexOp::WordEdge:
            ok = word_before(m.subject, p) != word_at(m.subject, p);
            pc += 1;
            break;
        case RegexOp::NotWordEdge:
            ok = word_before(m.subject, p) == word_at(m.subject, p);
            pc += 1;
            break;
        }
        if (matched) break;
        if (!ok) {
            if (stack.empty()) break;
            RegexMatcher::Backtrack back = stack.back();
            stack.pop_back();
            pc = back.pc;
            p = static_cast<size_t>(back.pos);
            path = back.path;
        }
        if (++steps > limit) {
            m.over_limit = true;
            break;
        }
    }
    m.steps = steps;
    m.reach = reach;
    return matched;
}

}  // namespace

namespace {

int start_context(std::string_view s, size_t p) {
    return (p == 0 ? 1 : 0) | (p == s.size() ? 2 : 0) | (word_before(s, p) ? 4 : 0) | (word_at(s, p) ? 8 : 0);
}

// The first position from p on (at most n) whose byte may start a match
// of a program without start assertions.
size_t next_candidate(const RegexStartFilter& f, const unsigned char* s, size_t p, size_t n) {
    if (f.single_byte >= 0) {
        const void* hit = std::memchr(s + p, f.single_byte, n - p);
        return hit ? static_cast<size_t>(static_cast<const unsigned char*>(hit) - s) : n;
    }
    while (p < n && !f.first_byte[s[p]]) ++p;
    return p;
}

RegexMemoSlot& memo_slot(RegexMatcher& m, uint32_t key) {
    return m.memo[((key * uint32_t{2654435761}) >> 20) & (kRegexMemoSlots - 1)];
}

// Charges `count` skipped attempts of a known cost; false once over budget.
bool charge(RegexMatcher& m, int64_t cost, size_t count) {
    m.steps += cost * static_cast<int64_t>(count);
    if (m.steps > m.step_limit) m.over_limit = true;
    return !m.over_limit;
}

}  // namespace

// Searching counts one step per start position and then runs an attempt
// there. Attempts the start filter proves hopeless are not run; the first
// one of each start context is, to learn its cost, and the rest are
// charged that cost, so the budget runs out exactly where it would if
// every attempt ran. Likewise a failed attempt that looked at no more than
// the first kRegexMemoBytes bytes is remembered by those bytes, and an
// attempt at a later position starting with the same bytes is charged
// its cost instead of running, unless that would cross the budget: then
// it runs, to stop exactly where the budget ends.
bool regex_search(RegexMatcher& m, size_t from, size_t& start, size_t& end) {
    const RegexStartFilter& f = m.program->start;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(m.subject.data());
    const size_t n = m.subject.size();
    const bool memo_fits = m.shortcuts && !m.program->has_assertions;
    bool use_memo = memo_fits && !m.memo.empty();
    const bool use_memo_later = memo_fits && !use_memo;
    for (size_t p = from; p <= n; ++p) {
        if (m.over_limit) return false;
        int context = f.uses_context ? start_context(m.subject, p) : 0;
        if (f.skippable[context] && (p == n || !set_has(f.first[context], s[p]))) {
            int64_t& cost = m.skip_cost[context];
            if (cost < 0) {
                int64_t before = m.steps;
                if (!count_step(m)) return false;
                if (match_at(m, p, end)) {  // cannot happen: the filter ruled it out
                    start = p;
                    return true;
                }
                if (m.over_limit) return false;
                cost = m.steps - before;
            } else if (!charge(m, cost, 1)) {
                return false;
            }
            if (!f.uses_context && p < n) {
                size_t next = next_candidate(f, s, p + 1, n);
                if (!charge(m, cost, next - (p + 1))) return false;
                p = next - 1;
            }
            continue;
        }
        if (use_memo && p + kRegexMemoBytes <= n) {
            uint32_t key;
            std::memcpy(&key, s + p, sizeof key);
            RegexMemoSlot& slot = memo_slot(m, key);
            if (slot.cost >= 0 && slot.key == key && m.steps + 1 + slot.cost <= m.step_limit) {
                m.steps += 1 + slot.cost;
                continue;
            }
            int64_t before = m.steps;
            if (!count_step(m)) return false;
            if (match_at(m, p, end)) {
                start = p;
                return true;
            }
            if (m.over_limit) return false;
            if (m.reach <= p + kRegexMemoBytes) slot = {key, static_cast<int32_t>(m.steps - before - 1)};
            continue;
        }
        if (!count_step(m)) return false;
        if (match_at(m, p, end)) {
            start = p;
            return true;
        }
        if (m.over_limit) return false;
        if (use_memo_later && ++m.attempts == kRegexMemoAfter) {
            m.memo.assign(kRegexMemoSlots, RegexMemoSlot{0, -1});
            use_memo = true;
        }
    }
    return false;
}

// --- Builtins -----------------------------------------------------------------------

namespace {

// Checks the arguments of a builtin (all strings, the pattern second) and
// compiles its pattern.
void compile_args(RunState& rs, BuiltinArgs args, const char* name, size_t count, RegexProgram& program) {
    if (args.size() != count) raise_script_error(rs, 0, 0, kMsgArgCount, name, static_cast<int>(count));
    for (Value* v : args)
        if (v->kind != Kind::String) raise_script_error(rs, 0, 0, kMsgArgKind, name, kind_name(v));
    std::string error;
    if (!regex_compile(text_view(args[1]), program, error))
        raise_script_error(rs, 0, 0, kMsgCompileError, error.c_str());
}

// A search that raises when the matcher ran over one of its limits.
bool search_or_raise(RunState& rs, RegexMatcher& m, size_t from, size_t& start, size_t& end) {
    bool found = regex_search(m, from, start, end);
    if (m.over_limit) raise_script_error(rs, 0, 0, "%s", kMsgOverLimit);
    return found;
}

Value* b_regex_match(RunState& rs, BuiltinArgs args) {
    RegexProgram program;
    compile_args(rs, args, "正则匹配", 2, program);
    RegexMatcher m = regex_matcher(program, text_view(args[0]));
    size_t start, end;
    return bool_value(search_or_raise(rs, m, 0, start, end));
}

Value* b_regex_find(RunState& rs, BuiltinArgs args) {
    RegexProgram program;
    compile_args(rs, args, "正则找", 2, program);
    RegexMatcher m = regex_matcher(program, text_view(args[0]));
    size_t start, end;
    if (!search_or_raise(rs, m, 0, start, end)) return new_int(rs, -1);
    return new_int(rs, static_cast<int64_t>(start));
}

Value* b_regex_find_all(RunState& rs, BuiltinArgs args) {
    RegexProgram program;
    compile_args(rs, args, "正则全找", 2, program);
    std::string_view s = text_view(args[0]);
    RegexMatcher m = regex_matcher(program, s);
    // A limit hit after some texts were appended leaves the list
    // unreferenced for the sweep.
    Value* found = new_list(rs);
    ListStringAppender texts(rs, found);
    size_t c = 0, start, end;
    while (c <= s.size() && search_or_raise(rs, m, c, start, end)) {
        texts.append(s.substr(start, end - start));
        c = end == start ? start + 1 : end;
    }
    return found;
}

// Appends to the output of 正则替换, which must stay a valid string.
void append_output(RunState& rs, std::string& out, const char* bytes, size_t n) {
    if (n > static_cast<size_t>(INT32_MAX - 1) - out.size()) raise_script_error(rs, 0, 0, "%s", kMsgOutOfMemory);
    try {
        out.append(bytes, n);
    } catch (const std::bad_alloc&) {
        raise_script_error(rs, 0, 0, "%s", kMsgOutOfMemory);
    }
}

Value* b_regex_replace(RunState& rs, BuiltinArgs args) {
    RegexProgram program;
    compile_args(rs, args, "正则替换", 3, program);
    std::string_view s = text_view(args[0]);
    std::string_view r = text_view(args[2]);
    RegexMatcher m = regex_matcher(program, s);
    std::string out;
    size_t d = 0, start, end;
    while (search_or_raise(rs, m, d, start, end)) {
        append_output(rs, out, s.data() + d, start - d);
        // "$0" stands for the matched text; every other byte is copied.
        size_t from = 0;
        for (size_t i = 0; i + 1 < r.size(); ++i) {
            if (r[i] == '$' && r[i + 1] == '0') {
                append_output(rs, out, r.data() + from, i - from);
                append_output(rs, out, s.data() + start, end - start);
                from = i + 2;
                i += 1;
            }
        }
        append_output(rs, out, r.data() + from, r.size() - from);
        d = end;
        if (end == start) {
            if (start == s.size()) break;
            append_output(rs, out, s.data() + start, 1);
            d = start + 1;
        }
    }
    append_output(rs, out, s.data() + d, s.size() - d);
    return new_string(rs, out);
}

Value* b_regex_split(RunState& rs, BuiltinArgs args) {
    RegexProgram program;
    compile_args(rs, args, "正则分割", 2, program);
    std::string_view s = text_view(args[0]);
    RegexMatcher m = regex_matcher(program, s);
    Value* pieces = new_list(rs);
    ListStringAppender texts(rs, pieces);
    size_t c = 0, d = 0, start, end;
    while (c <= s.size() && search_or_raise(rs, m, c, start, end)) {
        if (end == start) {
            c = start + 1;
            continue;
        }
        texts.append(s.substr(d, start - d));
        c = d = end;
    }
    texts.append(s.substr(d));
    return pieces;
}

}  // namespace

void register_regex_builtins(RunState& rs) {
    register_builtin(rs, "正则匹配", b_regex_match);
    register_builtin(rs, "正则找", b_regex_find);
    register_builtin(rs, "正则全找", b_regex_find_all);
    register_builtin(rs, "正则替换", b_regex_replace);
    register_builtin(rs, "正则分割", b_regex_split);
}

}  // namespace vok
