// Runs every generated program under both executors and requires the same
// printed text and the same final error from each.
//
// The input bytes are not a script: they are the decisions of a generator
// that writes small Vok programs from the language's grammar (arithmetic at
// the edges of integers and floats, strings, lists, dicts, functions,
// closures, methods, 试/捕/抛, 若, 当 and 每 with 断 and 跳, 返回 from loops,
// builtins hidden by later definitions), so libFuzzer's mutations move
// through the grammar. Every program is valid by construction; once the
// bytes run out each choice takes its simplest option and the program ends.
//
// Each program runs in a fresh run state on the virtual machine and in
// another on the tree walker (VOK_SHUBIAN set). A disagreement aborts, after
// the program and both outcomes have been written to standard error. With
// VOK_DIFF_SHOW set every program and its outcomes are written there, to
// see what the generator makes of an input.
//
// The executors differ on purpose in a few places (the cases of
// tests/cases/walker/differences.vokt and the cases marked "executor: vm");
// the generator keeps out of them, and the oracle smooths the rest:
// - 且 and 或 give the deciding operand on the machine and a boolean in the
//   walker, so their right operand is always a boolean.
// - A variable ordered against a number literal (<, <=, >, >=) is one fused
//   instruction on the machine: IEEE for NaN, "无法比较 %s 与 数值" for a
//   non-number. Only loop counters, which always hold small integers, are
//   ordered against a bare literal; any other variable meets "(literal + 0)".
// - The walker evaluates an assignment's value before its target, and
//   checks a callee and looks up a called member before the arguments. So
//   every callee is a function (names that only ever hold functions, members
//   that always exist, closures called behind a 类型 check), and a store
//   into an element names its list or dict and its key plainly and takes a
//   value without calls of script functions or assignments, which could
//   rebind those names.
// - 每 walks only lists and dicts in the walker, but also the bytes of a
//   text on the machine, which looks 长度 up by name for every 每. So 每
//   walks only lists and dicts (names meant for them never get anything
//   else), and 长度 is never redefined.
// - The machine refuses a misplaced 断 or 跳, or a second one in a loop,
//   before anything runs; the generator counts them per loop.
// - The walker allows 200 nested calls, the machine 100000: recursion counts
//   a depth down from a literal, callables only call callables made before
//   them, and a program whose run reports "调用层数过深" is not compared.
// - The messages of a wrong argument count and of calling a non-function
//   differ in wording; the oracle drops the difference.
// - 引擎, 时间, 随机 and every builtin that reaches files, processes,
//   sockets or the clock are left out; 内存 only guards the heap (below).
// Every loop pass and every call also counts against a budget that ends the
// program with a thrown "预算用尽", and a program whose heap grows past a
// limit throws "内存用尽" (a program that does so is not compared: the
// executors free at different moments), so every program ends quickly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "core/runner.h"
#include "platform/filesystem.h"
#include "platform/platform.h"

namespace {

// ---------------------------------------------------------------------------
// The decision stream.

class Decisions {
public:
    Decisions(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // A number below n. Once the input is used up every choice is 0, the
    // simplest option, so generation always comes to an end.
    uint32_t below(uint32_t n) {
        if (n <= 1 || pos_ >= size_) return 0;
        return data_[pos_++] % n;
    }
    bool one_in(uint32_t n) { return !done() && below(n) == 0; }
    bool done() const { return pos_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Vocabulary of the generated programs.

// The kind of value an expression is meant to give. Every value name is
// meant for one kind and mostly gets values of it, so that programs get
// past their first statements; now and then any kind goes anywhere.
enum class Want { Number, Text, List, Dict, Bool, Any };

struct ValueName {
    const char* name;
    Want kind;
};
// Names for values, each meant for one kind. The prelude binds all of
// them, so reading one never fails.
constexpr ValueName kValueNames[] = {{"甲", Want::Number}, {"乙", Want::Number}, {"x", Want::Number},
                                     {"丙", Want::Text},   {"y", Want::Text},    {"丁", Want::List},
                                     {"列", Want::List},   {"表", Want::Dict}};
// Names that always hold a dict carrying every method; only their members
// are read or stored, so no other name ever holds these dicts.
constexpr const char* kObjects[] = {"物", "人"};
struct Key {
    const char* name;
    Want kind;
};
constexpr Key kKeys[] = {{"名", Want::Text}, {"值", Want::Number}, {"数", Want::Number}, {"a", Want::Any}};
// Parameter names; value names among them hide the globals. Names meant
// for lists and dicts are never rebound to anything else (see
// collection()), so they are no parameters, loop items or error variables.
constexpr const char* kParams[] = {"参", "参二", "甲", "丙", "y"};

struct Callable {
    const char* name;
    int arity;
};
// Functions the program defines and redefines. A body of callable k calls
// only callables below k (and 递 itself with a smaller depth), and a name
// is only rebound to a callable below it, so calls always end.
constexpr Callable kCallables[] = {{"加一", 1}, {"合并", 2}, {"g", 0}, {"递", 2}, {"h", 1}, {"变换", 1}};
constexpr int kCallableCount = static_cast<int>(std::size(kCallables));
constexpr int kRecursive = 3;  // 递: its first parameter 深 counts down to 0
// Methods of every object; method k calls methods below k and any callable
// (callables never call methods).
constexpr Callable kMethods[] = {{"说", 0}, {"算", 1}, {"合", 2}};
constexpr int kMethodCount = static_cast<int>(std::size(kMethods));
// Builtins that the program may hide with a function of its own; their
// replacements call no user function and none of these builtins.
constexpr Callable kReplaceable[] = {{"转字", 1}, {"类型", 1}, {"取整", 1}, {"键", 1}, {"绝对值", 1}};

enum class Shape { Name, Literal, Other };

struct Literal {
    const char* text;
    Shape shape;
};
constexpr Literal kIntegers[] = {
    // Small ones first: the ones a short input picks.
    {"0", Shape::Literal},
    {"1", Shape::Literal},
    {"2", Shape::Literal},
    {"3", Shape::Literal},
    {"7", Shape::Literal},
    {"(-1)", Shape::Other},
    {"10", Shape::Literal},
    {"255", Shape::Literal},
    {"65535", Shape::Literal},
    {"65536", Shape::Literal},
    {"2147483647", Shape::Literal},
    {"4294967296", Shape::Literal},
    {"9007199254740991", Shape::Literal},
    {"9007199254740992", Shape::Literal},
    {"9007199254740993", Shape::Literal},
    {"4611686018427387904", Shape::Literal},
    {"9223372036854775807", Shape::Literal},
    {"99999999999999999999", Shape::Literal},
    {"0xffffffffffffffff", Shape::Literal},
    {"0x8000000000000000", Shape::Literal},
    {"(-9223372036854775807 - 1)", Shape::Other},
};
constexpr Literal kFloats[] = {
    {"0.5", Shape::Literal},
    {"1.5", Shape::Literal},
    {"0.0", Shape::Literal},
    {"2.0", Shape::Literal},
    {"0.1", Shape::Literal},
    {"3.0", Shape::Literal},
    {"1000000000000000.0", Shape::Literal},
    {"9007199254740993.0", Shape::Literal},
    {"123456789012345678901234567890.0", Shape::Literal},
    {"0.000000000000000000001", Shape::Literal},
    {"99999999999999999999999999999999999999999999999999999999999.5", Shape::Literal},
    {"(-0.0)", Shape::Other},
    // Infinities, NaN and the ends of the double range come from text
    // (转数 is never replaced).
    {"转数(\"inf\")", Shape::Other},
    {"转数(\"-inf\")", Shape::Other},
    {"转数(\"nan\")", Shape::Other},
    {"转数(\"1e308\")", Shape::Other},
    {"转数(\"5e-324\")", Shape::Other},
};
constexpr const char* kStrings[] = {
    "\"a\"",   "\"\"",     "\"ab\"",  "\"中文\"", "\"1\"",   "\"abc\"",     "\"中\"",      "\"12abc\"", "\"3.5\"",
    "\" 7\"", "\"-0\"", "\"0x10\"", "\"inf\"", "\"nan\"", "\"真\"", "\"a\\\"b\"", "\"行\\n\"", "\"名\"",    "\"值\"",
};

// The line every call and every loop pass begins with; a loop pass also
// checks the heap, since only loops can keep doubling a text or a list.
constexpr const char* kBudgetLine = "预算 = 预算 + 1 若 预算 > 2000 抛 \"预算用尽\" 终";
// The heap's size differs between the executors, so the message is also
// printed: a 试 that swallows it must not hide that the program went too
// far to be compared.
constexpr const char* kHeapLine = "若 内存().堆 > 2000000 打印(\"内存用尽\") 抛 \"内存用尽\" 终";

constexpr int kMaxDepth = 3;    // expression nesting
constexpr int kMaxNesting = 3;  // statement nesting
constexpr int kMaxTopStatements = 24;

// ---------------------------------------------------------------------------
// The generator.

struct Expr {
    std::string text;
    Shape shape = Shape::Other;
    bool small_integer = false;  // a name that always holds a small integer
    bool atomic = true;          // can stand as an operand without parentheses
};

// Which calls an expression may make.
enum class Calls {
    Any,
    Builtins,       // no script function: nothing the expression runs can rebind a name
    FixedBuiltins,  // not even the replaceable builtins (inside a replacement)
};

struct NameInfo {
    std::string text;
    Want kind;
    bool small_integer = false;
};

struct Loop {
    bool broke = false;
    bool skipped = false;
};

// What the code being written may do, for one function body (or the
// program's top level).
struct Frame {
    bool in_function = false;
    bool module = false;  // the top level of the module
    bool is_method = false;
    int callable_limit = kCallableCount;
    int method_limit = kMethodCount;
    bool recursive = false;  // the body of 递: calls 递(深 - 1, ...)
    Calls calls = Calls::Any;
    std::vector<NameInfo> names;            // readable besides the value names
    std::vector<NameInfo> assignable;       // rebindable besides the value names
    std::vector<std::string> hidden;        // builtin names bound to values here
    std::vector<Callable> local_functions;  // nested functions made so far
    std::vector<Loop> loops;
    int nesting = 0;
};

class Generator {
public:

    // `module_path` is where the module will lie; the program names it in
    // its 导入 statements.
    Generator(Decisions& d, std::string module_path) : d_(d), module_path_(std::move(module_path)) {}

    // The module first: the program's 导入 statements run it (once per
    // run, in the scope of the first 导入 reached).
    std::string module() {
        Frame top;
        top.module = true;
        top_level(top, d_.below(7));
        std::string text;
        text.swap(out_);
        return text;
    }

    std::string program() {
        prelude();
        Frame top;
        top_level(top, kMaxTopStatements);
        line("打印(甲, 乙, x, 丙, y, 丁, 列, 表)");
        line("打印(物.名, 物.值, 物.数, 人.值, 人.a)");
        return out_;
    }

private:
    void top_level(Frame& top, uint32_t most) {
        for (uint32_t i = 0; i < most && !d_.done(); ++i) {
            // Most top-level statements catch their errors, so that one
            // failing statement does not end the program.
            if (d_.below(3) == 0) {
                statement(top);
                continue;
            }
            open("试");
            statement(top);
            between("捕 错");
            line("打印(\"捕\", 错)");
            close();
        }
    }

    // --- writing

    void line(const std::string& text) {
        out_.append(static_cast<size_t>(indent_) * 4, ' ');
        out_ += text;
        out_ += '\n';
    }
    void open(const std::string& text) {
        line(text);
        ++indent_;
    }
    void close() {
        --indent_;
        line("终");
    }
    // A line at the level of the statement that opened the block.
    void between(const std::string& text) {
        --indent_;
        line(text);
        ++indent_;
    }
    void budget() { line(kBudgetLine); }
    void loop_budget() {
        line(kBudgetLine);
        line(kHeapLine);
    }

    template <class T, size_t N>
    const T& pick(const T (&table)[N]) {
        return table[d_.below(N)];
    }
    // Mostly one of the first `common` entries.
    template <class T, size_t N>
    const T& pick_small(const T (&table)[N], uint32_t common) {
        return d_.below(4) ? table[d_.below(common)] : pick(table);
    }

    // --- the prelude: every name a program relies on exists from the start

    void prelude() {
        line("设 预算 = 0");
        line("设 闭包们 = []");
        for (const ValueName& v : kValueNames) line(std::string("设 ") + v.name + " = " + initial(v.kind));
        for (const char* object : kObjects) {
            line(std::string("设 ") + object + " = {名: \"" + object + "\", 值: " + pick(kIntegers).text + ", 数: " +
                 pick(kFloats).text + ", a: 空}");
            line(std::string("方法 ") + object + ".说() 返回 本.名 终");
            line(std::string("方法 ") + object + ".算(参) 返回 [本.值, 参] 终");
            line(std::string("方法 ") + object + ".合(参, 参二) 返回 [本.名, 参, 参二] 终");
        }
        line("函数 加一(参) 返回 参 + 1 终");
        line("函数 合并(参, 参二) 返回 [参, 参二] 终");
        line("函数 g() 返回 0 终");
        line("函数 递(深, 参) 若 深 <= 0 返回 参 终 返回 递(深 - 1, 参) 终");
        line("函数 h(参) 返回 参 终");
        line("函数 变换(参) 返回 参 终");
    }

    // A literal of the kind, for the prelude.
    std::string initial(Want kind) {
        switch (kind) {
        case Want::Number: return d_.below(3) ? integer().text : pick(kFloats).text;
        case Want::Text: return pick(kStrings);
        case Want::List: {
            static const char* const kLists[] = {"[1, 2, 3]", "[]", "[\"a\", 2.5, [1]]", "[0, 空, 真]"};
            return pick(kLists);
        }
        default: {
            static const char* const kDicts[] = {"{名: \"表\", 值: 1}", "{}", "{a: [1], k: \"v\"}"};
            return pick(kDicts);
        }
        }
    }

    // --- names

    // A readable name meant for `kind` (any name for Want::Any), or empty.
    Expr name(const Frame& f, Want kind) {
        std::vector<Expr> options;
        for (const ValueName& v : kValueNames)
            if (kind == Want::Any || v.kind == kind) options.push_back({v.name, Shape::Name});
        for (const NameInfo& n : f.names) {
            if (kind != Want::Any && n.kind != kind && n.kind != Want::Any) continue;
            Expr e{n.text, Shape::Name};
            e.small_integer = n.small_integer;
            options.push_back(e);
        }
        if (options.empty()) return {};
        return options[d_.below(static_cast<uint32_t>(options.size()))];
    }

    // A name a statement may rebind, and the kind it is meant for.
    NameInfo target(const Frame& f, bool numbers_only = false) {
        std::vector<NameInfo> options;
        for (const ValueName& v : kValueNames)
            if (!numbers_only || v.kind == Want::Number) options.push_back({v.name, v.kind});
        for (const NameInfo& n : f.assignable)
            if (!numbers_only || n.kind == Want::Number) options.push_back(n);
        return options[d_.below(static_cast<uint32_t>(options.size()))];
    }

    bool may_call(const Frame& f, const char* builtin, Calls calls) const {
        if (calls == Calls::FixedBuiltins) {
            for (const Callable& c : kReplaceable)
                if (std::strcmp(c.name, builtin) == 0) return false;
        }
        for (const std::string& h : f.hidden)
            if (h == builtin) return false;
        return true;
    }

    // --- expressions

    static std::string operand(const Expr& e) { return e.atomic ? e.text : "(" + e.text + ")"; }
    static Expr compound(std::string text) {
        Expr e{std::move(text)};
        e.atomic = false;
        return e;
    }

    Expr expr(Frame& f, Want want, int depth, Calls calls) {
        // Now and then a value of another kind, for the error paths.
        if (depth < kMaxDepth && d_.one_in(20)) want = static_cast<Want>(d_.below(6));
        return of_kind(f, want, depth, calls);
    }

    // A value for a name meant for `kind`: lists and dicts strictly.
    Expr value_for(Frame& f, Want kind, Calls calls) {
        if (kind == Want::List || kind == Want::Dict) return collection(f, kind, 0, calls);
        return expr(f, kind, 0, calls);
    }

    Expr of_kind(Frame& f, Want want, int depth, Calls calls) {
        switch (want) {
        case Want::Number: return number(f, depth, calls);
        case Want::Text: return text(f, depth, calls);
        case Want::List: return list(f, depth, calls);
        case Want::Dict: return dict(f, depth, calls);
        case Want::Bool: return boolean(f, depth, calls);
        case Want::Any: return any(f, depth, calls);
        }
        return {"空"};
    }

    std::string arguments(Frame& f, int count, int depth, Calls calls) {
        std::string out;
        for (int i = 0; i < count; ++i) {
            if (i) out += ", ";
            out += expr(f, Want::Any, depth + 1, calls).text;
        }
        return out;
    }

    Expr integer() {
        const Literal& l = d_.below(2) ? kIntegers[d_.below(6)] : pick(kIntegers);
        return {l.text, l.shape};
    }
    Expr small_index(const Frame& f) {
        if (d_.below(3) == 0) {
            Expr n = name(f, Want::Number);
            if (n.small_integer) return n;
        }
        return {std::to_string(d_.below(4)), Shape::Literal};
    }

    // A chain of operands joined by + - * / %.
    Expr number(Frame& f, int depth, Calls calls) {
        Expr first = number_atom(f, depth, calls);
        uint32_t more = depth >= kMaxDepth || d_.below(3) ? 0 : 1 + d_.below(3);
        if (more == 0) return first;
        static const char* const kOps[] = {" + ", " - ", " * ", " + ", " / ", " % ", " - "};
        std::string out = operand(first);
        for (uint32_t i = 0; i < more; ++i) out += pick(kOps) + operand(number_atom(f, depth + 1, calls));
        return compound(out);
    }

    Expr number_atom(Frame& f, int depth, Calls calls) {
        if (depth >= kMaxDepth) {
            if (d_.below(2)) return integer();
            Expr n = name(f, Want::Number);
            return n.text.empty() ? integer() : n;
        }
        switch (d_.below(15)) {
        case 0:
        case 1: return integer();
        case 2: {
            const Literal& l = pick_small(kFloats, 4);
            return {l.text, l.shape};
        }
        case 3:
        case 4:
        case 5: {
            Expr n = name(f, Want::Number);
            return n.text.empty() ? integer() : n;
        }
        case 6: return {"(-" + operand(number_atom(f, depth + 1, calls)) + ")"};
        case 7: {
            Want of = d_.below(2) ? Want::Text : Want::List;
            return {"长度(" + expr(f, of, depth + 1, calls).text + ")"};
        }
        case 8: {
            const char* fn = d_.below(2) ? "取整" : "绝对值";
            if (!may_call(f, fn, calls)) return integer();
            return {std::string(fn) + "(" + number(f, depth + 1, calls).text + ")"};
        }
        case 9: {
            static const char* const kTwo[] = {"最大", "最小", "幂"};
            return {std::string(pick(kTwo)) + "(" + number(f, depth + 1, calls).text + ", " +
                    number(f, depth + 1, calls).text + ")"};
        }
        case 10: return {member(f, d_.below(2) ? "值" : "数")};
        case 11: {
            // A name or literal in parentheses is still one to the compiler.
            Expr inner = number(f, depth + 1, calls);
            return inner.atomic ? inner : Expr{"(" + inner.text + ")"};
        }
        case 12:
            if (calls == Calls::Any) return call(f, depth);
            return integer();
        case 13:
            if (d_.below(2)) return {operand(list(f, depth + 1, calls)) + "[" + small_index(f).text + "]"};
            return assignment(f, Want::Number, depth, calls);
        default: return {"转数(" + text(f, depth + 1, calls).text + ")"};
        }
    }

    // An assignment inside an expression, to a name: the machine may reuse
    // a cell the name gave up while the expression still needs it. Only
    // where any call may be made: the value rebinds a name.
    Expr assignment(Frame& f, Want kind, int depth, Calls calls) {
        if (calls != Calls::Any) return kind == Want::Number ? integer() : Expr{pick(kStrings)};
        NameInfo n = target(f, kind == Want::Number);
        if (n.kind != kind) return kind == Want::Number ? integer() : Expr{pick(kStrings)};
        return {"(" + n.text + " = " + expr(f, kind, depth + 1, calls).text + ")"};
    }

    // A read of a member of an object (or of 本 in a method).
    std::string member(const Frame& f, const char* key) {
        std::string object = f.is_method && d_.below(2) ? "本" : pick(kObjects);
        if (d_.below(4) == 0) return object + "[\"" + key + "\"]";
        return object + "." + key;
    }

    // A text, or text joined with anything by +.
    Expr text(Frame& f, int depth, Calls calls) {
        Expr first = text_atom(f, depth, calls);
        uint32_t more = depth >= kMaxDepth || d_.below(2) ? 0 : 1 + d_.below(2);
        if (more == 0) return first;
        std::string out = operand(first);
        for (uint32_t i = 0; i < more; ++i) {
            Want with = d_.below(2) ? Want::Text : static_cast<Want>(d_.below(6));
            out += " + " + operand(atom_of(f, with, depth + 1, calls));
        }
        return compound(out);
    }

    // An operand of one kind, made atomic.
    Expr atom_of(Frame& f, Want kind, int depth, Calls calls) {
        Expr e = expr(f, kind, depth, calls);
        if (!e.atomic) e = {"(" + e.text + ")"};
        return e;
    }

    Expr text_atom(Frame& f, int depth, Calls calls) {
        if (depth >= kMaxDepth) {
            Expr n = name(f, Want::Text);
            return n.text.empty() || d_.below(2) ? Expr{pick_small(kStrings, 6)} : n;
        }
        switch (d_.below(12)) {
        case 0:
        case 1: return {pick_small(kStrings, 6)};
        case 2:
        case 3:
        case 4: {
            Expr n = name(f, Want::Text);
            return n.text.empty() ? Expr{pick(kStrings)} : n;
        }
        case 5:
            if (!may_call(f, "转字", calls)) return {pick(kStrings)};
            return {"转字(" + expr(f, Want::Any, depth + 1, calls).text + ")"};
        case 6:
            if (!may_call(f, "类型", calls)) return {pick(kStrings)};
            return {"类型(" + expr(f, Want::Any, depth + 1, calls).text + ")"};
        case 7: {
            std::string out = "子串(" + text(f, depth + 1, calls).text + ", " + small_index(f).text;
            if (d_.below(2)) out += ", " + small_index(f).text;
            return {out + ")"};
        }
        case 8: return {"大写(" + text(f, depth + 1, calls).text + ")"};
        case 9: return {operand(text_atom(f, depth + 1, calls)) + "[" + small_index(f).text + "]"};
        case 10: return d_.below(2) ? Expr{member(f, "名")} : assignment(f, Want::Text, depth, calls);
        default:
            // 说 is method 0: only where methods may be called at all.
            if (calls == Calls::Any && f.method_limit > 0) return {std::string(pick(kObjects)) + ".说()"};
            return {pick(kStrings)};
        }
    }

    Expr list(Frame& f, int depth, Calls calls) {
        if (depth >= kMaxDepth) {
            Expr n = name(f, Want::List);
            return n.text.empty() || d_.below(3) == 0 ? Expr{"[]"} : n;
        }
        switch (d_.below(9)) {
        case 0:
        case 1: {
            uint32_t n = d_.below(5);
            std::string out = "[";
            for (uint32_t i = 0; i < n; ++i) {
                if (i) out += ", ";
                out += expr(f, i % 2 ? Want::Any : Want::Number, depth + 1, calls).text;
            }
            return {out + "]"};
        }
        case 2:
        case 3: {
            Expr n = name(f, Want::List);
            return n.text.empty() ? Expr{"[1, 2]"} : n;
        }
        case 4: {
            static const char* const kRanges[] = {"范围(3)", "范围(0)", "范围(1, 4)", "范围(5, 0, -2)", "范围(2, 5)",
                                                  "范围(1.5)", "范围(1, 2, 0)"};
            return {pick(kRanges)};
        }
        case 5:
            if (!may_call(f, "键", calls)) return {"[]"};
            return {"键(" + (d_.below(2) ? dict(f, depth + 1, calls) : list(f, depth + 1, calls)).text + ")"};
        case 6: return {"追加(" + list(f, depth + 1, calls).text + ", " + expr(f, Want::Any, depth + 1, calls).text + ")"};
        case 7: return compound(operand(list(f, depth + 1, calls)) + " + " + operand(list(f, depth + 1, calls)));
        default:
            // 算 is method 1, for the code that may call it.
            if (calls != Calls::Any || f.method_limit <= 1) return {"[空]"};
            return {std::string(pick(kObjects)) + ".算(" + expr(f, Want::Any, depth + 1, calls).text + ")"};
        }
    }

    Expr dict(Frame& f, int depth, Calls calls) {
        if (depth >= kMaxDepth || d_.below(3)) {
            Expr n = name(f, Want::Dict);
            if (!n.text.empty()) return n;
        }
        uint32_t n = d_.below(4);
        std::string out = "{";
        for (uint32_t i = 0; i < n; ++i) {
            if (i) out += ", ";
            const Key& k = kKeys[d_.below(std::size(kKeys))];
            out += d_.below(4) ? std::string(k.name) : "\"k\"";
            out += ": " + expr(f, k.kind, depth + 1, calls).text;
        }
        return {out + "}"};
    }

    // A list (or a dict) for certain: what 每 walks and what names meant for
    // lists and dicts get. The walker refuses to walk anything else, while
    // the machine walks the bytes of a text, so a 每 over a text whose error
    // a 试 swallows would tell the executors apart unseen.
    Expr collection(Frame& f, Want kind, int depth, Calls calls) {
        std::vector<std::string> strict;
        for (const ValueName& v : kValueNames)
            if (v.kind == kind) strict.push_back(v.name);
        auto strict_name = [&] { return Expr{strict[d_.below(static_cast<uint32_t>(strict.size()))]}; };
        if (kind == Want::Dict) {
            if (depth >= kMaxDepth || d_.below(3) == 0) return strict_name();
            std::string out = "{";
            uint32_t n = d_.below(4);
            for (uint32_t i = 0; i < n; ++i) {
                const Key& k = kKeys[d_.below(std::size(kKeys))];
                out += (i ? ", " : "") + std::string(d_.below(4) ? k.name : "\"k\"") + ": " +
                       expr(f, k.kind, depth + 1, calls).text;
            }
            return {out + "}"};
        }
        if (depth >= kMaxDepth) return strict_name();
        switch (d_.below(6)) {
        case 0:
        case 1: return strict_name();
        case 2: {
            static const char* const kRanges[] = {"范围(3)", "范围(0)", "范围(1, 4)", "范围(5, 0, -2)", "范围(2, 5)",
                                                  "范围(1.5)", "范围(1, 2, 0)"};
            return {pick(kRanges)};
        }
        case 3:
            return {"追加(" + collection(f, Want::List, depth + 1, calls).text + ", " +
                    expr(f, Want::Any, depth + 1, calls).text + ")"};
        case 4:
            return compound(operand(collection(f, Want::List, depth + 1, calls)) + " + " +
                            operand(collection(f, Want::List, depth + 1, calls)));
        default: {
            uint32_t n = d_.below(5);
            std::string out = "[";
            for (uint32_t i = 0; i < n; ++i) {
                if (i) out += ", ";
                out += expr(f, i % 2 ? Want::Any : Want::Number, depth + 1, calls).text;
            }
            return {out + "]"};
        }
        }
    }

    Expr comparison(Frame& f, int depth, Calls calls) {
        static const char* const kRelations[] = {" < ", " <= ", " > ", " >= ", " == ", " != "};
        uint32_t rel = d_.below(6);
        Want kind = d_.below(3) ? Want::Number : d_.below(2) ? Want::Text : Want::Any;
        Expr left = expr(f, kind, depth + 1, calls);
        Expr right = expr(f, kind, depth + 1, calls);
        if (rel < 4) {
            // A bare number literal against a name that may hold anything
            // would be the fused compare; only names of small integers meet
            // one.
            if (left.shape == Shape::Name && !left.small_integer && right.shape == Shape::Literal)
                right = {"(" + right.text + " + 0)"};
            if (right.shape == Shape::Name && !right.small_integer && left.shape == Shape::Literal)
                left = {"(" + left.text + " + 0)"};
        }
        return compound(operand(left) + kRelations[rel] + operand(right));
    }

    // A value that is always a boolean.
    Expr boolean(Frame& f, int depth, Calls calls) {
        switch (depth >= kMaxDepth ? 0 : d_.below(7)) {
        case 0: return {d_.below(2) ? "真" : "假"};
        case 1: return {"(非 " + operand(expr(f, Want::Any, depth + 1, calls)) + ")"};
        case 2: {
            // 且 and 或 take a boolean on the right: the machine gives the
            // right operand itself, the walker its truth.
            static const char* const kLogic[] = {" 且 ", " 或 "};
            Want left = d_.below(2) ? Want::Bool : Want::Any;
            return compound(operand(expr(f, left, depth + 1, calls)) + pick(kLogic) +
                            operand(boolean(f, depth + 1, calls)));
        }
        default: return comparison(f, depth, calls);
        }
    }

    Expr any(Frame& f, int depth, Calls calls) {
        if (depth >= kMaxDepth) {
            Expr n = name(f, Want::Any);
            return n.text.empty() || d_.below(3) == 0 ? Expr{"空"} : n;
        }
        switch (d_.below(10)) {
        case 0: return {"空"};
        case 1:
        case 2: return name(f, Want::Any);
        case 3:
            if (calls == Calls::Any) return call(f, depth);
            return {"空"};
        case 4: return {operand(list(f, depth + 1, calls)) + "[" + small_index(f).text + "]"};
        case 5: {
            std::string key = d_.below(2) ? std::string("\"") + pick(kKeys).name + "\"" : text(f, depth + 1, calls).text;
            return {operand(dict(f, depth + 1, calls)) + "[" + key + "]"};
        }
        case 6: return {operand(dict(f, depth + 1, calls)) + "." + pick(kKeys).name};
        case 7: return {member(f, "a")};
        default: return expr(f, static_cast<Want>(d_.below(5)), depth, calls);
        }
    }

    // A call of a script function.
    Expr call(Frame& f, int depth) {
        auto callables = static_cast<uint32_t>(f.callable_limit);
        auto recursive = static_cast<uint32_t>(f.recursive ? 1 : 0);
        auto locals = static_cast<uint32_t>(f.local_functions.size());
        auto methods = static_cast<uint32_t>(f.method_limit > 0 ? 1 : 0);
        uint32_t options = callables + recursive + locals + methods;
        if (options == 0) return {"空"};
        uint32_t k = d_.below(options);
        std::string callee;
        std::string args;
        if (k < callables) {
            const Callable& c = kCallables[k];
            callee = c.name;
            args = static_cast<int>(k) == kRecursive
                       ? std::to_string(d_.one_in(5) ? 4 + d_.below(40) : d_.below(4)) + ", " +
                             expr(f, Want::Any, depth + 1, Calls::Any).text
                       : arguments(f, c.arity, depth, Calls::Any);
        } else if (k < callables + recursive) {
            callee = "递";
            args = "深 - 1, " + expr(f, Want::Any, depth + 1, Calls::Any).text;
        } else if (k < callables + recursive + locals) {
            const Callable& c = f.local_functions[k - callables - recursive];
            callee = c.name;
            args = arguments(f, c.arity, depth, Calls::Any);
        } else {
            const Callable& m = kMethods[d_.below(static_cast<uint32_t>(f.method_limit))];
            callee = (f.is_method && d_.below(2) ? std::string("本") : std::string(pick(kObjects))) + "." + m.name;
            args = arguments(f, m.arity, depth, Calls::Any);
        }
        // Now and then a wrong argument count.
        if (d_.one_in(40)) args += args.empty() ? "1" : ", 1";
        return {callee + "(" + args + ")"};
    }

    std::string condition(Frame& f) {
        return d_.below(3) ? boolean(f, 1, f.calls).text : expr(f, Want::Any, 1, f.calls).text;
    }

    // --- statements

    void block(Frame& f, uint32_t most) {
        ++f.nesting;
        uint32_t n = 1 + d_.below(most);
        for (uint32_t i = 0; i < n; ++i) statement(f);
        --f.nesting;
    }

    void statement(Frame& f) {
        enum Kind {
            Print, Define, Assign, Step, StoreIndex, StoreObject, Call, If, While, Each, Try, Throw,
            Function, Nested, Method, Replace, Return, Break, Continue, Closures, Rebind, BuiltinValue, Import,
        };
        static const Kind kKinds[] = {
            Print,    Print,  Define,  Assign, Assign,  Step,     StoreIndex, StoreObject, Call,     If,  Step,
            If,       While,  Each,    Each,   Try,     Try,      Throw,      Function,    Function, Nested,
            Method,   Replace, Return, Break,  Continue, Closures, Rebind,    BuiltinValue, Define,  Step,
            Import,
        };
        bool compound_ok = f.nesting < kMaxNesting;
        bool calls = f.calls == Calls::Any;
        switch (pick(kKinds)) {
        case Print: {
            uint32_t n = 1 + d_.below(3);
            line("打印(" + arguments(f, static_cast<int>(n), 0, f.calls) + ")");
            return;
        }
        case Define: {
            NameInfo n = target(f);
            line("设 " + n.text + " = " + value_for(f, n.kind, f.calls).text);
            return;
        }
        case Assign: {
            NameInfo n = target(f);
            if (n.kind == Want::Text && d_.below(3) == 0) {
                // x = x + a + b + …: the machine gathers the pieces and
                // appends them to x's own text at the store.
                std::string sum = n.text;
                for (uint32_t i = 0, pieces = 1 + d_.below(4); i < pieces; ++i)
                    sum += " + " + operand(atom_of(f, static_cast<Want>(d_.below(6)), 1, f.calls));
                line(n.text + " = " + sum);
                return;
            }
            line(n.text + " = " + value_for(f, n.kind, f.calls).text);
            return;
        }
        case Step: step(f); return;
        case StoreIndex: store_index(f); return;
        case StoreObject: {
            std::string object = f.is_method && d_.below(2) ? "本" : pick(kObjects);
            const Key& k = pick(kKeys);
            std::string v = expr(f, k.kind, 0, f.calls).text;
            if (d_.below(3)) line(object + "." + k.name + " = " + v);
            else line(object + "[\"" + k.name + "\"] = " + v);
            return;
        }
        case Call:
            if (calls && d_.below(3)) line(call(f, 0).text);
            else line("追加(" + name(f, Want::List).text + ", " + expr(f, Want::Any, 0, f.calls).text + ")");
            return;
        case If:
            if (!compound_ok) break;
            if_chain(f);
            return;
        case While:
            if (!compound_ok) break;
            while_loop(f);
            return;
        case Each:
            if (!compound_ok) break;
            each_loop(f);
            return;
        case Try:
            if (!compound_ok) break;
            try_block(f);
            return;
        case Throw: line("抛 " + expr(f, Want::Any, 0, f.calls).text); return;
        case Function:
            if (!compound_ok || !calls) break;
            function_definition(f);
            return;
        case Nested:
            if (!compound_ok || !calls) break;
            nested_function(f, d_.below(2) ? "内" : "闭");
            return;
        case Method:
            // Not in the module: a 导入 reached while the arguments of a
            // method call are evaluated would give the object another
            // method, after the walker has looked the method up and before
            // the machine does.
            if (!compound_ok || f.module) break;
            if (!f.in_function) method_definition();
            else if (calls) local_object(f);
            return;
        case Import:
            if (f.module || !calls) break;
            line("导入 \"" + module_path_ + "\"");
            return;
        case Replace:
            if (!compound_ok || !calls) break;
            replacement(f);
            return;
        case Return:
            if (!f.in_function) {
                if (d_.one_in(8)) line("返回");
                return;
            }
            line(d_.below(4) ? "返回 " + expr(f, Want::Any, 0, f.calls).text : "返回");
            return;
        case Break:
            if (f.loops.empty() || f.loops.back().broke) break;
            f.loops.back().broke = true;
            line(d_.below(3) == 0 ? "断" : "若 " + condition(f) + " 断 终");
            return;
        case Continue:
            if (f.loops.empty() || f.loops.back().skipped) break;
            f.loops.back().skipped = true;
            line(d_.below(3) == 0 ? "跳" : "若 " + condition(f) + " 跳 终");
            return;
        case Closures:
            // Both call what they made behind a 类型 check.
            if (!compound_ok || !calls || !may_call(f, "类型", f.calls)) break;
            switch (d_.below(3)) {
            case 0: closures_in_loop(f); break;
            case 1: counter_factory(f); break;
            default:
                if (f.in_function || f.module) closures_in_loop(f);
                else call_closures(f);
                break;
            }
            return;
        case Rebind:
            // A callable rebound to one made before it.
            if (!calls) break;
            // Never to 递: under another name it would get a first argument
            // that is no depth.
            {
                uint32_t to = 1 + d_.below(kCallableCount - 1);
                uint32_t from = d_.below(to);
                if (static_cast<int>(from) == kRecursive) from = 0;
                line(std::string(kCallables[to].name) + " = " + kCallables[from].name);
            }
            return;
        case BuiltinValue:
            // A builtin (or whatever hides it) seen as a value.
            line("打印(" + std::string(pick(kReplaceable).name) + ", 长度)");
            return;
        }
        line("打印(" + expr(f, Want::Any, 0, f.calls).text + ")");
    }

    // Statements the machine runs as one fused instruction: x = x + k,
    // 设 x = a op b, chains of arithmetic ending in a store.
    void step(Frame& f) {
        NameInfo n = target(f, true);
        auto operand_text = [&] {
            Expr e = name(f, Want::Number);
            if (e.text.empty() || d_.below(3) == 0) e = integer();
            return operand(e);
        };
        static const char* const kSteps[] = {" + 1",         " - 1",         " + 65535", " * 2", " - 3",
                                             " / 2",         " % 3",         " * 1.5",   " * 65537", " + 4294967296",
                                             " - 9007199254740993", " * (-3)", " / (-1)",  " % 0",   " + 0.5"};
        switch (d_.below(7)) {
        case 0: line(n.text + " = " + n.text + pick(kSteps)); return;
        case 1: line("设 " + n.text + " = " + operand_text() + pick(kSteps) + pick(kSteps)); return;
        case 2: line(n.text + " = " + operand_text() + pick(kSteps) + " + " + operand_text() + pick(kSteps)); return;
        case 3: {
            std::string object = f.is_method && d_.below(2) ? "本" : pick(kObjects);
            line(object + ".值 = " + operand_text() + pick(kSteps) + " - " + operand_text());
            return;
        }
        case 4: {
            // Into a list element or a dict entry that a name holds.
            const char* list_name = d_.below(2) ? "丁" : "列";
            std::string value = operand_text() + pick(kSteps) + " + " + operand_text();
            if (d_.below(2)) line(std::string(list_name) + "[" + small_index(f).text + "] = " + value);
            else line(std::string("表") + (d_.below(2) ? ".值" : "[\"值\"]") + " = " + value);
            return;
        }
        default: line(n.text + " = " + operand_text() + " * " + operand_text() + " - " + operand_text()); return;
        }
    }

    // A store into a list or dict that a name holds. The name and the index
    // are read after the value by the walker and before it by the machine,
    // so the value calls no script function that could rebind them.
    void store_index(Frame& f) {
        Calls calls = f.calls == Calls::Any ? Calls::Builtins : f.calls;
        NameInfo n = target(f);
        std::string index;
        switch (d_.below(5)) {
        case 0: index = small_index(f).text; break;
        case 1: index = std::string("\"") + pick(kKeys).name + "\""; break;
        case 2: index = "\"k\""; break;
        case 3: {
            // Keys made as the program runs: dicts that keep growing, keys
            // that are no literals. "k" + anything never fails.
            Expr e = name(f, d_.below(2) ? Want::Number : Want::Any);
            index = "\"k\" + " + (e.text.empty() ? "1" : e.text);
            break;
        }
        default: {
            Expr e = name(f, Want::Any);
            index = e.text.empty() ? "0" : e.text;
            break;
        }
        }
        std::string v = expr(f, d_.below(2) ? Want::Number : Want::Any, 0, calls).text;
        if (d_.below(4) == 0) line(n.text + "." + pick(kKeys).name + " = " + v);
        else line(n.text + "[" + index + "] = " + v);
    }

    void if_chain(Frame& f) {
        open("若 " + condition(f));
        block(f, 3);
        while (d_.one_in(3)) {
            between("否则若 " + condition(f));
            block(f, 2);
        }
        if (d_.below(2)) {
            between("否则");
            block(f, 2);
        }
        close();
    }

    // How many passes a loop makes: mostly a few, now and then enough for
    // the sweeps of released values to come round several times.
    std::string passes() {
        static const char* const kLong[] = {"12", "40", "100"};
        return d_.one_in(6) ? pick(kLong) : std::to_string(d_.below(5));
    }

    void while_loop(Frame& f) {
        std::string counter = "计" + std::to_string(f.loops.size());
        std::string n = passes();
        line("设 " + counter + " = 0");
        bool broke = false;
        switch (d_.below(7)) {
        case 0: open("当 " + n + " > " + counter); break;
        case 1: open("当 " + counter + " != " + n); break;
        case 2: open("当 " + counter + " < " + n + " 且 " + operand(boolean(f, 2, f.calls))); break;
        case 3: open("当 " + counter + " <= " + n + ".5"); break;
        case 4: open("当 " + counter + " + 1 <= " + n); break;
        case 5:
            open("当 真");
            broke = true;
            break;
        default: open("当 " + counter + " < " + n); break;
        }
        line(counter + " = " + counter + " + 1");
        loop_budget();
        if (broke) line("若 " + counter + " > " + n + " 断 终");
        f.loops.push_back(Loop{broke, false});
        f.names.push_back({counter, Want::Number, true});
        block(f, 3);
        f.names.pop_back();
        f.loops.pop_back();
        close();
    }

    // A value name that may be rebound to anything: a loop item or an error
    // variable.
    const char* loose_name() {
        static const char* const kLoose[] = {"甲", "乙", "x", "丙", "y"};
        return pick(kLoose);
    }

    void each_loop(Frame& f) {
        bool own = d_.below(2);
        std::string item = own ? "项" : loose_name();
        std::string over;
        switch (d_.below(6)) {
        case 0: over = "范围(" + passes() + ")"; break;
        case 1: over = pick(kObjects); break;
        case 2: over = collection(f, Want::Dict, 1, f.calls).text; break;
        case 3: {
            // Dicts whose keys sit in different orders, read by one member
            // instruction in turn.
            std::string out = "[表";
            uint32_t n = 1 + d_.below(3);
            for (uint32_t i = 0; i < n; ++i) out += ", " + collection(f, Want::Dict, 1, f.calls).text;
            over = out + "]";
            break;
        }
        default: over = collection(f, Want::List, 1, f.calls).text; break;
        }
        open("每 " + item + " 在 " + over);
        loop_budget();
        f.loops.push_back(Loop{false, false});
        if (own) {
            f.names.push_back({item, Want::Any});
            f.assignable.push_back({item, Want::Any});
        }
        block(f, 3);
        if (own) {
            f.names.pop_back();
            f.assignable.pop_back();
        }
        f.loops.pop_back();
        close();
    }

    void try_block(Frame& f) {
        open("试");
        block(f, 3);
        if (d_.below(4)) {
            bool own = d_.below(2);
            std::string var = own ? "错" : loose_name();
            between("捕 " + var);
            if (own) {
                f.names.push_back({var, Want::Text});
                f.assignable.push_back({var, Want::Text});
            }
            if (d_.below(2)) line("打印(\"捕\", " + var + ")");
            block(f, 2);
            if (own) {
                f.names.pop_back();
                f.assignable.pop_back();
            }
        }
        close();
    }

    // Parameters for a function of `arity`; names of builtins among them
    // hide those builtins in the body.
    std::vector<std::string> parameters(int arity, Frame& body) {
        std::vector<std::string> params;
        for (int i = 0; i < arity; ++i) {
            std::string p;
            if (d_.one_in(10)) {
                p = pick(kReplaceable).name;
                body.hidden.push_back(p);
            } else {
                p = pick(kParams);
            }
            // Repeated names are allowed but rare.
            bool repeated = false;
            for (const std::string& q : params) repeated = repeated || q == p;
            if (repeated && !d_.one_in(8)) p = "参" + std::to_string(i + 3);
            params.push_back(p);
        }
        for (const std::string& p : params) {
            body.names.push_back({p, Want::Any});
            body.assignable.push_back({p, Want::Any});
        }
        return params;
    }

    static std::string join(const std::vector<std::string>& parts) {
        std::string out;
        for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
        return out;
    }

    // A body sees what the code around it sees, minus loops and local
    // functions.
    static Frame body_of(const Frame& outer) {
        Frame body;
        body.in_function = true;
        body.is_method = outer.is_method;
        body.callable_limit = outer.callable_limit;
        body.method_limit = outer.method_limit;
        body.names = outer.names;
        body.assignable = outer.assignable;
        body.hidden = outer.hidden;
        body.nesting = outer.nesting + 1;
        return body;
    }

    void function_body(Frame& body) {
        budget();
        // Enough locals for the call's scope to look its names up by hash.
        if (d_.one_in(4)) {
            uint32_t n = 6 + d_.below(6);
            for (uint32_t i = 0; i < n; ++i) {
                std::string local = "局" + std::to_string(i);
                line("设 " + local + " = " + number(body, 2, body.calls).text);
                body.names.push_back({local, Want::Number});
                body.assignable.push_back({local, Want::Number});
            }
        }
        block(body, 3);
        if (d_.below(2)) line("返回 " + expr(body, Want::Any, 0, body.calls).text);
    }

    void end_function() {
        --indent_;
        line(d_.below(2) ? "终" : "终函");
    }

    void function_definition(Frame& f) {
        if (f.callable_limit == 0) {
            nested_function(f, "内");
            return;
        }
        int k = static_cast<int>(d_.below(static_cast<uint32_t>(f.callable_limit)));
        const Callable& c = kCallables[k];
        Frame body = body_of(f);
        body.callable_limit = k;
        body.method_limit = 0;
        body.is_method = false;
        std::vector<std::string> params;
        if (k == kRecursive) {
            body.recursive = true;
            body.names.push_back({"深", Want::Number, true});
            params.push_back("深");
            std::vector<std::string> rest = parameters(1, body);
            params.insert(params.end(), rest.begin(), rest.end());
        } else {
            params = parameters(c.arity, body);
        }
        open(std::string("函数 ") + c.name + "(" + join(params) + ")");
        if (k == kRecursive) {
            budget();
            // The value at the bottom calls nothing that recurses.
            Frame bottom = body;
            bottom.recursive = false;
            line("若 深 <= 0 返回 " + expr(bottom, Want::Any, 1, Calls::Any).text + " 终");
            block(body, 3);
            line("返回 " + expr(body, Want::Any, 0, Calls::Any).text);
        } else {
            function_body(body);
        }
        end_function();
    }

    // 内 takes one argument and may escape into 闭包们, whose functions the
    // top level calls later; 闭 takes up to two and stays where it is made.
    void nested_function(Frame& f, const char* fn_name) {
        Frame body = body_of(f);
        bool escapes = std::strcmp(fn_name, "内") == 0;
        int arity = escapes ? 1 : static_cast<int>(d_.below(3));
        std::vector<std::string> params = parameters(arity, body);
        open(std::string("函数 ") + fn_name + "(" + join(params) + ")");
        function_body(body);
        close();
        f.local_functions.push_back({fn_name, arity});
        if (escapes && d_.below(2)) line("追加(闭包们, 内)");
    }

    void method_definition() {
        int k = static_cast<int>(d_.below(kMethodCount));
        const Callable& m = kMethods[k];
        Frame top;
        Frame body = body_of(top);
        body.is_method = true;
        body.method_limit = k;
        std::vector<std::string> params = parameters(m.arity, body);
        open(std::string("方法 ") + pick(kObjects) + "." + m.name + "(" + join(params) + ")");
        function_body(body);
        end_function();
    }

    // A dict made in a function, given a method there and called at once:
    // the method keeps the call's scope. Nothing else knows the dict, so no
    // call made in between can give it another method. Its method calls no
    // method (本 has no other one).
    void local_object(Frame& f) {
        const Callable& m = pick(kMethods);
        line("设 局对象 = {名: \"局\", 值: " + number(f, 1, f.calls).text + "}");
        Frame body = body_of(f);
        body.is_method = true;
        body.method_limit = 0;
        std::vector<std::string> params = parameters(m.arity, body);
        open(std::string("方法 局对象.") + m.name + "(" + join(params) + ")");
        function_body(body);
        end_function();
        line(std::string("打印(局对象.") + m.name + "(" + arguments(f, m.arity, 0, Calls::Any) + "), 局对象.值)");
    }

    // A function hiding a builtin from here on: it may print, then gives
    // back a value, and calls nothing that could call it again.
    void replacement(Frame& f) {
        const Callable& c = pick(kReplaceable);
        Frame body = body_of(f);
        body.calls = Calls::FixedBuiltins;
        body.callable_limit = 0;
        body.method_limit = 0;
        body.is_method = false;
        std::vector<std::string> params = parameters(c.arity, body);
        open(std::string("函数 ") + c.name + "(" + join(params) + ")");
        if (d_.below(2)) line("打印(\"" + std::string(c.name) + "\", " + join(params) + ")");
        line("返回 " + expr(body, Want::Any, 0, Calls::FixedBuiltins).text);
        close();
    }

    // Functions made in a loop capture the loop's variable: they all share
    // the one scope, so all see its last value.
    void closures_in_loop(Frame& f) {
        open("每 项 在 " + std::string(d_.below(2) ? "范围(3)" : "[\"一\", 2, 3.5]"));
        loop_budget();
        Frame in_loop = f;
        in_loop.names.push_back({"项", Want::Any});
        in_loop.nesting += 1;
        nested_function(in_loop, "内");
        line("追加(闭包们, 内)");
        close();
    }

    // Calls every function in 闭包们, long after the calls that made them
    // have ended (or failed). Only the top level does it: a function doing
    // it could be called again by a function in the list.
    void call_closures(Frame& f) {
        open("每 调 在 闭包们");
        loop_budget();
        line("若 类型(调) == \"函数\" 打印(调(" + expr(f, Want::Any, 1, Calls::Any).text + ")) 终");
        close();
        if (d_.below(3) == 0) line("设 闭包们 = []");
    }

    // A closure that rebinds a variable of the call that made it.
    void counter_factory(Frame& f) {
        open("函数 工厂(初)");
        line("设 累 = 初");
        Frame outer = body_of(f);
        outer.names.push_back({"初", Want::Number});
        outer.names.push_back({"累", Want::Number});
        outer.assignable.push_back({"累", Want::Number});
        open("函数 步进(步)");
        Frame inner = body_of(outer);
        inner.names.push_back({"步", Want::Number});
        inner.assignable.push_back({"步", Want::Number});
        budget();
        line("累 = 累 + 步");
        if (d_.below(2)) block(inner, 2);
        line("返回 累");
        close();
        if (d_.below(2)) block(outer, 2);
        line("返回 步进");
        close();
        line("设 计器 = 工厂(" + number(f, 1, f.calls).text + ")");
        line("若 类型(计器) == \"函数\" 打印(计器(" + number(f, 1, f.calls).text + "), 计器(" +
             number(f, 1, f.calls).text + ")) 终");
    }

    Decisions& d_;
    std::string module_path_;
    std::string out_;
    int indent_ = 0;
};

// ---------------------------------------------------------------------------
// Running and comparing.

struct Outcome {
    std::string output;
    std::string error;
};

Outcome run(const std::string& program, bool walker) {
    if (walker) setenv("VOK_SHUBIAN", "1", 1);
    else unsetenv("VOK_SHUBIAN");
    Outcome o;
    std::FILE* sink = std::tmpfile();
    if (!sink) std::abort();
    {
        vok::RunStatePtr rs = vok::new_run_state();
        rs->out = sink;
        if (vok::run_text(*rs, program.c_str(), "差分.vok", false) != 0) o.error = rs->error_text;
    }
    std::rewind(sink);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, sink)) > 0) o.output.append(buffer, n);
    std::fclose(sink);
    unsetenv("VOK_SHUBIAN");
    return o;
}

// The module of the current input, in a directory of this process's own,
// removed when the process ends normally.
class ModuleFile {
public:
    ModuleFile() {
        std::string base = platform::temp_base() + "/vok-差分-";
        for (int i = 0; i < 100000 && directory_.empty(); ++i)
            if (platform::create_directory(base + std::to_string(i), true) == platform::CreateResult::Created)
                directory_ = base + std::to_string(i);
        if (directory_.empty()) std::abort();
        // The path goes into a string literal: no backslashes.
        for (char& c : directory_)
            if (c == '\\') c = '/';
        path_ = directory_ + "/模.vok";
    }
    ~ModuleFile() {
        platform::remove_file(path_);
        platform::remove_directory(directory_);
    }
    ModuleFile(const ModuleFile&) = delete;
    ModuleFile& operator=(const ModuleFile&) = delete;

    const std::string& path() const { return path_; }
    void write(const std::string& text) const {
        if (!platform::write_file(path_, text)) std::abort();
    }

private:
    std::string directory_;
    std::string path_;
};

bool mentions(const Outcome& o, const char* text) {
    return o.output.find(text) != std::string::npos || o.error.find(text) != std::string::npos;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// The wording the executors do not share: "实际传入 %d 个" against
// "实际传入 %d", and "不是函数" against "不是函数，无法调用".
void smooth(std::string& s) {
    replace_all(s, "不是函数，无法调用", "不是函数");
    for (size_t at = s.find("实际传入 "); at != std::string::npos; at = s.find("实际传入 ", at + 1)) {
        size_t end = at + std::strlen("实际传入 ");
        while (end < s.size() && (s[end] == '-' || (s[end] >= '0' && s[end] <= '9'))) ++end;
        if (s.compare(end, std::strlen(" 个"), " 个") == 0) s.erase(end, std::strlen(" 个"));
    }
}

// Outcomes that depend on where the executors differ by design.
bool comparable(const Outcome& vm, const Outcome& walker) {
    static const char* const kOutOfScope[] = {"调用层数过深", "每 只能遍历", "内存用尽", "只能写在循环里", "目标重复",
                                              "赋值左侧不可用"};
    for (const char* text : kOutOfScope)
        if (mentions(vm, text) || mentions(walker, text)) return false;
    return true;
}

void report(const char* what, const std::string& module, const std::string& program, const Outcome& vm,
            const Outcome& walker) {
    std::fprintf(stderr,
                 "%s\n=== module\n%s=== program\n%s=== virtual machine: output\n%s=== virtual machine: error\n%s\n"
                 "=== tree walker: output\n%s=== tree walker: error\n%s\n",
                 what, module.c_str(), program.c_str(), vm.output.c_str(), vm.error.c_str(), walker.output.c_str(),
                 walker.error.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ModuleFile module_file;
    Decisions decisions(data, size);
    Generator generator(decisions, module_file.path());
    std::string module = generator.module();
    std::string program = generator.program();
    module_file.write(module);
    static const bool show = platform::env_value("VOK_DIFF_SHOW").has_value();
    Outcome vm = run(program, false);
    Outcome walker = run(program, true);
    if (show) report("A program and what it did.", module, program, vm, walker);
    if (!comparable(vm, walker)) return 0;
    smooth(vm.output);
    smooth(vm.error);
    smooth(walker.output);
    smooth(walker.error);
    if (vm.output != walker.output || vm.error != walker.error) {
        report("The executors disagree.", module, program, vm, walker);
        std::abort();
    }
    return 0;
}
