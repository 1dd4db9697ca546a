// Scopes: lookup along the chain, define against assign, the hash index
// and its growth, reuse of cleared call scopes and captured marks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/run_state.h"
#include "core/scope.h"

namespace vok {
namespace {

// Each test gets its own run state; values made through num go onto rs->pending and live or die by
// the sweep, so tests read refs and pending to follow ownership.
class ScopeTest : public ::testing::Test {
protected:
    RunStatePtr rs = new_run_state();

    Value* num(int64_t i) { return new_int(*rs, i); }

    // Looks the name up through a fresh copy of its text, so that only a
    // text comparison can find it.
    Value* find(const Scope* s, const std::string& name) { return scope_lookup(s, std::string(name).c_str()); }

    // The integer bound to the name, or kAbsent.
    static constexpr int64_t kAbsent = INT64_MIN;
    // Reads as.i without checking the value's type, so it is only meaningful for names bound to
    // integers; kAbsent stays apart from every number these tests bind.
    int64_t value_at(const Scope* s, const std::string& name) {
        Value* v = find(s, name);
        return v ? v->as.i : kAbsent;
    }

    // Every name shares the same multibyte UTF-8 prefix and differs only in its trailing digits,
    // so hashing and comparison must use every byte.
    static std::string name_of(int i) { return "变量" + std::to_string(i); }
};

TEST_F(ScopeTest, LookupWalksTheChainOutwards) {
    Scope* g = scope_new(*rs, nullptr);
    Scope* f = scope_new(*rs, g);
    Scope* inner = scope_new(*rs, f);
    scope_define(*rs, g, "x", num(1));
    scope_define(*rs, g, "y", num(2));
    scope_define(*rs, f, "x", num(10));
    scope_define(*rs, inner, "z", num(3));

    EXPECT_EQ(value_at(inner, "x"), 10);
    EXPECT_EQ(value_at(inner, "y"), 2);
    EXPECT_EQ(value_at(inner, "z"), 3);
    EXPECT_EQ(value_at(g, "x"), 1);
    EXPECT_EQ(find(g, "z"), nullptr);
    EXPECT_EQ(find(f, "z"), nullptr);
    EXPECT_EQ(find(inner, "w"), nullptr);
    // The empty name is never bound here, so lookup must return null rather than match anything.
    EXPECT_EQ(find(inner, ""), nullptr);
}

TEST_F(ScopeTest, DefineBindsHereAssignRebindsWhereFound) {
    Scope* g = scope_new(*rs, nullptr);
    Scope* f = scope_new(*rs, g);
    Scope* inner = scope_new(*rs, f);
    scope_define(*rs, g, "x", num(1));

    // Assign searches outward from inner, finds x in g and rebinds it there; inner's count staying
    // 0 shows no new binding was made.
    scope_assign(*rs, inner, "x", num(5));
    EXPECT_EQ(value_at(g, "x"), 5) << "assign rebinds in the scope that binds the name";
    EXPECT_EQ(inner->count, 0);

    scope_define(*rs, f, "x", num(7));
    scope_assign(*rs, inner, "x", num(9));
    EXPECT_EQ(value_at(f, "x"), 9) << "the nearest binding wins";
    EXPECT_EQ(value_at(g, "x"), 5);

    scope_assign(*rs, inner, "新", num(1));
    EXPECT_EQ(inner->count, 1) << "an unbound name goes into the innermost scope";
    EXPECT_EQ(find(f, "新"), nullptr);
    EXPECT_EQ(find(g, "新"), nullptr);

    scope_define(*rs, inner, "新", num(2));
    EXPECT_EQ(inner->count, 1) << "defining a bound name replaces its value";
    EXPECT_EQ(value_at(inner, "新"), 2);
}

// Changing copied after the define leaves names[0] intact, so define stored its own copy; the
// other two names compare as the very same pointers.
TEST_F(ScopeTest, NamesAreCopiedOnlyByPlainDefine) {
    Scope* s = scope_new(*rs, nullptr);
    char copied[] = "甲";
    static const char kInterned[] = "乙";
    static const char kAssigned[] = "丙";
    scope_define(*rs, s, copied, num(1));
    scope_define_interned(*rs, s, kInterned, num(2));
    scope_assign(*rs, s, kAssigned, num(3));
    copied[0] = 'x';
    EXPECT_STREQ(s->names[0], "甲");
    EXPECT_EQ(s->names[1], kInterned);
    EXPECT_EQ(s->names[2], kAssigned);
    EXPECT_EQ(value_at(s, "甲"), 1);
}

// Worked trace: v is bound once (refs 1); binding it again changes neither refs nor pending;
// assigning w through f replaces v in g, so v drops to 0 and is queued again; the sweep leaves v
// at -1 and w, still bound twice, at 2.
TEST_F(ScopeTest, BindingsCountTheirValues) {
    Scope* g = scope_new(*rs, nullptr);
    Scope* f = scope_new(*rs, g);
    Value* v = num(70000);
    Value* w = num(80000);
    EXPECT_EQ(rs->pending, (std::vector<Value*>{v, w})) << "new values wait for the sweep";
    scope_define(*rs, g, "a", v);
    EXPECT_EQ(v->refs, 1);
    scope_define(*rs, g, "a", v);
    EXPECT_EQ(v->refs, 1) << "rebinding the same value changes nothing";
    EXPECT_EQ(rs->pending, (std::vector<Value*>{v, w}));

    scope_assign(*rs, f, "a", w);
    EXPECT_EQ(v->refs, 0);
    EXPECT_EQ(w->refs, 1);
    EXPECT_EQ(rs->pending, (std::vector<Value*>{v, w, v})) << "the released value is listed again";

    scope_define(*rs, f, "b", w);
    EXPECT_EQ(w->refs, 2);

    sweep_pending(*rs, nullptr);
    EXPECT_EQ(v->refs, -1);
    EXPECT_EQ(w->refs, 2);
    EXPECT_EQ(value_at(g, "a"), 80000);
    EXPECT_TRUE(rs->pending.empty());
}

// A bound value survives every sweep; the binding letting go of it (a new
// value for the name, or the call scope being cleared) lets the next sweep
// free it.
struct ReleaseCase {
    const char* label;
    void (*release)(RunState& rs, Scope* binding);
};

// The second case makes a nested scope and assigns through it, so the rebinding happens in the
// outer binding scope, not the new one.
const ReleaseCase kReleaseCases[] = {
    {"redefined", [](RunState& rs, Scope* binding) { scope_define(rs, binding, "x", null_value()); }},
    {"assigned from a nested scope",
     [](RunState& rs, Scope* binding) { scope_assign(rs, scope_new(rs, binding), "x", new_float(rs, 2.5)); }},
    {"scope cleared", [](RunState& rs, Scope* binding) { scope_clear(rs, binding); }},
};

TEST_F(ScopeTest, BoundValuesSurviveTheSweepUntilReleased) {
    for (const ReleaseCase& c : kReleaseCases) {
        SCOPED_TRACE(c.label);
        // A fresh run state for each case lets heap_blocks count only this case's allocations.
        rs = new_run_state();
        Scope* s = scope_new(*rs, nullptr);
        Value* list = new_list(*rs);
        list_append(*rs, list, new_string(*rs, "元素"));
        scope_define(*rs, s, "x", list);
        sweep_pending(*rs, nullptr);
        EXPECT_EQ(list->refs, 1);
        EXPECT_STREQ(list->as.items[0]->as.s, "元素");
        EXPECT_TRUE(rs->pending.empty());

        c.release(*rs, s);
        EXPECT_EQ(list->refs, 0);
        sweep_pending(*rs, nullptr);
        EXPECT_EQ(list->refs, -1);
        // The string inside the list is gone as well, so freeing the list also releases what it
        // holds.
        EXPECT_EQ(memory_stats(*rs).heap_blocks, 0);
    }
}

// n names -> index size: none below 8, 16 at 8, doubled whenever
// n * 4 reaches three quarters of the size.
struct IndexStep {
    int names;
    int index_size;
    int capacity;
};

// Worked numbers: capacity doubles when full (4, 8 at 5 names, 16 at 9, 32 at 17, 64 at 33); the
// index doubles when n*4 reaches 3 times its size, e.g. 12*4 = 48 = 3*16, so 16 becomes 32, then
// 64 at 24 and 128 at 48.
const IndexStep kIndexSteps[] = {
    {1, 0, 4},    {4, 0, 4},    {5, 0, 8},    {7, 0, 8},    {8, 16, 8},   {9, 16, 16},
    {11, 16, 16}, {12, 32, 16}, {23, 32, 32}, {24, 64, 32}, {47, 64, 64}, {48, 128, 64},
};

// After every define all earlier names must still resolve and the next one must not, so each
// rehash is checked at the moment it happens; step must reach the end of the table.
TEST_F(ScopeTest, IndexSwitchesOnAtEightNamesAndGrows) {
    Scope* s = scope_new(*rs, nullptr);
    size_t step = 0;
    for (int n = 1; n <= 48; ++n) {
        scope_define(*rs, s, name_of(n).c_str(), num(n));
        for (int k = 1; k <= n; ++k) ASSERT_EQ(value_at(s, name_of(k)), k) << "after " << n << " names";
        ASSERT_EQ(find(s, name_of(n + 1)), nullptr);
        if (step < std::size(kIndexSteps) && kIndexSteps[step].names == n) {
            SCOPED_TRACE(n);
            EXPECT_EQ(s->index_size, kIndexSteps[step].index_size);
            EXPECT_EQ(s->capacity, kIndexSteps[step].capacity);
            ++step;
        }
    }
    EXPECT_EQ(step, std::size(kIndexSteps));
}

// Every third name is defined again, which must replace rather than add, keeping count at 1000;
// 1000 reaches 3/4 of 1024, so the index ends at 2048.
TEST_F(ScopeTest, AThousandNames) {
    Scope* g = scope_new(*rs, nullptr);
    Scope* s = scope_new(*rs, g);
    scope_define(*rs, g, "外", num(-1));
    for (int i = 0; i < 1000; ++i) scope_define(*rs, s, name_of(i).c_str(), num(i));
    for (int i = 0; i < 1000; i += 3) scope_define(*rs, s, name_of(i).c_str(), num(i + 5000));
    EXPECT_EQ(s->count, 1000);
    EXPECT_EQ(s->index_size, 2048);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(value_at(s, name_of(i)), i % 3 ? i : i + 5000) << i;
    EXPECT_EQ(value_at(s, "外"), -1);
    EXPECT_EQ(find(s, name_of(1000)), nullptr);
    // The shared prefix alone must not match any longer name.
    EXPECT_EQ(find(s, "变量"), nullptr);
}

// With extra = 10 the scope holds 13 names, past the 8 at which the index switches on.
TEST_F(ScopeTest, SimilarNamesStayApart) {
    // Both lookup paths: a small scope and one with an index.
    for (int extra : {0, 10}) {
        SCOPED_TRACE(extra);
        Scope* s = scope_new(*rs, nullptr);
        for (int i = 0; i < extra; ++i) scope_define(*rs, s, name_of(i).c_str(), num(i));
        scope_define(*rs, s, "ab", num(1));
        scope_define(*rs, s, "abc", num(2));
        scope_define(*rs, s, "a", num(3));
        EXPECT_EQ(value_at(s, "ab"), 1);
        EXPECT_EQ(value_at(s, "abc"), 2);
        EXPECT_EQ(value_at(s, "a"), 3);
        EXPECT_EQ(find(s, "abcd"), nullptr);
        EXPECT_EQ(find(s, "b"), nullptr);
    }
}

// A call scope is cleared and reused for the next call; its index must
// keep working for any number of names afterwards.
TEST_F(ScopeTest, ClearedScopeCanBeReused) {
    Scope* s = scope_new(*rs, nullptr);
    Value* held = num(123456);
    for (int i = 0; i < 12; ++i) scope_define(*rs, s, name_of(i).c_str(), i == 5 ? held : num(i));
    // Twelve names put the index at 32, so the check below shows clearing keeps working even with
    // a grown index.
    ASSERT_EQ(s->index_size, 32);
    sweep_pending(*rs, nullptr);
    EXPECT_EQ(held->refs, 1);
    scope_clear(*rs, s);
    EXPECT_EQ(s->count, 0);
    EXPECT_EQ(held->refs, 0);
    EXPECT_EQ(rs->pending, std::vector<Value*>{held});
    EXPECT_EQ(find(s, name_of(0)), nullptr);

    // Thirty names pass 24, where the table above doubles the index again, so growth after a clear
    // is covered too.
    for (int n = 1; n <= 30; ++n) {
        scope_define(*rs, s, name_of(100 + n).c_str(), num(n));
        EXPECT_EQ(s->count, n);
        for (int k = 1; k <= n; ++k) ASSERT_EQ(value_at(s, name_of(100 + k)), k) << "after " << n << " names";
        ASSERT_EQ(find(s, name_of(5)), nullptr);
    }
}

// Marking starts at the given scope and walks parents only, so the child d stays unmarked.
TEST_F(ScopeTest, MarkCapturedStopsAtTheFirstCapturedAncestor) {
    Scope* a = scope_new(*rs, nullptr);
    Scope* b = scope_new(*rs, a);
    Scope* c = scope_new(*rs, b);
    Scope* d = scope_new(*rs, c);
    mark_captured(c);
    EXPECT_EQ(d->captured, 0);
    EXPECT_NE(c->captured, 0);
    EXPECT_NE(b->captured, 0);
    EXPECT_NE(a->captured, 0);

    Scope* x = scope_new(*rs, nullptr);
    Scope* y = scope_new(*rs, x);
    Scope* z = scope_new(*rs, y);
    y->captured = 1;
    mark_captured(z);
    EXPECT_NE(z->captured, 0);
    // y was marked beforehand, so the walk from z stops there and never reaches x.
    EXPECT_EQ(x->captured, 0) << "the walk ends at the first scope already marked";
}

// Fixed 32-bit results: any change to the hash's constants or byte handling makes these checks
// fail.
TEST(Fnv1a, KnownValues) {
    EXPECT_EQ(fnv1a(""), 2166136261u);
    EXPECT_EQ(fnv1a("a"), 0xe40c292cu);
    EXPECT_EQ(fnv1a("foobar"), 0xbf9cf968u);
    EXPECT_EQ(fnv1a("计数"), 0xfedb3b85u);  // bytes taken as unsigned
}

}  // namespace
}  // namespace vok
