// Values: text forms, equality, ordering, truth, shared cells, containers,
// reference counts with deferred release, and the arena and heap counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/run_state.h"
#include "core/value.h"

namespace vok {
namespace {

// A name made of a prefix and a number ("k7"). Built by appending: the
// optimizer of some compilers warns wrongly about "literal" + string.
std::string numbered(const char* prefix, int i) {
    std::string name(prefix);
    name += std::to_string(i);
    return name;
}

using Make = Value* (*)(RunState&);
using MakePair = std::pair<Value*, Value*> (*)(RunState&);

// kTwo53 is 2^53, the point past which a double cannot hold every integer: kTwo53 + 1 rounds to
// kTwo53 when converted.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kTwo53 = int64_t{1} << 53;

// Prints through print_value into a temporary file and reads it all back in 4096-byte reads, so
// output of any length, NUL bytes included, is captured.
std::string printed(RunState& rs, const Value* v) {
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    print_value(rs, f, v);
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
}

// The buffer is one byte longer than size and filled with 'X', so the checks see whether
// value_to_text wrote its NUL at n; n below size means the form and its terminator fit in size
// bytes.
std::string text_of(RunState& rs, const Value* v, size_t size = kTextFormSize) {
    std::vector<char> buf(size + 1, 'X');
    size_t n = value_to_text(rs, v, buf.data(), size);
    EXPECT_LT(n, size);
    EXPECT_EQ(buf[n], '\0');
    return std::string(buf.data(), n);
}

Value* str(RunState& rs, std::string_view s) { return new_string(rs, s); }

// Appends the items in order.
Value* list_of(RunState& rs, std::initializer_list<Value*> items) {
    Value* l = new_list(rs);
    for (Value* v : items) list_append(rs, l, v);
    return l;
}

// A builtin body that returns null; it only fills the builtin table.
Value* no_builtin(RunState&, std::span<Value* const>) { return null_value(); }

// The message a raised error leaves behind, with no file name and no
// position, or "<no error>".
template <class F>
std::string error_of(RunState& rs, F&& f) {
    // protected_active is set before f runs; the errors these tests raise are then caught here as
    // a ScriptUnwind not bound for a handler, and their message is read from rs.error_text.
    rs.protected_active = true;
    try {
        f();
    } catch (const ScriptUnwind& u) {
        EXPECT_FALSE(u.to_handler);
        return rs.error_text;
    }
    // Reached only when f returns without raising.
    return "<no error>";
}

// --- Display and text forms -------------------------------------------------

struct FormCase {
    const char* label;
    Make make;
    std::string display;  // print_value
    std::string text;     // value_to_text
};

// The {} zero-initializes every FunctionObject field other than the two set here.
FunctionObject function_object(const char* name, int32_t param_count) {
    FunctionObject fn{};
    fn.name = name;
    fn.param_count = param_count;
    return fn;
}

// Globals, so the function cells made by new_function point at objects that outlive every run
// state; g_anonymous_fn has a null name, shown as "<函数 >".
FunctionObject g_named_fn = function_object("阶乘", 1);
FunctionObject g_anonymous_fn = function_object(nullptr, 0);

// Floats differ between the two forms: the display keeps ".0" on whole values (3.0, -0.0,
// 100000000000000.0), the text form drops it, while inside a list both use the display form.
// Floats show 15 significant digits, and 1e15 switches to exponent form while 1e14 stays as
// digits. A string is bare at top level and quoted inside a list, where a NUL ends it ("x\0y"
// shows as "x"); at top level all three bytes are kept.
const FormCase kFormCases[] = {
    {"null", [](RunState&) { return null_value(); }, "空", "空"},
    {"true", [](RunState&) { return bool_value(true); }, "真", "真"},
    {"false", [](RunState&) { return bool_value(false); }, "假", "假"},
    {"zero", [](RunState& rs) { return new_int(rs, 0); }, "0", "0"},
    {"minus one", [](RunState& rs) { return new_int(rs, -1); }, "-1", "-1"},
    {"counted int", [](RunState& rs) { return new_int(rs, 65536); }, "65536", "65536"},
    {"int64 min", [](RunState& rs) { return new_int(rs, INT64_MIN); }, "-9223372036854775808",
     "-9223372036854775808"},
    {"whole float", [](RunState& rs) { return new_float(rs, 3.0); }, "3.0", "3"},
    {"negative zero", [](RunState& rs) { return new_float(rs, -0.0); }, "-0.0", "-0"},
    {"fraction", [](RunState& rs) { return new_float(rs, 0.1); }, "0.1", "0.1"},
    {"15 digits", [](RunState& rs) { return new_float(rs, 1.0 / 3); }, "0.333333333333333", "0.333333333333333"},
    {"big exponent", [](RunState& rs) { return new_float(rs, 1e100); }, "1e+100", "1e+100"},
    {"1e15 uses exponent", [](RunState& rs) { return new_float(rs, 1e15); }, "1e+15", "1e+15"},
    {"1e14 is digits", [](RunState& rs) { return new_float(rs, 1e14); }, "100000000000000.0", "100000000000000"},
    {"infinity", [](RunState& rs) { return new_float(rs, kInf); }, "inf", "inf"},
    {"minus infinity", [](RunState& rs) { return new_float(rs, -kInf); }, "-inf", "-inf"},
    {"nan", [](RunState& rs) { return new_float(rs, kNaN); }, "nan", "nan"},
    {"string bare", [](RunState& rs) { return str(rs, "a"); }, "a", "a"},
    {"string keeps NUL", [](RunState& rs) { return str(rs, std::string_view("a\0b", 3)); },
     std::string("a\0b", 3), std::string("a\0b", 3)},
    {"list quotes strings",
     [](RunState& rs) { return list_of(rs, {str(rs, "a"), new_int(rs, 1), null_value()}); },
     "[\"a\", 1, 空]", "[\"a\", 1, 空]"},
    {"nested float and NUL cut",
     [](RunState& rs) { return list_of(rs, {new_float(rs, 3.0), str(rs, std::string_view("x\0y", 3))}); },
     "[3.0, \"x\"]", "[3.0, \"x\"]"},
    {"empty containers", [](RunState& rs) { return list_of(rs, {new_list(rs), new_dict(rs)}); }, "[[], {}]",
     "[[], {}]"},
    {"dict",
     [](RunState& rs) {
         Value* d = new_dict(rs);
         dict_set(rs, d, "名", str(rs, "值"));
         dict_set(rs, d, "n", list_of(rs, {new_int(rs, 2), bool_value(false)}));
         return d;
     },
     "{\"名\": \"值\", \"n\": [2, 假]}", "{\"名\": \"值\", \"n\": [2, 假]}"},
    {"named function", [](RunState& rs) { return new_function(rs, &g_named_fn); }, "<函数 阶乘>", "<函数 阶乘>"},
    {"anonymous function", [](RunState& rs) { return new_function(rs, &g_anonymous_fn); }, "<函数 >", "<函数 >"},
    {"builtin",
     [](RunState& rs) {
         // Two registrations, so the lookup must find 打印 by its name and not simply return the
         // first slot.
         register_builtin(rs, "长度", no_builtin);
         register_builtin(rs, "打印", no_builtin);
         return lookup_builtin(rs, "打印");
     },
     "<内置函数 打印>", "<内置函数 打印>"},
};

// A fresh run state per case, so builtin registrations and cells never carry over between cases.
TEST(ValueForms, DisplayAndTextForms) {
    for (const FormCase& c : kFormCases) {
        SCOPED_TRACE(c.label);
        RunStatePtr rs = new_run_state();
        Value* v = c.make(*rs);
        EXPECT_EQ(printed(*rs, v), c.display);
        EXPECT_EQ(text_of(*rs, v), c.text);
    }
}

// Size counts the NUL: 4 holds "abc", 1 holds only the terminator, 5 cuts the list to "[1, ", and
// 3 cuts 0.125 to "0."; a 600-byte string is cut to kTextFormSize - 1 bytes.
TEST(ValueForms, TextFormIsCutToTheBuffer) {
    RunStatePtr rs = new_run_state();
    Value* s = str(*rs, "abcdef");
    EXPECT_EQ(text_of(*rs, s, 4), "abc");
    EXPECT_EQ(text_of(*rs, s, 1), "");
    Value* l = list_of(*rs, {new_int(*rs, 1), new_int(*rs, 2), new_int(*rs, 3)});
    EXPECT_EQ(text_of(*rs, l, 5), "[1, ");
    EXPECT_EQ(text_of(*rs, new_float(*rs, 0.125), 3), "0.");
    EXPECT_EQ(text_of(*rs, str(*rs, std::string(600, 'x'))), std::string(kTextFormSize - 1, 'x'));
}

// A list holding the same list twice at every level has an exponentially
// long display form; the bounded text form must not try to build it.
TEST(ValueForms, TextFormOfAHugeSharedStructureStaysBounded) {
    RunStatePtr rs = new_run_state();
    Value* v = list_of(*rs, {str(*rs, std::string(100, 'a'))});
    // After 60 doublings the structure holds 2^60 copies of the string while only 61 cells exist.
    for (int level = 0; level < 60; ++level) v = list_of(*rs, {v, v});
    std::string text = text_of(*rs, v);
    ASSERT_EQ(text.size(), kTextFormSize - 1);
    // 60 wrapping lists plus the innermost one give 61 brackets, followed by the opening quote of
    // the string.
    EXPECT_EQ(text.substr(0, 62), std::string(61, '[') + "\"");
}

// Twenty thousand quoted items display as more than 200000 bytes; print_value must write exactly
// what append_display builds.
TEST(ValueForms, PrintingALargeListMatchesItsDisplayForm) {
    RunStatePtr rs = new_run_state();
    Value* l = new_list(*rs);
    for (int i = 0; i < 20000; ++i) list_append(*rs, l, str(*rs, "item-" + std::to_string(i)));
    std::string expected;
    append_display(*rs, expected, l);
    EXPECT_GT(expected.size(), 200000u);
    EXPECT_EQ(expected.substr(0, 20), "[\"item-0\", \"item-1\",");
    EXPECT_EQ(printed(*rs, l), expected);
}

// A list that comes back inside itself shows as "[...]", a dict as "{...}"; the marker takes the
// form of the container that is already being shown.
TEST(ValueForms, ContainersHoldingThemselves) {
    RunStatePtr rs = new_run_state();
    Value* l = list_of(*rs, {new_int(*rs, 1)});
    list_append(*rs, l, l);
    EXPECT_EQ(printed(*rs, l), "[1, [...]]");
    EXPECT_EQ(text_of(*rs, l), "[1, [...]]");

    Value* d = new_dict(*rs);
    dict_set(*rs, d, "me", d);
    EXPECT_EQ(printed(*rs, d), "{\"me\": {...}}");

    // A cycle through another container stops where it comes back.
    Value* outer = new_list(*rs);
    Value* holder = new_dict(*rs);
    dict_set(*rs, holder, "l", outer);
    list_append(*rs, outer, holder);
    // Printed from outer, the repeat of outer is cut; printed from holder, the repeat of holder is
    // cut.
    EXPECT_EQ(printed(*rs, outer), "[{\"l\": [...]}]");
    EXPECT_EQ(printed(*rs, holder), "{\"l\": [{...}]}");

    // The same list twice side by side is not a cycle.
    Value* inner = list_of(*rs, {new_int(*rs, 1)});
    // Only containers on the current path count as a cycle, not ones already printed beside it.
    EXPECT_EQ(printed(*rs, list_of(*rs, {inner, inner})), "[[1], [1]]");
}

TEST(ValueForms, DeepNestingIsCutAtTheDisplayDepth) {
    RunStatePtr rs = new_run_state();
    Value* v = new_list(*rs);
    // The empty list counts as one level, so the result is kMaxDisplayDepth + 49 levels; the first
    // kMaxDisplayDepth are shown and the next one becomes "[...]".
    for (int i = 1; i < kMaxDisplayDepth + 50; ++i) v = list_of(*rs, {v});
    std::string expected = std::string(kMaxDisplayDepth, '[') + "[...]" + std::string(kMaxDisplayDepth, ']');
    EXPECT_EQ(printed(*rs, v), expected);

    Value* exact = new_list(*rs);
    // Exactly kMaxDisplayDepth levels: printed in full, with no cut.
    for (int i = 1; i < kMaxDisplayDepth; ++i) exact = list_of(*rs, {exact});
    EXPECT_EQ(printed(*rs, exact), std::string(kMaxDisplayDepth, '[') + std::string(kMaxDisplayDepth, ']'));
}

// --- Equality, ordering, truth -----------------------------------------------

struct EqualCase {
    const char* label;
    MakePair make;
    bool equal;
};

// Numbers compare by value across int and float, but int against int is exact (2^53 + 1 differs
// from 2^53), whereas int against float goes through double, where 2^53 + 1 becomes 2^53. true is
// not 1 and null is not 0. Strings compare every byte, including those after a NUL, whatever their
// storage. Lists, dicts and function cells are equal only to themselves.
const EqualCase kEqualCases[] = {
    {"int and float", [](RunState& rs) { return std::pair{new_int(rs, 1), new_float(rs, 1.0)}; }, true},
    {"string and int", [](RunState& rs) { return std::pair{str(rs, "1"), new_int(rs, 1)}; }, false},
    {"floats in two cells", [](RunState& rs) { return std::pair{new_float(rs, 1.5), new_float(rs, 1.5)}; }, true},
    {"large ints compare exactly",
     [](RunState& rs) { return std::pair{new_int(rs, kTwo53 + 1), new_int(rs, kTwo53)}; }, false},
    {"int against float goes through double",
     [](RunState& rs) { return std::pair{new_int(rs, kTwo53 + 1), new_float(rs, double(kTwo53))}; }, true},
    {"nan is unequal to itself",
     [](RunState& rs) {
         // The same cell on both sides: NaN is still unequal, so for floats identity does not
         // decide.
         Value* n = new_float(rs, kNaN);
         return std::pair{n, n};
     },
     false},
    {"null and null", [](RunState&) { return std::pair{null_value(), null_value()}; }, true},
    {"true and true", [](RunState&) { return std::pair{bool_value(true), bool_value(true)}; }, true},
    {"true and false", [](RunState&) { return std::pair{bool_value(true), bool_value(false)}; }, false},
    {"true and one", [](RunState& rs) { return std::pair{bool_value(true), new_int(rs, 1)}; }, false},
    {"null and zero", [](RunState& rs) { return std::pair{null_value(), new_int(rs, 0)}; }, false},
    {"strings in two cells", [](RunState& rs) { return std::pair{str(rs, "ab"), str(rs, "ab")}; }, true},
    {"string prefix", [](RunState& rs) { return std::pair{str(rs, "ab"), str(rs, "abc")}; }, false},
    {"bytes after a NUL count",
     [](RunState& rs) {
         return std::pair{str(rs, std::string_view("a\0b", 3)), str(rs, std::string_view("a\0c", 3))};
     },
     false},
    {"heap and arena string",
     [](RunState& rs) {
         // new_string_buffer leaves count at 0, so the bytes and their NUL are copied in by hand
         // and count is set to 2.
         Value* h = new_string_buffer(rs, 8);
         std::memcpy(h->as.s, "ab", 3);
         h->count = 2;
         return std::pair{h, new_arena_string(rs, "ab", 2)};
     },
     true},
    {"two lists alike", [](RunState& rs) { return std::pair{list_of(rs, {new_int(rs, 1)}), list_of(rs, {new_int(rs, 1)})}; },
     false},
    {"a list and itself",
     [](RunState& rs) {
         Value* l = list_of(rs, {new_int(rs, 1)});
         return std::pair{l, l};
     },
     true},
    {"two empty dicts", [](RunState& rs) { return std::pair{new_dict(rs), new_dict(rs)}; }, false},
    {"two cells of one function",
     [](RunState& rs) { return std::pair{new_function(rs, &g_named_fn), new_function(rs, &g_named_fn)}; }, false},
    {"one builtin looked up twice",
     [](RunState& rs) {
         register_builtin(rs, "长度", no_builtin);
         return std::pair{lookup_builtin(rs, "长度"), lookup_builtin(rs, "长度")};
     },
     true},
};

// Both orders are checked, so every case also proves values_equal symmetric.
TEST(ValueRules, Equality) {
    for (const EqualCase& c : kEqualCases) {
        SCOPED_TRACE(c.label);
        RunStatePtr rs = new_run_state();
        auto [a, b] = c.make(*rs);
        EXPECT_EQ(values_equal(a, b), c.equal);
        EXPECT_EQ(values_equal(b, a), c.equal);
    }
}

struct OrderCase {
    const char* label;
    MakePair make;
    int order;
};

// Strings order byte by byte as unsigned: 0xC3 comes after 'z' (0x7A). NaN against 1 gives 0. A
// prefix orders before the longer string.
const OrderCase kOrderCases[] = {
    {"ints", [](RunState& rs) { return std::pair{new_int(rs, 1), new_int(rs, 2)}; }, -1},
    {"float above int", [](RunState& rs) { return std::pair{new_float(rs, 2.5), new_int(rs, 2)}; }, 1},
    {"int equals float", [](RunState& rs) { return std::pair{new_int(rs, 1), new_float(rs, 1.0)}; }, 0},
    {"nan orders as equal", [](RunState& rs) { return std::pair{new_float(rs, kNaN), new_int(rs, 1)}; }, 0},
    {"large ints compare exactly",
     [](RunState& rs) { return std::pair{new_int(rs, kTwo53 + 1), new_int(rs, kTwo53)}; }, 1},
    {"a large int against a float goes through double",
     [](RunState& rs) { return std::pair{new_int(rs, kTwo53 + 1), new_float(rs, 9007199254740992.0)}; }, 0},
    {"first difference decides", [](RunState& rs) { return std::pair{str(rs, "abc"), str(rs, "abd")}; }, -1},
    {"shorter prefix is smaller", [](RunState& rs) { return std::pair{str(rs, "ab"), str(rs, "abc")}; }, -1},
    {"empty strings", [](RunState& rs) { return std::pair{str(rs, ""), str(rs, "")}; }, 0},
    {"bytes are unsigned", [](RunState& rs) { return std::pair{str(rs, "\xC3\xA9"), str(rs, "z")}; }, 1},
    {"bytes after a NUL count",
     [](RunState& rs) {
         return std::pair{str(rs, std::string_view("a\0b", 3)), str(rs, std::string_view("a\0c", 3))};
     },
     -1},
};

// Swapping the operands must exactly negate the result, so compare_values returns only -1, 0 or 1
// for these cases.
TEST(ValueRules, Ordering) {
    for (const OrderCase& c : kOrderCases) {
        SCOPED_TRACE(c.label);
        RunStatePtr rs = new_run_state();
        auto [a, b] = c.make(*rs);
        EXPECT_EQ(compare_values(*rs, a, b), c.order);
        EXPECT_EQ(compare_values(*rs, b, a), -c.order);
    }
}

// Only number with number and string with string can be ordered; the message names both kinds in
// argument order. Null, bool and list raise even against themselves, and even against the same
// cell.
TEST(ValueRules, OrderingOtherKindsRaises) {
    RunStatePtr rs = new_run_state();
    Value* one = new_int(*rs, 1);
    Value* a = str(*rs, "a");
    Value* l = new_list(*rs);
    EXPECT_EQ(error_of(*rs, [&] { compare_values(*rs, one, a); }), "无法比较 整数 与 字符串");
    EXPECT_EQ(error_of(*rs, [&] { compare_values(*rs, a, one); }), "无法比较 字符串 与 整数");
    EXPECT_EQ(error_of(*rs, [&] { compare_values(*rs, null_value(), null_value()); }), "无法比较 空 与 空");
    EXPECT_EQ(error_of(*rs, [&] { compare_values(*rs, bool_value(true), bool_value(false)); }), "无法比较 布尔 与 布尔");
    EXPECT_EQ(error_of(*rs, [&] { compare_values(*rs, l, l); }), "无法比较 列表 与 列表");
    // Raised at the operator's position when the caller gives it.
    rs->file_name = "t.vok";
    EXPECT_EQ(error_of(*rs, [&] { compare_values(*rs, one, a, 4, 9); }), "t.vok:4:9: 无法比较 整数 与 字符串");
    EXPECT_EQ(rs->error_line, 4);
    EXPECT_EQ(rs->error_column, 9);
}

struct TruthCase {
    const char* label;
    Make make;
    bool truthy;
};

// Both zeros, the empty string, list and dict are false. NaN, a tiny float, a string of one NUL
// byte (its count is 1), and a list holding only null are true.
const TruthCase kTruthCases[] = {
    {"null", [](RunState&) { return null_value(); }, false},
    {"true", [](RunState&) { return bool_value(true); }, true},
    {"false", [](RunState&) { return bool_value(false); }, false},
    {"zero", [](RunState& rs) { return new_int(rs, 0); }, false},
    {"minus one", [](RunState& rs) { return new_int(rs, -1); }, true},
    {"counted int", [](RunState& rs) { return new_int(rs, 1LL << 40); }, true},
    {"float zero", [](RunState& rs) { return new_float(rs, 0.0); }, false},
    {"float minus zero", [](RunState& rs) { return new_float(rs, -0.0); }, false},
    {"small float", [](RunState& rs) { return new_float(rs, 1e-300); }, true},
    {"nan", [](RunState& rs) { return new_float(rs, kNaN); }, true},
    {"empty string", [](RunState& rs) { return str(rs, ""); }, false},
    {"string of one NUL", [](RunState& rs) { return str(rs, std::string_view("\0", 1)); }, true},
    {"empty list", [](RunState& rs) { return new_list(rs); }, false},
    {"list holding null", [](RunState& rs) { return list_of(rs, {null_value()}); }, true},
    {"empty dict", [](RunState& rs) { return new_dict(rs); }, false},
    {"function", [](RunState& rs) { return new_function(rs, &g_anonymous_fn); }, true},
    {"builtin",
     [](RunState& rs) {
         register_builtin(rs, "长度", no_builtin);
         return lookup_builtin(rs, "长度");
     },
     true},
};

TEST(ValueRules, Truth) {
    for (const TruthCase& c : kTruthCases) {
        SCOPED_TRACE(c.label);
        RunStatePtr rs = new_run_state();
        EXPECT_EQ(is_truthy(c.make(*rs)), c.truthy);
    }
}

TEST(ValueRules, KindNames) {
    // The cast gives a value past Builtin, which kind_name reports as "未知".
    const std::pair<Kind, const char*> names[] = {
        {Kind::Null, "空"},   {Kind::Bool, "布尔"},   {Kind::Int, "整数"},
        {Kind::Float, "小数"}, {Kind::String, "字符串"}, {Kind::List, "列表"},
        {Kind::Dict, "字典"},  {Kind::Function, "函数"}, {Kind::Builtin, "内置函数"},
        {static_cast<Kind>(9), "未知"},
    };
    for (auto [kind, name] : names) EXPECT_STREQ(kind_name(kind), name);
}

// --- Shared cells and construction -------------------------------------------

TEST(SharedCells, SmallIntegersNullAndBooleansAreShared) {
    // Two separate run states get the same pointer, so these cells are shared across all run
    // states; refs of -1 marks them, and making them allocates no arena memory.
    RunStatePtr a = new_run_state();
    RunStatePtr b = new_run_state();
    for (int64_t i : {int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{65535}}) {
        SCOPED_TRACE(i);
        Value* v = new_int(*a, i);
        EXPECT_EQ(v, new_int(*b, i));
        EXPECT_TRUE(is_shared(v));
        EXPECT_EQ(v->kind, Kind::Int);
        EXPECT_EQ(v->as.i, i);
        EXPECT_EQ(v->refs, -1);
    }
    EXPECT_EQ(null_value(), null_value());
    EXPECT_EQ(bool_value(true), bool_value(true));
    EXPECT_NE(bool_value(true), bool_value(false));
    EXPECT_TRUE(is_shared(null_value()) && is_shared(bool_value(true)) && is_shared(bool_value(false)));
    EXPECT_EQ(memory_stats(*a).arena_bytes, 0) << "shared cells never allocate";

    // Counting leaves shared cells alone.
    Value* max = new_int(*a, 65535);
    retain_value(max);
    release_value(*a, max);
    release_value(*a, null_value());
    EXPECT_EQ(max->refs, -1);
    EXPECT_TRUE(a->pending.empty());
}

// -2 and 65536, just outside the shared range: each new_int makes a distinct counted cell with
// refs 0, which still compares equal to its twin by value.
TEST(SharedCells, IntegersOutsideTheRangeAreCountedCells) {
    RunStatePtr rs = new_run_state();
    for (int64_t i : {int64_t{-2}, int64_t{65536}}) {
        SCOPED_TRACE(i);
        Value* v = new_int(*rs, i);
        Value* w = new_int(*rs, i);
        EXPECT_NE(v, w);
        EXPECT_FALSE(is_shared(v));
        EXPECT_EQ(v->as.i, i);
        EXPECT_EQ(v->refs, 0);
        EXPECT_TRUE(values_equal(v, w));
    }
    // Comparisons across the shared range boundary behave as they do within it.
    EXPECT_TRUE(values_equal(new_int(*rs, 65535), new_float(*rs, 65535.0)));
    EXPECT_EQ(compare_values(*rs, new_int(*rs, 65535), new_int(*rs, 65536)), -1);
}

// source is changed after both strings are made, so these checks show each string keeps its own
// copy.
TEST(Construction, StringsCopyTheirBytes) {
    RunStatePtr rs = new_run_state();
    char source[] = {'a', '\0', 'b'};
    Value* s = new_string(*rs, source, sizeof source);
    Value* lit = new_arena_string(*rs, source, sizeof source);
    source[0] = 'z';
    for (Value* v : {s, lit}) {
        EXPECT_EQ(v->kind, Kind::String);
        EXPECT_EQ(std::string(v->as.s, v->count), std::string("a\0b", 3));
        // A NUL is kept one byte past count.
        EXPECT_EQ(v->as.s[3], '\0');
        EXPECT_EQ(v->refs, 0);
    }
    // A run-time string has a buffer of its own and is listed for the next
    // sweep; an arena string is neither. A short string's buffer is an
    // arena slot; a longer one is a heap buffer of exactly its bytes and
    // the NUL, counted in the heap statistics.
    EXPECT_EQ(s->capacity, int32_t(kSmallStringBuffer));
    EXPECT_EQ(lit->capacity, 0);
    EXPECT_EQ(rs->pending, std::vector<Value*>{s});
    EXPECT_EQ(memory_stats(*rs).heap_bytes, 0);
    // kSmallStringBuffer bytes plus the NUL do not fit a short slot, so a short string holds at
    // most kSmallStringBuffer - 1 bytes.
    Value* long_text = new_string(*rs, std::string(kSmallStringBuffer, 'x'));
    EXPECT_EQ(long_text->capacity, int32_t(kSmallStringBuffer + 1));
    EXPECT_EQ(memory_stats(*rs).heap_bytes, int64_t(kSmallStringBuffer + 1));
    EXPECT_EQ(memory_stats(*rs).heap_blocks, 1);
    EXPECT_EQ(new_arena_string(*rs, "", 0)->as.s[0], '\0');

    // A null C string gives an empty string in a short slot, not an error.
    Value* missing = new_string(*rs, static_cast<const char*>(nullptr));
    EXPECT_EQ(missing->count, 0);
    EXPECT_EQ(missing->capacity, int32_t(kSmallStringBuffer));
    EXPECT_STREQ(missing->as.s, "");
    // count is in bytes: the two characters are 6 bytes of UTF-8.
    Value* wide = new_string(*rs, "文字");
    EXPECT_EQ(wide->count, 6);
    EXPECT_EQ(wide->capacity, int32_t(kSmallStringBuffer));

    // A request for 0 bytes still gets a short slot, and the new cell is listed last.
    Value* buffer = new_string_buffer(*rs, 0);
    EXPECT_EQ(buffer->capacity, int32_t(kSmallStringBuffer));
    EXPECT_EQ(buffer->count, 0);
    EXPECT_EQ(buffer->refs, 0);
    EXPECT_STREQ(buffer->as.s, "");
    ASSERT_FALSE(rs->pending.empty());
    EXPECT_EQ(rs->pending.back(), buffer);
}

// --- Containers ---------------------------------------------------------------

TEST(Containers, DictKeepsFirstInsertionOrder) {
    RunStatePtr rs = new_run_state();
    Value* d = new_dict(*rs);
    Value* old_value = new_int(*rs, 70000);
    dict_set(*rs, d, "乙", new_int(*rs, 1));
    dict_set(*rs, d, "甲", old_value);
    dict_set(*rs, d, "丙", new_int(*rs, 3));
    Value* new_value = new_int(*rs, 80000);
    // Replacing 甲 keeps its first position; count stays 3.
    dict_set(*rs, d, "甲", new_value);

    EXPECT_EQ(d->count, 3);
    EXPECT_EQ(printed(*rs, d), "{\"乙\": 1, \"甲\": 80000, \"丙\": 3}");
    EXPECT_EQ(dict_get(d, "甲"), new_value);
    EXPECT_EQ(dict_get(d, "丁"), nullptr);
    // The replaced value is released (and listed again for the sweep), the
    // new one held.
    EXPECT_EQ(old_value->refs, 0);
    EXPECT_EQ(rs->pending.back(), old_value);
    EXPECT_EQ(new_value->refs, 1);

    // The key is a private copy.
    char key[] = "k";
    // The value here is null, a shared cell, so storing it adds nothing to pending.
    dict_set(*rs, d, key, null_value());
    key[0] = 'z';
    EXPECT_NE(dict_get(d, "k"), nullptr);
    EXPECT_EQ(dict_get(d, "z"), nullptr);
}

// Dicts start at capacity 0 and take 8 on the first insert; lists take 4. Doubling brings both to
// 32 after 20 items (dict 8, 16, 32; list 4, 8, 16, 32). Keys go in as k19 down to k0, so the
// printed order shows insertion order, not sorted order.
TEST(Containers, DictAndListGrowByDoubling) {
    RunStatePtr rs = new_run_state();
    Value* d = new_dict(*rs);
    Value* l = new_list(*rs);
    EXPECT_EQ(d->capacity, 0);
    EXPECT_EQ(l->capacity, 0);
    std::string expected = "{";
    for (int i = 0; i < 20; ++i) {
        std::string key = numbered("k", 19 - i);
        dict_set(*rs, d, key.c_str(), new_int(*rs, i));
        list_append(*rs, l, new_int(*rs, i));
        expected += (i ? ", \"" : "\"") + key + "\": " + std::to_string(i);
        if (i == 0) {
            EXPECT_EQ(d->capacity, 8);
            EXPECT_EQ(l->capacity, 4);
        }
    }
    EXPECT_EQ(d->capacity, 32);
    EXPECT_EQ(l->capacity, 32);
    EXPECT_EQ(printed(*rs, d), expected + "}");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(list_get(*rs, l, i)->as.i, i);
}

// Negative indexes do not count from the end. 4294967296 is 2^32, reported whole rather than cut
// to 32 bits, where it would read as 0. The message gives the index and the length.
TEST(Containers, ListIndexOutOfRange) {
    RunStatePtr rs = new_run_state();
    Value* l = list_of(*rs, {new_int(*rs, 1), new_int(*rs, 2)});
    EXPECT_EQ(error_of(*rs, [&] { list_get(*rs, l, 2); }), "列表下标越界：2（长度 2）");
    EXPECT_EQ(error_of(*rs, [&] { list_get(*rs, l, -1); }), "列表下标越界：-1（长度 2）");
    EXPECT_EQ(error_of(*rs, [&] { list_get(*rs, l, 4294967296); }), "列表下标越界：4294967296（长度 2）");
    EXPECT_EQ(error_of(*rs, [&] { list_get(*rs, new_list(*rs), 0); }), "列表下标越界：0（长度 0）");
}

// --- Reference counts and the sweep -------------------------------------------

class Sweep : public ::testing::Test {
protected:
    // Each test starts with its own run state; the temporaries test replaces it per case.
    RunStatePtr rs = new_run_state();

    // A holder (a variable, a container) keeps the value.
    Value* stored(Value* v) {
        retain_value(v);
        return v;
    }

    // A counted value that a holder retained and then let go of: its count
    // is 0 again and it is listed once more.
    Value* dropped(Value* v) {
        // The release takes the count back to 0 and appends the value to pending again, so it is
        // now listed twice: once from creation and once here.
        retain_value(v);
        release_value(*rs, v);
        return v;
    }

    // Eight bytes of spare room past the text; count is set by hand, since a new buffer starts at
    // count 0.
    Value* heap_string(const char* text) {
        size_t n = std::strlen(text);
        Value* s = new_string_buffer(*rs, n + 8);
        std::memcpy(s->as.s, text, n + 1);
        s->count = static_cast<int32_t>(n);
        return s;
    }

    // How many times v is listed for the sweep; an entry can appear more than once.
    size_t times_listed(const Value* v) const { return std::count(rs->pending.begin(), rs->pending.end(), v); }
};

// The expected bytes: the 40-byte string buffer, the list's items grown from 4 to 8 slots, 8 dict
// entries, the key "abc" with its NUL (4), and the 31-byte text with its NUL (32). That makes five
// blocks; "short" adds none.
TEST_F(Sweep, HeapStatisticsFollowEveryBuffer) {
    EXPECT_EQ(memory_stats(*rs).heap_bytes, 0);
    Value* s = new_string_buffer(*rs, 40);
    Value* l = new_list(*rs);
    for (int i = 0; i < 5; ++i) list_append(*rs, l, null_value());
    Value* d = new_dict(*rs);
    dict_set(*rs, d, "abc", null_value());
    Value* t = new_string(*rs, "longer than a short-string slot");  // 31 bytes
    new_string(*rs, "short");  // an arena slot, not a heap buffer
    MemoryStats m = memory_stats(*rs);
    EXPECT_EQ(m.heap_bytes, int64_t(40 + 8 * sizeof(Value*) + 8 * sizeof(DictEntry) + 4 + 32));
    EXPECT_EQ(m.heap_blocks, 5);

    // list_of adds a sixth block, its 4-slot items array; holding that list keeps every buffer
    // alive through the sweep.
    Value* all = stored(list_of(*rs, {s, l, d, t}));
    EXPECT_EQ(memory_stats(*rs).heap_blocks, 6);
    sweep_pending(*rs, nullptr);
    EXPECT_EQ(memory_stats(*rs).heap_blocks, 6) << "everything is held through the stored list";
    // Releasing the holder lets a single sweep free the whole tree.
    release_value(*rs, all);
    sweep_pending(*rs, nullptr);
    m = memory_stats(*rs);
    EXPECT_EQ(m.heap_bytes, 0);
    EXPECT_EQ(m.heap_blocks, 0);
}

TEST_F(Sweep, FreesAContainerTreeAndRecyclesItsCells) {
    Value* f = new_float(*rs, 2.5);
    Value* big = new_int(*rs, 1 << 20);
    Value* s = heap_string("hi");
    Value* inner = list_of(*rs, {f, big, s});
    Value* d = new_dict(*rs);
    Value* t = new_string(*rs, "there");
    dict_set(*rs, d, "k", t);
    // outer holds inner and d; shared is held by both outer and other.
    Value* outer = list_of(*rs, {inner, d});
    Value* shared = new_float(*rs, 7.0);
    Value* other = stored(list_of(*rs, {shared}));
    list_append(*rs, outer, shared);

    // Every new counted cell is listed in the order it was made.
    EXPECT_EQ(rs->pending, (std::vector<Value*>{f, big, s, inner, d, t, outer, shared, other}));
    // Dropping outer lists it again, but release alone frees nothing.
    dropped(outer);
    EXPECT_EQ(rs->pending.back(), outer);
    EXPECT_EQ(inner->count, 3) << "release frees nothing by itself";

    // Kept so the test can check later that a new short string reuses this exact slot.
    char* t_buffer = t->as.s;
    sweep_pending(*rs, nullptr);
    EXPECT_TRUE(rs->pending.empty());
    // refs of -1 marks each freed cell. Freeing outer reaches everything it holds, but not shared,
    // which other still holds.
    for (Value* v : {outer, inner, d, f, big, s, t}) EXPECT_EQ(v->refs, -1);
    EXPECT_EQ(outer->as.items, nullptr);
    EXPECT_EQ(outer->count, 0);
    EXPECT_EQ(outer->capacity, 0);
    EXPECT_EQ(d->as.entries, nullptr);
    EXPECT_EQ(d->count, 0);
    for (Value* str_cell : {s, t}) {
        EXPECT_EQ(str_cell->count, 0);
        EXPECT_EQ(str_cell->capacity, 0);
        EXPECT_STREQ(str_cell->as.s, "") << "a freed string still reads as empty text";
    }
    // Every freed cell is recycled, string cells included, each once.
    EXPECT_EQ(rs->free_cells, (std::vector<Value*>{outer, inner, d, f, big, s, t}));
    // A value still held elsewhere survives.
    EXPECT_EQ(shared->refs, 1);
    EXPECT_EQ(other->count, 1);
    EXPECT_EQ(memory_stats(*rs).heap_blocks, 1) << "only the surviving list's array";
    EXPECT_EQ(memory_stats(*rs).heap_bytes, int64_t(4 * sizeof(Value*)));

    // A recycled cell starts over with its new kind, a count of 0, no
    // buffer of its former kind, and is listed like any new cell.
    Value* g = new_float(*rs, -1.25);
    EXPECT_EQ(g, t);
    EXPECT_EQ(g->kind, Kind::Float);
    EXPECT_EQ(g->refs, 0);
    EXPECT_EQ(g->as.f, -1.25);
    EXPECT_EQ(g->count, 0);
    EXPECT_EQ(g->capacity, 0);
    Value* nl = new_list(*rs);
    EXPECT_EQ(nl, s);
    EXPECT_EQ(nl->kind, Kind::List);
    EXPECT_EQ(nl->as.items, nullptr);
    EXPECT_EQ(nl->count, 0);
    EXPECT_EQ(nl->capacity, 0);
    list_append(*rs, nl, g);
    EXPECT_EQ(list_get(*rs, nl, 0), g);
    Value* ns = new_string(*rs, "again");
    EXPECT_EQ(ns, big);
    EXPECT_EQ(ns->capacity, int32_t(kSmallStringBuffer));
    EXPECT_EQ(ns->as.s, t_buffer) << "the last freed short-string slot serves first";
    EXPECT_STREQ(ns->as.s, "again");
    // Seven cells were freed and three reused, so four remain.
    EXPECT_EQ(rs->free_cells.size(), 4u);
    EXPECT_EQ(rs->pending, (std::vector<Value*>{g, nl, ns}));
}

// A temporary made and never stored anywhere (the intermediate results of
// an expression, a string made by a conversion) is recycled by the next
// sweep, with its buffers, and its cell serves the next allocation.
struct TemporaryCase {
    const char* label;
    Make make;
    size_t cells;  // counted cells made
};

// Cell counts exclude shared cells and keys: the list case is the list, the float and "a" (7 is
// shared), and the dict case is the dict, "值", the inner list and its float.
const TemporaryCase kTemporaryCases[] = {
    {"float", [](RunState& rs) { return new_float(rs, 0.5); }, 1},
    {"int above the shared range", [](RunState& rs) { return new_int(rs, 65536); }, 1},
    {"int below the shared range", [](RunState& rs) { return new_int(rs, -2); }, 1},
    {"string", [](RunState& rs) { return new_string(rs, "转换结果"); }, 1},
    {"empty string", [](RunState& rs) { return new_string(rs, ""); }, 1},
    {"string buffer", [](RunState& rs) { return new_string_buffer(rs, 64); }, 1},
    {"list of temporaries",
     [](RunState& rs) { return list_of(rs, {new_float(rs, 1.5), new_string(rs, "a"), new_int(rs, 7)}); }, 3},
    {"dict of temporaries",
     [](RunState& rs) {
         Value* d = new_dict(rs);
         dict_set(rs, d, "键", new_string(rs, "值"));
         dict_set(rs, d, "表", list_of(rs, {new_float(rs, 2.5)}));
         return d;
     },
     4},
};

TEST_F(Sweep, TemporariesNeverStoredAreRecycledByTheNextSweep) {
    for (const TemporaryCase& c : kTemporaryCases) {
        SCOPED_TRACE(c.label);
        rs = new_run_state();
        Value* v = c.make(*rs);
        EXPECT_EQ(v->refs, 0);
        EXPECT_EQ(times_listed(v), 1u);
        EXPECT_EQ(rs->pending.size(), c.cells);
        // Arena size is taken before the sweep; making the same values again must not grow it.
        int64_t arena = memory_stats(*rs).arena_bytes;

        sweep_pending(*rs, nullptr);
        EXPECT_EQ(v->refs, -1);
        EXPECT_TRUE(rs->pending.empty());
        EXPECT_EQ(rs->free_cells.size(), c.cells);
        EXPECT_EQ(memory_stats(*rs).heap_bytes, 0);
        EXPECT_EQ(memory_stats(*rs).heap_blocks, 0);

        // Making the same temporaries again takes only recycled cells.
        Value* last_freed = rs->free_cells.back();
        Value* again = c.make(*rs);
        EXPECT_TRUE(rs->free_cells.empty());
        EXPECT_EQ(memory_stats(*rs).arena_bytes, arena);
        if (c.cells == 1) {
            EXPECT_EQ(again, last_freed);
        }
        EXPECT_EQ(again->refs, 0);
    }
}

// A loop that only computes temporaries, like zr*zr + zi*zi and a
// conversion per pass, sweeping at each statement boundary: its memory
// stays flat however long it runs.
TEST_F(Sweep, ALoopOfTemporariesRunsInConstantMemory) {
    // vars stands in for a scope's variables: stored, so each sweep keeps it and whatever it
    // holds.
    Value* vars = stored(new_dict(*rs));
    dict_set(*rs, vars, "和", new_float(*rs, 0.0));
    dict_set(*rs, vars, "名", new_string(*rs, ""));
    sweep_pending(*rs, nullptr);
    MemoryStats before{};
    for (int i = 0; i < 20000; ++i) {
        double zr = 0.001 * i, zi = 0.5;
        Value* a = new_float(*rs, zr * zr);
        Value* b = new_float(*rs, zi * zi);
        Value* sum = new_float(*rs, a->as.f + b->as.f);
        new_string(*rs, std::to_string(i));  // discarded
        dict_set(*rs, vars, "和", new_float(*rs, dict_get(vars, "和")->as.f + sum->as.f));
        dict_set(*rs, vars, "名", new_string(*rs, "第" + std::to_string(i % 10)));
        sweep_pending(*rs, nullptr);
        // Measured after the first pass, once the steady state is in place; later passes must not
        // change it.
        if (i == 0) before = memory_stats(*rs);
    }
    MemoryStats after = memory_stats(*rs);
    EXPECT_EQ(after.arena_bytes, before.arena_bytes);
    EXPECT_EQ(after.arena_chunks, before.arena_chunks);
    EXPECT_EQ(after.heap_bytes, before.heap_bytes);
    EXPECT_EQ(after.heap_blocks, 3) << "the dict's entries and its two keys (short strings use arena slots)";
    // Bounded counts of recycled cells and short slots mean each pass reuses what the one before
    // freed.
    EXPECT_LE(rs->free_cells.size(), 8u);
    EXPECT_LE(rs->free_small_buffers.size(), 4u);
    EXPECT_TRUE(rs->pending.empty());
    EXPECT_STREQ(dict_get(vars, "名")->as.s, "第9");
    EXPECT_GT(dict_get(vars, "和")->as.f, 0.0);
}

// Values on the value stacks (the protected roots, one span per running
// machine) and the kept value are in use: a sweep leaves them alone and
// keeps them listed, once each, so the first sweep after they are let go
// frees them. A value that was stored again is owned and leaves the list.
TEST_F(Sweep, HeldValuesStayPendingUntilLetGo) {
    // freed is never held and goes in the first sweep. revived is stored and so leaves the list.
    // keep is passed as the kept value. rooted is on the outer stack twice, and inner_rooted sits
    // on a second span.
    Value* keep = list_of(*rs, {new_float(*rs, 1.0)});
    Value* revived = list_of(*rs, {new_float(*rs, 2.0)});
    Value* rooted = list_of(*rs, {new_float(*rs, 3.0)});
    Value* freed = list_of(*rs, {new_float(*rs, 4.0)});
    Value* inner_rooted = list_of(*rs, {new_float(*rs, 5.0)});
    stored(revived);
    dropped(keep);
    dropped(rooted);
    // 5 is a shared cell, so its place on the stack has no effect on the sweep.
    Value* outer_stack[] = {new_int(*rs, 5), rooted, rooted};
    Value* inner_stack[] = {inner_rooted};
    rs->handles.roots = {std::span<Value* const>(outer_stack), std::span<Value* const>(inner_stack)};

    sweep_pending(*rs, keep);
    EXPECT_EQ(freed->refs, -1);
    EXPECT_EQ(rs->pending, (std::vector<Value*>{keep, rooted, inner_rooted}))
        << "held values once each, owned ones dropped";
    for (Value* v : {keep, rooted, inner_rooted}) {
        EXPECT_EQ(v->refs, 0);
        ASSERT_EQ(v->count, 1);
        // The held lists keep their elements retained (refs 1) while they themselves stay at 0.
        EXPECT_EQ(v->as.items[0]->refs, 1);
    }
    EXPECT_EQ(revived->refs, 1);
    EXPECT_EQ(revived->count, 1);

    // Still held: still pending, and the list does not grow.
    release_value(*rs, revived);
    sweep_pending(*rs, keep);
    EXPECT_EQ(revived->refs, -1) << "released again, so freed";
    EXPECT_EQ(rs->pending, (std::vector<Value*>{keep, rooted, inner_rooted}));
    for (Value* v : {keep, rooted, inner_rooted}) EXPECT_EQ(v->count, 1);

    // Let go of: freed by the next sweep, with their elements.
    std::vector<Value*> items;
    for (Value* v : {keep, rooted, inner_rooted}) items.push_back(v->as.items[0]);
    // With no roots and no kept value, the next sweep frees the three lists and their elements.
    rs->handles.roots = {};
    sweep_pending(*rs, nullptr);
    for (Value* v : {keep, rooted, inner_rooted}) EXPECT_EQ(v->refs, -1);
    for (Value* v : items) EXPECT_EQ(v->refs, -1);
    EXPECT_TRUE(rs->pending.empty());
    EXPECT_EQ(memory_stats(*rs).heap_blocks, 0);
}

// A value that is still in use must survive even when it only drops to a
// count of 0 during the sweep, because the temporary container holding it
// is freed by that same sweep (a function returning an element of its
// local list, or an element of a list a builtin made, with the result on
// the value stack). The element may be listed before its container (made
// first) or after it (appended to a list made first, as 范围 and 键 do).
TEST_F(Sweep, HeldElementOfAFreedContainerSurvives) {
    // All four combinations: held as a root or as the kept value, and listed before or after its
    // container.
    for (bool as_root : {true, false})
        for (bool element_first : {true, false}) {
            SCOPED_TRACE(std::string(as_root ? "root" : "keep") + (element_first ? ", element first" : ", list first"));
            rs = new_run_state();
            Value* item = element_first ? new_string(*rs, "键一") : nullptr;
            Value* holder = new_list(*rs);
            if (!element_first) item = new_string(*rs, "键一");
            list_append(*rs, holder, item);
            Value* stack[] = {item};
            if (as_root) rs->handles.roots = {std::span<Value* const>(stack)};

            // Freeing holder drops item to 0 during this same sweep; item must survive with its
            // text intact and remain the only pending entry.
            sweep_pending(*rs, as_root ? nullptr : item);
            EXPECT_EQ(holder->refs, -1);
            EXPECT_EQ(item->refs, 0);
            EXPECT_STREQ(item->as.s, "键一");
            EXPECT_EQ(rs->pending, std::vector<Value*>{item});
            // The next allocation must not reuse the cell of the value still in use.
            Value* next = new_float(*rs, 9.0);
            EXPECT_NE(next, item) << "the held cell was recycled";
            EXPECT_EQ(item->kind, Kind::String);

            rs->handles.roots = {};
            sweep_pending(*rs, nullptr);
            EXPECT_EQ(item->refs, -1);
            EXPECT_EQ(memory_stats(*rs).heap_blocks, 0);
        }
}

TEST_F(Sweep, AValueListedSeveralTimesIsFreedOnce) {
    // Creation lists l once, and each dropped call lists it again.
    Value* l = list_of(*rs, {new_float(*rs, 1.0), heap_string("x")});
    dropped(l);
    dropped(l);
    EXPECT_EQ(times_listed(l), 3u);

    // The three listings cost one free: free_cells gets the list, the float and the string, each
    // once.
    sweep_pending(*rs, nullptr);
    EXPECT_EQ(l->refs, -1);
    EXPECT_EQ(rs->free_cells.size(), 3u) << "each cell recycled once";
    EXPECT_EQ(memory_stats(*rs).heap_blocks, 0);
    EXPECT_EQ(memory_stats(*rs).heap_bytes, 0);
    EXPECT_TRUE(rs->pending.empty());
}

// A value stored in a container is owned: it survives sweeps and leaves
// the list, and the container releasing it (by replacing it or by being
// freed itself) lists it again for the next sweep.
TEST_F(Sweep, StoredValuesSurviveUntilReleased) {
    Value* vars = stored(new_dict(*rs));
    Value* first = new_float(*rs, 1.0);
    Value* text = new_string(*rs, "保留");
    dict_set(*rs, vars, "x", first);
    dict_set(*rs, vars, "s", text);
    sweep_pending(*rs, nullptr);
    EXPECT_TRUE(rs->pending.empty());
    EXPECT_EQ(first->refs, 1);
    EXPECT_EQ(first->as.f, 1.0);
    EXPECT_STREQ(text->as.s, "保留");

    Value* second = new_float(*rs, 2.0);
    dict_set(*rs, vars, "x", second);
    // second is listed when made, and first is listed again when the replacement releases it.
    EXPECT_EQ(rs->pending, (std::vector<Value*>{second, first}));
    sweep_pending(*rs, nullptr);
    EXPECT_EQ(first->refs, -1);
    EXPECT_EQ(second->refs, 1);
    EXPECT_EQ(dict_get(vars, "x"), second);
    EXPECT_TRUE(rs->pending.empty());

    // Releasing the dict frees everything it held in one sweep.
    release_value(*rs, vars);
    sweep_pending(*rs, nullptr);
    for (Value* v : {vars, second, text}) EXPECT_EQ(v->refs, -1);
    EXPECT_EQ(memory_stats(*rs).heap_blocks, 0);
}

TEST_F(Sweep, OnlyCountedValuesAreCounted) {
    Value* fresh = new_int(*rs, 100000);
    // A value already at 0 stays at 0 when released and is not appended again; pending keeps the
    // single entry from its creation.
    release_value(*rs, fresh);  // a count of 0 stays 0 and is not listed again
    EXPECT_EQ(fresh->refs, 0);
    EXPECT_EQ(rs->pending, std::vector<Value*>{fresh});

    Value* arena_string = new_arena_string(*rs, "x", 1);
    Value* fn = new_function(*rs, &g_named_fn);
    // Arena strings and function cells are not counted: retain and release leave them at 0 and
    // never list them.
    retain_value(arena_string);
    retain_value(fn);
    release_value(*rs, arena_string);
    release_value(*rs, fn);
    EXPECT_EQ(arena_string->refs, 0);
    EXPECT_EQ(fn->refs, 0);
    // A run-time string is counted; its retain to 1 is why the sweep below leaves it alone.
    Value* heap = new_string(*rs, "x");
    retain_value(heap);
    EXPECT_EQ(heap->refs, 1);
    EXPECT_EQ(rs->pending, (std::vector<Value*>{fresh, heap}));

    // Uncounted values are never freed, even held by nothing.
    sweep_pending(*rs, nullptr);
    EXPECT_EQ(fresh->refs, -1);
    EXPECT_EQ(arena_string->refs, 0);
    EXPECT_STREQ(arena_string->as.s, "x");
    EXPECT_EQ(fn->as.fn, &g_named_fn);
    EXPECT_TRUE(rs->pending.empty());

    // A freed cell stays freed.
    retain_value(fresh);
    EXPECT_EQ(fresh->refs, -1);
    release_value(*rs, fresh);
    EXPECT_EQ(fresh->refs, -1);
    EXPECT_TRUE(rs->pending.empty());
}

// The sweep frees every listed value, but keeps at most kMaxFreeCells cells for reuse; the cells
// past the cap are not kept.
TEST_F(Sweep, FreeCellListIsCapped) {
    const size_t n = kMaxFreeCells + 10;
    Value* last = nullptr;
    for (size_t i = 0; i < n; ++i) last = new_int(*rs, 100000 + static_cast<int64_t>(i));
    EXPECT_EQ(rs->pending.size(), n);
    sweep_pending(*rs, nullptr);
    EXPECT_EQ(rs->free_cells.size(), kMaxFreeCells);
    EXPECT_EQ(last->refs, -1) << "freed even when its cell is not kept for reuse";
    EXPECT_EQ(std::count(rs->free_cells.begin(), rs->free_cells.end(), last), 0);
    EXPECT_TRUE(rs->pending.empty());
}

// A structure made bottom-up: every element is held by its container from
// birth and nothing is listed for the sweep until the caller lists the
// root; one sweep then frees the whole of it.
TEST_F(Sweep, BulkValueMakerBuildsHeldStructures) {
    Value* root;
    Value* big;
    Value* long_text;
    Value* list;
    {
        BulkValueMaker make(*rs);
        // Small integers from the maker are the same shared cells new_int returns.
        EXPECT_EQ(make.make_int(7), new_int(*rs, 7)) << "small integers are the shared cells";
        big = make.make_int(1 << 20);
        Value* f = make.make_float(2.5);
        Value* short_text = make.make_string("short");
        long_text = make.make_string("longer than a short-string slot");
        EXPECT_EQ(short_text->capacity, static_cast<int32_t>(kSmallStringBuffer));
        EXPECT_EQ(text_view(long_text), "longer than a short-string slot");
        Value* items[] = {big, f, null_value()};
        // make_list sizes its items array to the count exactly; an empty list gets no array at all
        // (capacity 0).
        list = make.make_list(items);
        EXPECT_EQ(list->count, 3);
        EXPECT_EQ(list->capacity, 3) << "exactly the room needed";
        char key[] = "乙";
        // The key array is changed after the dict is made, to show that make_dict copies its keys.
        const DictMember members[] = {{key, list}, {"甲", short_text}, {"a long key of many bytes", long_text}};
        root = make.make_dict(members);
        key[0] = 'z';  // the dict keeps its own copy
        EXPECT_EQ(make.make_list({})->capacity, 0);
        EXPECT_EQ(make.make_dict({})->count, 0);
    }
    EXPECT_TRUE(rs->pending.empty()) << "made values skip the pending list";
    EXPECT_EQ(printed(*rs, root), "{\"乙\": [1048576, 2.5, 空], \"甲\": \"short\", \"a long key of many bytes\": \"longer than a short-string slot\"}");
    EXPECT_EQ(dict_get(root, "a long key of many bytes"), long_text);
    int32_t hint = 0;
    // Looking up 甲 with its key_head and a hint of 0 finds the same value as dict_get.
    EXPECT_EQ(dict_get_hinted(root, "甲", key_head("甲"), hint), dict_get(root, "甲"));
    // Elements are held by their containers from birth (refs 1), while the root stays at 0 and
    // unlisted until release_to_pending.
    EXPECT_EQ(big->refs, 1);
    EXPECT_EQ(list->refs, 1);
    EXPECT_EQ(root->refs, 0);

    // Containers made to size still grow and store as usual.
    list_append(*rs, list, str(*rs, "x"));
    EXPECT_EQ(list->capacity, 6);
    dict_set(*rs, root, "甲", null_value());
    dict_set(*rs, root, "丙", null_value());
    EXPECT_EQ(root->count, 4);
    EXPECT_EQ(root->capacity, 6);

    release_to_pending(*rs, root);
    sweep_pending(*rs, nullptr);
    EXPECT_EQ(root->refs, -1);
    EXPECT_EQ(big->refs, -1);
    EXPECT_EQ(long_text->refs, -1);
    EXPECT_EQ(memory_stats(*rs).heap_blocks, 0);
    EXPECT_EQ(memory_stats(*rs).heap_bytes, 0);
}
// --- Arena and run state --------------------------------------------------------

TEST(Arena, ChunksRoundingAndLargeRequests) {
    // Requests are rounded up to multiples of 16, and 0 still takes 16: a takes 16, b 16, c (17)
    // 32, d 16, which adds up to 80 bytes. The first request opens one chunk of kArenaChunkSize
    // plus its header.
    RunStatePtr rs = new_run_state();
    EXPECT_EQ(memory_stats(*rs).arena_chunks, 0);
    auto* a = static_cast<char*>(rs->arena.alloc(1));
    auto* b = static_cast<char*>(rs->arena.alloc(0));
    auto* c = static_cast<char*>(rs->arena.alloc(17));
    auto* d = static_cast<char*>(rs->arena.alloc(16));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    EXPECT_EQ(b - a, 16);
    EXPECT_EQ(c - b, 16);
    EXPECT_EQ(d - c, 32);
    const int64_t chunk = kArenaChunkSize + kArenaChunkHeader;
    EXPECT_EQ(memory_stats(*rs).arena_bytes, chunk);
    EXPECT_EQ(memory_stats(*rs).arena_chunks, 1);

    // Fill the chunk exactly: 80 bytes are taken so far.
    rs->arena.alloc(kArenaChunkSize - 80);
    EXPECT_EQ(memory_stats(*rs).arena_chunks, 1);
    rs->arena.alloc(1);
    EXPECT_EQ(memory_stats(*rs).arena_chunks, 2);

    // A larger request gets a chunk of its own rounded size; the next small
    // one finds no room there and opens a fresh chunk.
    auto* big = static_cast<unsigned char*>(rs->arena.alloc(300001));
    // 300001 rounds up to 300016 in a third chunk of its own, with its header; the arena memory
    // reads as zero at both ends.
    EXPECT_EQ(memory_stats(*rs).arena_bytes, 2 * chunk + 300016 + int64_t(kArenaChunkHeader));
    EXPECT_EQ(big[0] | big[300000], 0);
    // The large chunk has no room left, so this small request opens a fourth chunk.
    rs->arena.alloc(16);
    EXPECT_EQ(memory_stats(*rs).arena_chunks, 4);
}

TEST(RunStateTables, BuiltinsAndInternedNames) {
    RunStatePtr rs = new_run_state();
    register_builtin(*rs, "甲", no_builtin);
    // Registering 甲 again with nullptr neither adds a slot nor replaces the first function; its
    // slot still holds no_builtin.
    register_builtin(*rs, "甲", nullptr);
    // Registrations past kMaxBuiltins are dropped silently, so the table ends at b189.
    for (int i = 0; i < kMaxBuiltins + 10; ++i) register_builtin(*rs, numbered("b", i).c_str(), no_builtin);
    EXPECT_EQ(rs->builtin_count, kMaxBuiltins);
    Value* first = lookup_builtin(*rs, "甲");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->kind, Kind::Builtin);
    // A builtin value's count is its index into rs->builtins; 甲 was registered first, at 0.
    EXPECT_EQ(first->count, 0);
    EXPECT_EQ(rs->builtins[first->count].fn, no_builtin);
    EXPECT_NE(lookup_builtin(*rs, "b189"), nullptr);
    EXPECT_EQ(lookup_builtin(*rs, "b190"), nullptr) << "dropped past the table's end";
    EXPECT_EQ(lookup_builtin(*rs, "乙"), nullptr);

    std::string name = "名字";
    // Interning copies the text once and returns that copy for any equal text, whatever pointer it
    // comes from.
    const char* copy = intern_name(*rs, name.c_str());
    EXPECT_NE(copy, name.c_str());
    EXPECT_EQ(intern_name(*rs, std::string("名字").c_str()), copy);
    std::vector<std::string> names;
    // 名字 plus n1 through n(kMaxInternedNames - 1) fill the table exactly.
    for (int i = 1; i < kMaxInternedNames; ++i) names.push_back(numbered("n", i));
    for (const std::string& n : names) intern_name(*rs, n.c_str());
    std::string late = "late";
    // With the table full, a new name comes back as the caller's own pointer, while names already
    // interned still resolve to their copy.
    EXPECT_EQ(intern_name(*rs, late.c_str()), late.c_str()) << "table full: the name itself";
    EXPECT_EQ(intern_name(*rs, "名字"), copy);
}

std::vector<int> g_released;

// Destroying a run state calls each handle's release in the order the handles were added, before
// the arena that holds the objects is freed.
TEST(RunStateTables, DestroyReleasesHandlesInOrderBeforeMemory) {
    g_released.clear();
    RunStatePtr rs = new_run_state();
    // A lambda without captures converts to the HandleRelease function pointer, so it records into
    // a global.
    HandleRelease release = [](RunState&, void* object) { g_released.push_back(*static_cast<int*>(object)); };
    int numbers[3] = {};
    for (int i = 0; i < 3; ++i) {
        // The objects live in the arena, so releasing them after the memory
        // is gone would read freed memory.
        auto* object = static_cast<int*>(rs->arena.alloc(sizeof(int)));
        *object = i + 1;
        numbers[i] = add_handle(*rs, object, release);
    }
    // Handle numbers start at 1 and count up in the order handles are added.
    EXPECT_EQ(numbers[0], 1);
    EXPECT_EQ(numbers[2], 3);
    rs.reset();
    EXPECT_EQ(g_released, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace vok
