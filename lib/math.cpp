// The math family: arithmetic the operators do not offer. Every builtin
// takes integers and floats alike and computes in doubles, except where an
// integer result is asked of integer arguments (绝对值, 最大, 最小, 随机,
// 余数). Results of 幂, 开方 and 四舍五入 are integers whenever the value is
// a whole number that an integer can hold, so their kind follows the value
// rather than the arguments.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/builtins.h"
#include "core/run_state.h"
#include "lib/families.h"
#include "platform/platform.h"

namespace vok {

namespace {

// A double becomes an integer result only strictly inside these bounds,
// which keeps the conversion clear of the ends of the 64-bit range.
constexpr double kIntegralLow = -9.2e18;
constexpr double kIntegralHigh = 9.2e18;
// 四舍五入 keeps at most this many decimal digits, and rounds at most to
// this power of ten.
constexpr int64_t kMaxRoundDigits = 15;

// The random generator: a 32-bit linear congruential state, one per
// thread, each draw giving 15 bits.
constexpr uint32_t kRandomMultiplier = 214013;
constexpr uint32_t kRandomIncrement = 2531011;
constexpr uint32_t kRandomDrawMask = 0x7FFF;
constexpr double kRandomDrawCount = 32768.0;

thread_local uint32_t random_state = 1;

void seed_random(uint32_t seed) { random_state = seed; }

uint32_t random_draw() {
    random_state = random_state * kRandomMultiplier + kRandomIncrement;
    return (random_state >> 16) & kRandomDrawMask;
}

constexpr const char* kWantNumber = "第 %d 个参数应为数字";

// Raises "第 %d 个参数应为数字" for the first argument that is not a number.
void want_numbers(RunState& rs, BuiltinArgs args) {
    for (size_t i = 0; i < args.size(); ++i)
        if (!is_number(args[i])) raise_script_error(rs, 0, 0, kWantNumber, static_cast<int>(i) + 1);
}

// An integer when r is a whole number well inside the 64-bit range,
// otherwise a float (fractions, huge values, infinities and NaN).
Value* integral_result(RunState& rs, double r) {
    if (r > kIntegralLow && r < kIntegralHigh) {
        int64_t i = static_cast<int64_t>(r);
        if (static_cast<double>(i) == r) return new_int(rs, i);
    }
    return new_float(rs, r);
}

Value* b_abs(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "绝对值 需要 1 个参数");
    want_numbers(rs, args);
    const Value* x = args[0];
    if (x->kind == Kind::Float) return new_float(rs, std::fabs(x->as.f));
    // The most negative integer has no positive counterpart; its exact
    // magnitude 2^63 is given as a float instead of wrapping to itself.
    if (x->as.i == INT64_MIN) return new_float(rs, 9223372036854775808.0);
    return new_int(rs, x->as.i < 0 ? -x->as.i : x->as.i);
}

Value* b_pow(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 2, 2, "幂 需要 2 个参数：底, 指数");
    want_numbers(rs, args);
    return integral_result(rs, std::pow(number_as_double(args[0]), number_as_double(args[1])));
}

Value* b_sqrt(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "开方 需要 1 个参数");
    want_numbers(rs, args);
    double x = number_as_double(args[0]);
    if (x < 0) raise_script_error(rs, 0, 0, "开方 的参数不能为负");
    return integral_result(rs, std::sqrt(x));
}

Value* b_round(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 2, "四舍五入 需要 1~2 个参数");
    want_numbers(rs, args);
    int64_t digits = 0;
    if (args.size() == 2) {
        if (args[1]->kind != Kind::Int) raise_script_error(rs, 0, 0, "四舍五入 的第 2 个参数应为整数");
        digits = std::clamp<int64_t>(args[1]->as.i, -kMaxRoundDigits, kMaxRoundDigits);
    }
    double x = number_as_double(args[0]);
    double scale = std::pow(10.0, static_cast<double>(digits));
    double y = x * scale;
    // A number so large that scaling overflows has no fractional digits
    // left to round; it stays as it is instead of becoming infinite.
    if (std::isinf(y) && std::isfinite(x)) return integral_result(rs, x);
    y = y >= 0 ? std::floor(y + 0.5) : std::ceil(y - 0.5);  // halves away from zero
    return integral_result(rs, y / scale);
}

// 最大 and 最小: integers stay integers; with a float involved both sides
// compare as doubles and the result is a float. The first argument wins
// only when it is strictly beyond the second.
Value* pick(RunState& rs, BuiltinArgs args, const char* usage, bool larger) {
    check_arg_count(rs, args, 2, 2, usage);
    want_numbers(rs, args);
    if (args[0]->kind == Kind::Int && args[1]->kind == Kind::Int) {
        int64_t a = args[0]->as.i, b = args[1]->as.i;
        return new_int(rs, (larger ? a > b : a < b) ? a : b);
    }
    double a = number_as_double(args[0]), b = number_as_double(args[1]);
    return new_float(rs, (larger ? a > b : a < b) ? a : b);
}

Value* b_max(RunState& rs, BuiltinArgs args) { return pick(rs, args, "最大 需要 2 个参数", true); }
Value* b_min(RunState& rs, BuiltinArgs args) { return pick(rs, args, "最小 需要 2 个参数", false); }

Value* b_random(RunState& rs, BuiltinArgs args) {
    if (args.size() != 0 && args.size() != 2) raise_script_error(rs, 0, 0, "随机 需要 0 或 2 个参数");
    if (args.empty()) return new_float(rs, random_draw() / kRandomDrawCount);
    if (args[0]->kind != Kind::Int || args[1]->kind != Kind::Int)
        raise_script_error(rs, 0, 0, "随机 的两个参数都应为整数");
    int64_t lo = std::min(args[0]->as.i, args[1]->as.i);
    int64_t hi = std::max(args[0]->as.i, args[1]->as.i);
    // The span wraps in 64 bits; a range too wide for it yields its low end.
    int64_t span = static_cast<int64_t>(static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1);
    if (span <= 0) return new_int(rs, lo);
    return new_int(rs, lo + static_cast<int64_t>(random_draw()) % span);
}

Value* b_remainder(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 2, 2, "余数 需要 2 个参数");
    want_numbers(rs, args);
    if (number_as_double(args[1]) == 0) raise_script_error(rs, 0, 0, "余数 的除数为零");
    if (args[0]->kind == Kind::Int && args[1]->kind == Kind::Int) {
        int64_t a = args[0]->as.i, b = args[1]->as.i;
        // The most negative integer by -1 would overflow; its remainder is 0.
        return new_int(rs, b == -1 ? 0 : a % b);
    }
    return new_float(rs, std::fmod(number_as_double(args[0]), number_as_double(args[1])));
}

}  // namespace

void register_math_builtins(RunState& rs) {
    // Every run state reseeds its thread's generator with the current
    // second, so run states set up in the same second draw the same numbers.
    seed_random(static_cast<uint32_t>(platform::unix_time()));
    register_builtin(rs, "绝对值", b_abs);
    register_builtin(rs, "幂", b_pow);
    register_builtin(rs, "开方", b_sqrt);
    register_builtin(rs, "四舍五入", b_round);
    register_builtin(rs, "最大", b_max);
    register_builtin(rs, "最小", b_min);
    register_builtin(rs, "随机", b_random);
    register_builtin(rs, "余数", b_remainder);
}

}  // namespace vok
