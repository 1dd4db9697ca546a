#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/lexer.h"
#include "core/limits.h"
#include "core/parser.h"
#include "core/run_state.h"
#include "core/runner.h"

namespace {

std::string repeat(std::string_view s, int n) {
    std::string out;
    out.reserve(s.size() * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts) out += part;
    return out;
}

// Parses a text that must be valid. The run state is marked as inside a
// protected run so that a syntax error unwinds instead of ending the
// process; it then fails the test with the error text.
vok::Node* parse(vok::RunState& rs, const std::string& text) {
    rs.protected_active = true;
    try {
        return vok::parse_program(rs, vok::tokenize(rs, text.c_str()));
    } catch (const vok::ScriptUnwind&) {
        throw std::runtime_error(rs.error_text);
    }
}

// --- nesting limit ---
// Each construct is built nested n levels deep; `where` is the position
// the error is reported at for one level more than the limit, which is the
// token that opens the level too many.

struct DeepCase {
    const char* name;
    std::function<std::string(int)> build;
    const char* where;
};

const DeepCase kDeepCases[] = {
    {"Parentheses", [](int n) { return join({repeat("(", n), "1", repeat(")", n)}); }, "1:1001"},
    {"ListBrackets", [](int n) { return join({repeat("[", n), repeat("]", n)}); }, "1:1001"},
    {"DictBraces", [](int n) { return join({repeat("{a:", n), "1", repeat("}", n)}); }, "1:3001"},
    {"CallParentheses", [](int n) { return join({repeat("f(", n), repeat(")", n)}); }, "1:2002"},
    {"IndexBrackets", [](int n) { return join({repeat("a[", n), "0", repeat("]", n)}); }, "1:2002"},
    {"IfBlocks", [](int n) { return join({repeat("若 真\n", n), repeat("终\n", n)}); }, "1001:4"},
    {"FunctionBlocks", [](int n) { return join({repeat("函数 f()\n", n), repeat("终\n", n)}); }, "1001:7"},
    {"UnaryMinusSigns", [](int n) { return join({repeat("-", n), "1"}); }, "1:1001"},
    {"NotChain", [](int n) { return join({repeat("非 ", n), "1"}); }, "1:2001"},
    {"PlusChain", [](int n) { return join({"1", repeat("+1", n)}); }, "1:2002"},
    {"TimesChain", [](int n) { return join({"1", repeat("*1", n)}); }, "1:2002"},
    {"MemberChain", [](int n) { return join({"a", repeat(".b", n)}); }, "1:2002"},
    {"CallChain", [](int n) { return join({"f", repeat("()", n)}); }, "1:2002"},
    {"AssignmentChain", [](int n) { return join({"a", repeat(" = a", n)}); }, "1:4003"},
    // n - 1 links, and the block of the last one.
    {"ElseIfChain", [](int n) { return join({"若 a", repeat(" 否则若 a", n - 1), " 终"}); }, "1:6005"},
    // The member nodes of the object: every name but the first and last.
    {"MethodObject", [](int n) { return join({"方法 a", repeat(".b", n + 1), "() 终"}); }, "1:2005"},
};

class NestingLimit : public testing::TestWithParam<DeepCase> {};

TEST_P(NestingLimit, AcceptsTheLimit) {
    vok::RunStatePtr rs = vok::new_run_state();
    std::string text = GetParam().build(vok::kMaxSyntaxDepth);
    EXPECT_EQ(vok::run_text(*rs, text.c_str(), "t.vok", true), 0) << rs->error_text;
}

TEST_P(NestingLimit, RefusesOneLevelMoreAtTheTokenOpeningIt) {
    vok::RunStatePtr rs = vok::new_run_state();
    std::string text = GetParam().build(vok::kMaxSyntaxDepth + 1);
    ASSERT_EQ(vok::run_text(*rs, text.c_str(), "t.vok", true), 1);
    EXPECT_STREQ(rs->error_text, join({"t.vok:", GetParam().where, ": 嵌套层数过深（上限 1000）"}).c_str());
}

// Far deeper than any native stack would take if the parser recursed
// without the limit.
TEST_P(NestingLimit, RefusesVeryDeepInputWithoutCrashing) {
    vok::RunStatePtr rs = vok::new_run_state();
    std::string text = GetParam().build(100000);
    ASSERT_EQ(vok::run_text(*rs, text.c_str(), "t.vok", true), 1);
    EXPECT_NE(std::strstr(rs->error_text, "嵌套层数过深（上限 1000）"), nullptr) << rs->error_text;
}

INSTANTIATE_TEST_SUITE_P(Constructs, NestingLimit, testing::ValuesIn(kDeepCases), [](const auto& info) {
    return std::string(info.param.name);
});

// Levels of different kinds add up.
TEST(NestingLimitTest, CountsBlocksAndBracketsTogether) {
    auto text = [](int blocks, int parens) {
        return join({repeat("当 真\n", blocks), repeat("(", parens), "1", repeat(")", parens), "\n",
                     repeat("终\n", blocks)});
    };
    vok::RunStatePtr rs = vok::new_run_state();
    EXPECT_EQ(vok::run_text(*rs, text(400, 600).c_str(), "t.vok", true), 0) << rs->error_text;
    ASSERT_EQ(vok::run_text(*rs, text(400, 601).c_str(), "t.vok", true), 1);
    EXPECT_STREQ(rs->error_text, "t.vok:401:601: 嵌套层数过深（上限 1000）");
}

// Depth is given back when a level closes: many levels one after another
// are no deeper than one.
TEST(NestingLimitTest, SiblingsDoNotAddUp) {
    std::string nested = join({repeat("(", 900), "1", repeat(")", 900)});
    std::string text = join({"若 真\n", repeat(join({"x = ", nested, " + ", nested, "\n"}), 3), "终\n", nested, "\n"});
    vok::RunStatePtr rs = vok::new_run_state();
    EXPECT_EQ(vok::run_text(*rs, text.c_str(), "t.vok", true), 0) << rs->error_text;
}

// --- long inputs ---

TEST(ParserSizeTest, HugeBlockParsesInLinearTime) {
    const int count = 200000;
    std::string text = repeat("a = 1\n", count);
    vok::RunStatePtr rs = vok::new_run_state();
    // Copying the item array on every append would take minutes here.
    vok::Node* root = parse(*rs, text);
    ASSERT_EQ(root->item_count, count);
    EXPECT_EQ(root->items[count - 1]->line, count);
}

TEST(ParserSizeTest, LongArgumentListAndListLiteral) {
    const int count = 100000;
    std::string args = join({"1", repeat(", 1", count - 1)});
    vok::RunStatePtr rs = vok::new_run_state();
    vok::Node* root = parse(*rs, join({"f(", args, ")\n[", args, "]\n"}));
    ASSERT_EQ(root->item_count, 2);
    EXPECT_EQ(root->items[0]->first->item_count, count);
    EXPECT_EQ(root->items[1]->first->item_count, count);
}

// --- fields the tree dump does not show ---
// A node with items is dumped with its items only, and number and string
// details are not dumped at all, so these are checked on the tree itself.

TEST(ParserTreeTest, FunctionWithParametersKeepsItsBody) {
    vok::RunStatePtr rs = vok::new_run_state();
    vok::Node* f = parse(*rs, "函数 加(a, b)\n    返回 a + b\n终函\n")->items[0];
    ASSERT_EQ(f->kind, vok::NodeKind::Function);
    EXPECT_STREQ(f->text, "加");
    ASSERT_EQ(f->item_count, 2);
    EXPECT_EQ(f->items[0]->kind, vok::NodeKind::Variable);
    EXPECT_STREQ(f->items[1]->text, "b");
    ASSERT_NE(f->second, nullptr);
    ASSERT_EQ(f->second->kind, vok::NodeKind::Block);
    ASSERT_EQ(f->second->item_count, 1);
    EXPECT_EQ(f->second->items[0]->kind, vok::NodeKind::Return);
    EXPECT_EQ(f->first, nullptr);
    EXPECT_EQ(f->third, nullptr);
}

TEST(ParserTreeTest, MethodKeepsObjectExpressionAndBody) {
    vok::RunStatePtr rs = vok::new_run_state();
    vok::Node* root = parse(*rs, "方法 用户.问好(x)\n打印(x)\n终函\n方法 a.b.c(y) 终\n");
    vok::Node* m = root->items[0];
    ASSERT_EQ(m->kind, vok::NodeKind::Method);
    EXPECT_STREQ(m->text, "问好");
    ASSERT_EQ(m->first->kind, vok::NodeKind::Variable);
    EXPECT_STREQ(m->first->text, "用户");
    ASSERT_EQ(m->item_count, 1);
    EXPECT_STREQ(m->items[0]->text, "x");
    ASSERT_NE(m->second, nullptr);
    EXPECT_EQ(m->second->item_count, 1);

    vok::Node* chained = root->items[1];
    EXPECT_STREQ(chained->text, "c");
    ASSERT_EQ(chained->first->kind, vok::NodeKind::Member);
    EXPECT_STREQ(chained->first->text, "b");
    EXPECT_STREQ(chained->first->first->text, "a");
    EXPECT_EQ(chained->first->first->kind, vok::NodeKind::Variable);
}

TEST(ParserTreeTest, CallWithArgumentsKeepsItsCallee) {
    vok::RunStatePtr rs = vok::new_run_state();
    vok::Node* call = parse(*rs, "对象.问好(1, 2)\n")->items[0]->first;
    ASSERT_EQ(call->kind, vok::NodeKind::Call);
    EXPECT_EQ(call->item_count, 2);
    ASSERT_EQ(call->first->kind, vok::NodeKind::Member);
    EXPECT_STREQ(call->first->text, "问好");
}

TEST(ParserTreeTest, LiteralDetails) {
    vok::RunStatePtr rs = vok::new_run_state();
    vok::Node* root = parse(*rs, "f(3.5, 7, \"a\\tb\", \"\")\n导入 \"库.vok\"\n设 d = {\"键\": 1, 名: 2}\n");
    vok::Node** args = root->items[0]->first->items;
    EXPECT_EQ(args[0]->small, 1);
    EXPECT_EQ(args[0]->real, 3.5);
    EXPECT_EQ(args[0]->integer, 0);
    EXPECT_EQ(args[1]->small, 0);
    EXPECT_EQ(args[1]->integer, 7);
    EXPECT_EQ(args[2]->small, 3);
    EXPECT_EQ(std::string(args[2]->text, 3), "a\tb");
    EXPECT_EQ(args[3]->small, 0);
    EXPECT_STREQ(args[3]->text, "");

    vok::Node* import = root->items[1];
    EXPECT_STREQ(import->text, "库.vok");
    EXPECT_EQ(import->small, static_cast<int32_t>(std::strlen("库.vok")));

    vok::Node* dict = root->items[2]->first;
    ASSERT_EQ(dict->item_count, 2);
    EXPECT_EQ(dict->items[0]->kind, vok::NodeKind::Statement);
    EXPECT_STREQ(dict->items[0]->text, "键");
    EXPECT_EQ(dict->items[0]->first->integer, 1);
    EXPECT_STREQ(dict->items[1]->text, "名");
    EXPECT_EQ(dict->items[1]->first->integer, 2);
}

TEST(ParserTreeTest, TryWithoutCatchHasNeitherNameNorCatchBlock) {
    vok::RunStatePtr rs = vok::new_run_state();
    vok::Node* t = parse(*rs, "试\n打印(1)\n终试\n")->items[0];
    ASSERT_EQ(t->kind, vok::NodeKind::Try);
    EXPECT_NE(t->first, nullptr);
    EXPECT_EQ(t->text, nullptr);
    EXPECT_EQ(t->second, nullptr);
}

// --- the prompt's view of errors ---
// The interactive prompt keeps reading while the error says the input is
// not finished, which it recognises by these words.

TEST(ParserIncompleteTest, UnfinishedBlocksSayTheyNeedAnEnd) {
    const char* unfinished[] = {"若 真", "若 真\n打印(1)\n否则", "试\n捕 e", "函数 f()\n", "当 x\n  设 a = 1\n"};
    for (const char* text : unfinished) {
        vok::RunStatePtr rs = vok::new_run_state();
        ASSERT_EQ(vok::run_text(*rs, text, "<交互>", true), 1) << text;
        EXPECT_NE(std::strstr(rs->error_text, "缺少 终"), nullptr) << rs->error_text;
    }
    vok::RunStatePtr rs = vok::new_run_state();
    ASSERT_EQ(vok::run_text(*rs, "当 x\n否则\n", "<交互>", true), 1);
    EXPECT_NE(std::strstr(rs->error_text, "此处应为 终"), nullptr) << rs->error_text;
}

TEST(ParserIncompleteTest, OtherErrorsDoNotLookUnfinished) {
    const char* wrong[] = {"打印( x", "终", "若 真\n终当", "设 = 1"};
    for (const char* text : wrong) {
        vok::RunStatePtr rs = vok::new_run_state();
        ASSERT_EQ(vok::run_text(*rs, text, "<交互>", true), 1) << text;
        EXPECT_EQ(std::strstr(rs->error_text, "缺少 终"), nullptr) << rs->error_text;
        EXPECT_EQ(std::strstr(rs->error_text, "此处应为 终"), nullptr) << rs->error_text;
    }
}

}  // namespace
