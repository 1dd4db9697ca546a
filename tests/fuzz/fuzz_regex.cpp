// Feeds arbitrary bytes to the regular-expression engine: the bytes up to
// the first NUL are the pattern, the rest the subject (without a NUL the
// first half is the pattern). Every pattern must compile or fail with a
// reason; every search must end within its budgets with a match that lies
// inside the subject, and the matcher's shortcuts must find the same
// matches at the same step counts as the plain way. The five builtins then run on the same texts (when the
// searches were cheap) and must return or raise a script error.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/all_builtins.h"
#include "core/run_state.h"
#include "lib/regex_engine.h"

namespace {

// The fuzzer's build is instrumented and unoptimised, many times slower
// than the program: its searches get a smaller budget, and the builtins
// (which always get the full one) run only after cheap searches.
constexpr int64_t kFuzzStepLimit = 300000;
constexpr int64_t kBuiltinStepCeiling = 50000;

void check(bool ok) {
    if (!ok) std::abort();
}

void run_builtins(std::string_view pattern, std::string_view subject) {
    vok::RunStatePtr rs = vok::new_run_state();
    vok::register_all_builtins(*rs);
    rs->protected_active = true;
    vok::Value* args[3] = {vok::new_string(*rs, subject), vok::new_string(*rs, pattern), vok::new_string(*rs, "<$0>")};
    for (const char* name : {"正则匹配", "正则找", "正则全找", "正则替换", "正则分割"}) {
        vok::Value* fn = vok::lookup_builtin(*rs, name);
        check(fn != nullptr);
        size_t argc = std::strcmp(name, "正则替换") == 0 ? 3 : 2;
        try {
            rs->builtins[fn->count].fn(*rs, std::span<vok::Value* const>(args, argc));
        } catch (const vok::ScriptUnwind&) {
        }
    }
}

// Every match of a find-all loop, and what the search cost.
struct Searched {
    std::vector<std::pair<size_t, size_t>> matches;
    int64_t steps = 0;
    bool over_limit = false;
};

Searched search_all(const vok::RegexProgram& program, std::string_view subject, bool shortcuts) {
    vok::RegexMatcher m = vok::regex_matcher(program, subject);
    m.step_limit = kFuzzStepLimit;
    m.shortcuts = shortcuts;
    Searched result;
    size_t from = 0, start = 0, end = 0;
    while (from <= subject.size() && vok::regex_search(m, from, start, end)) {
        check(from <= start && start <= end && end <= subject.size());
        result.matches.emplace_back(start, end);
        from = end == start ? start + 1 : end;
    }
    check(m.steps <= kFuzzStepLimit + 1);
    check(m.stack.size() <= static_cast<size_t>(vok::kRegexMaxPath));
    result.steps = m.steps;
    result.over_limit = m.over_limit;
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    size_t cut = bytes.find('\0');
    std::string_view pattern = cut == std::string_view::npos ? bytes.substr(0, size / 2) : bytes.substr(0, cut);
    std::string_view subject = cut == std::string_view::npos ? bytes.substr(size / 2) : bytes.substr(cut + 1);

    vok::RegexProgram program;
    std::string error;
    if (!vok::regex_compile(pattern, program, error)) {
        check(!error.empty());
        return 0;
    }
    check(!program.code.empty() && program.code.size() <= static_cast<size_t>(vok::kRegexMaxInstructions));
    for (const vok::RegexInstruction& in : program.code) {
        check(in.x < static_cast<int32_t>(program.code.size()) && in.y < static_cast<int32_t>(program.code.size()));
        check(in.op != vok::RegexOp::Set || (in.set >= 0 && in.set < static_cast<int32_t>(program.sets.size())));
    }

    Searched fast = search_all(program, subject, true);
    Searched plain = search_all(program, subject, false);
    check(fast.matches == plain.matches && fast.steps == plain.steps && fast.over_limit == plain.over_limit);

    // The builtins repeat the same searches several times over; inputs that
    // already need much of the budget have shown what they can.
    if (fast.steps < kBuiltinStepCeiling) run_builtins(pattern, subject);
    return 0;
}
