// The date family: Unix time stamps (whole seconds since 1970-01-01
// 00:00:00 UTC) to local calendar text and back, and whole days between
// two stamps. Local time is the zone of the platform's local-time
// conversion, daylight saving included.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/run_state.h"
#include "lib/families.h"
#include "platform/platform.h"

namespace vok {

namespace {

// The instants a time stamp may name: from 1970 to early in the year 3001.
constexpr int64_t kFirstStamp = 0;
constexpr int64_t kLastStamp = 32536799999;
// Calendar years 时间戳 accepts once its fields are normalised.
constexpr int64_t kFirstYear = 1969;
constexpr int64_t kLastYear = 3002;
// The formatted text is built in a buffer of 512 bytes: the walk stops
// before any step that starts at this many bytes, and one step adds at
// most four.
constexpr size_t kFormatStop = 504;
constexpr int64_t kSecondsPerDay = 86400;

constexpr const char* kBadStamp = "格式化日期 的时间戳无效";
constexpr const char* kBadDate = "时间戳 的日期无效";

// Writes the local calendar fields of t into f: "YYYY"/"yyyy" the year,
// "MM" the month, "DD"/"dd" the day, "hh" the hour (0-23), "mm" the minute
// and "ss" the second, all zero-padded; every other byte is copied.
Value* format_stamp(RunState& rs, int64_t t, std::string_view f) {
    platform::LocalTime lt;
    if (t < kFirstStamp || t > kLastStamp || !platform::local_time(t, lt)) raise_script_error(rs, 0, 0, kBadStamp);
    struct Token {
        const char* text;
        const char* format;
        int value;
    };
    const Token tokens[] = {
        {"YYYY", "%04d", lt.year}, {"yyyy", "%04d", lt.year}, {"MM", "%02d", lt.month}, {"DD", "%02d", lt.day},
        {"dd", "%02d", lt.day},    {"hh", "%02d", lt.hour},   {"mm", "%02d", lt.minute}, {"ss", "%02d", lt.second},
    };
    char out[kFormatStop + 8];
    size_t n = 0;
    size_t i = 0;
    while (i < f.size() && n < kFormatStop) {
        const Token* hit = nullptr;
        for (const Token& tok : tokens) {
            if (f.substr(i).starts_with(tok.text)) {
                hit = &tok;
                break;
            }
        }
        if (!hit) {
            out[n++] = f[i++];
            continue;
        }
        n += static_cast<size_t>(std::snprintf(out + n, sizeof out - n, hit->format, hit->value));
        i += std::strlen(hit->text);
    }
    return new_string(rs, out, n);
}

// The time stamp argument of 日期 and 时刻.
int64_t want_stamp(RunState& rs, BuiltinArgs args, const char* usage, const char* wrong_kind) {
    if (args.size() != 1) raise_script_error(rs, 0, 0, "%s", usage);
    if (args[0]->kind != Kind::Int) raise_script_error(rs, 0, 0, "%s", wrong_kind);
    return args[0]->as.i;
}

Value* b_format_date(RunState& rs, BuiltinArgs args) {
    if (args.size() != 2) raise_script_error(rs, 0, 0, "格式化日期 需要 2 个参数：时间戳, 格式串");
    if (args[0]->kind != Kind::Int) raise_script_error(rs, 0, 0, "格式化日期 的第 1 个参数应为整数时间戳");
    if (args[1]->kind != Kind::String) raise_script_error(rs, 0, 0, "格式化日期 的第 2 个参数应为格式串");
    return format_stamp(rs, args[0]->as.i, text_view(args[1]));
}

Value* b_date(RunState& rs, BuiltinArgs args) {
    return format_stamp(rs, want_stamp(rs, args, "日期 需要 1 个参数：时间戳", "日期 的参数应为整数时间戳"), "YYYY-MM-DD");
}

Value* b_clock(RunState& rs, BuiltinArgs args) {
    return format_stamp(rs, want_stamp(rs, args, "时刻 需要 1 个参数：时间戳", "时刻 的参数应为整数时间戳"), "hh:mm:ss");
}

// Calendar arithmetic on the proleptic Gregorian calendar, in 128 bits so
// that any 64-bit field can be carried without overflow.
using Wide = __int128;

Wide floor_div(Wide a, Wide b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
Wide floor_mod(Wide a, Wide b) { return a - floor_div(a, b) * b; }

// Days from 1970-01-01 to the given date (month 1-12, day from 1).
Wide days_from_civil(Wide y, Wide m, Wide d) {
    y -= m <= 2;
    Wide era = floor_div(y, 400);
    Wide yoe = y - era * 400;
    Wide doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    Wide doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The date `days` after 1970-01-01.
void civil_from_days(Wide days, Wide& y, Wide& m, Wide& d) {
    days += 719468;
    Wide era = floor_div(days, 146097);
    Wide doe = days - era * 146097;
    Wide yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    Wide doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    Wide mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = yoe + era * 400 + (m <= 2);
}

// Carries fields outside their usual ranges into the next larger field
// (second 60 is the next minute, month 13 January of the next year, day 0
// the last day of the previous month). False when the normalised year is
// outside the accepted years.
bool normalise(const int64_t f[6], platform::LocalTime& out) {
    Wide second = f[5], minute = f[4], hour = f[3], day = f[2], month = f[1], year = f[0];
    minute += floor_div(second, 60);
    second = floor_mod(second, 60);
    hour += floor_div(minute, 60);
    minute = floor_mod(minute, 60);
    day += floor_div(hour, 24);
    hour = floor_mod(hour, 24);
    year += floor_div(month - 1, 12);
    month = floor_mod(month - 1, 12) + 1;
    Wide days = days_from_civil(year, month, 1) + day - 1;
    if (days < days_from_civil(kFirstYear, 1, 1) || days > days_from_civil(kLastYear, 12, 31)) return false;
    civil_from_days(days, year, month, day);
    out = {static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
           static_cast<int>(hour), static_cast<int>(minute), static_cast<int>(second)};
    return true;
}

Value* b_make_stamp(RunState& rs, BuiltinArgs args) {
    if (args.size() != 3 && args.size() != 6)
        raise_script_error(rs, 0, 0, "时间戳 需要 3 或 6 个参数：年, 月, 日[, 时, 分, 秒]");
    int64_t fields[6] = {};
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i]->kind != Kind::Int) raise_script_error(rs, 0, 0, "时间戳 的第 %d 个参数应为整数", static_cast<int>(i) + 1);
        fields[i] = args[i]->as.i;
    }
    platform::LocalTime local;
    if (!normalise(fields, local)) raise_script_error(rs, 0, 0, kBadDate);
    std::optional<int64_t> t = platform::local_to_unix(local);
    if (!t || *t < kFirstStamp || *t > kLastStamp) raise_script_error(rs, 0, 0, kBadDate);
    return new_int(rs, *t);
}

// Whole days from t2 to t1, rounded to the nearest day with halves away
// from zero; positive when t1 is later.
Value* b_day_difference(RunState& rs, BuiltinArgs args) {
    if (args.size() != 2) raise_script_error(rs, 0, 0, "日期差 需要 2 个参数：时间戳1, 时间戳2");
    if (args[0]->kind != Kind::Int || args[1]->kind != Kind::Int)
        raise_script_error(rs, 0, 0, "日期差 的两个参数都应为整数时间戳");
    Wide d = static_cast<Wide>(args[0]->as.i) - args[1]->as.i;  // wide: any two stamps
    Wide half = kSecondsPerDay / 2;
    return new_int(rs, static_cast<int64_t>((d >= 0 ? d + half : d - half) / kSecondsPerDay));
}

}  // namespace

void register_date_builtins(RunState& rs) {
    register_builtin(rs, "格式化日期", b_format_date);
    register_builtin(rs, "日期", b_date);
    register_builtin(rs, "时刻", b_clock);
    register_builtin(rs, "时间戳", b_make_stamp);
    register_builtin(rs, "日期差", b_day_difference);
}

}  // namespace vok
