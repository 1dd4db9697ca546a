// HTTP's own texts: dates in the one form the server writes and reads,
// and the content type of a file by its extension.
#include "web/http_text.h"

#include <cstdio>
#include <cstring>

namespace vok {

namespace {

// Indexed with Sunday and January as 0, the numbering that format_http_date computes and that
// parse_http_date searches case-insensitively.
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Days in a common year before the first of each month, so March starts after 31 + 28 = 59 days;
// parse_http_date adds the leap day itself from March on.
constexpr int kDaysBeforeMonth[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to the first of January of year y (y >= 1970 or not).
int64_t days_before_year(int64_t y) {
    // Counts leap years from year 1 through the given year by the Gregorian rule, so the
    // difference of two counts is the leap days between them.
    auto leaps_through = [](int64_t year) { return year / 4 - year / 100 + year / 400; };
    // Example: for 1973 this is 3 × 365 + (478 − 477) = 1096, the one extra day being 29 February
    // 1972.
    return (y - 1970) * 365 + (leaps_through(y - 1) - leaps_through(1969));
}

struct MimeEntry {
    const char* extension;
    const char* type;
};

constexpr MimeEntry kMimeTable[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "application/javascript; charset=utf-8"},
    {".mjs", "application/javascript; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".map", "application/json; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".md", "text/plain; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".xml", "application/xml; charset=utf-8"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".bmp", "image/bmp"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".wasm", "application/wasm"},
};

constexpr const char* kOctetStream = "application/octet-stream";

}  // namespace

std::string escape_for_log(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        // Each such byte becomes four characters, so a newline turns into \x0A; escaping the
        // backslash too keeps a literal "\x0A" sent in a request apart from an escaped byte.
        if (c < 0x20 || c == 0x7F || c == '\\') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string format_http_date(int64_t t) {
    if (t < 0) t = 0;
    const int64_t days = t / 86400;
    const int64_t rest = t % 86400;
    // Day 0 was a Thursday, index 4 in kDayNames, so t = 0 gives "Thu, 01 Jan 1970 00:00:00 GMT"
    // and t = 86399 ends in 23:59:59.
    const int weekday = static_cast<int>((days + 4) % 7);
    // Civil date of a day count in constant time, in 400-year eras that
    // start on 1 March so that the leap day falls at the end of a year.
    const int64_t shifted = days + 719468;
    const int64_t era = shifted / 146097;
    const int64_t day_of_era = shifted - era * 146097;
    const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t march_month = (5 * day_of_year + 2) / 153;
    const unsigned day = static_cast<unsigned>(day_of_year - (153 * march_month + 2) / 5 + 1);
    // Era months count from March: 0 to 9 map to March to December (2 to 11) and 10 to 11 to
    // January and February, which fall in the next calendar year, hence the added year on the next
    // line.
    const int month = static_cast<int>(march_month < 10 ? march_month + 2 : march_month - 10);  // 0 = January
    const long long year = static_cast<long long>(year_of_era + era * 400 + (month < 2 ? 1 : 0));
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02u %s %lld %02d:%02d:%02d GMT", kDayNames[weekday], day, kMonthNames[month],
                  year, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    return text;
}

std::optional<int64_t> parse_http_date(std::string_view text) {
    // The bounded copy gives sscanf a NUL-terminated string; anything past 255 bytes is ignored.
    std::string copy(text.substr(0, 255));
    const char* p = copy.c_str();
    // Whatever precedes the first comma, the weekday name, is skipped unread, so it is never
    // checked against the date; without a comma parsing starts at the beginning.
    if (const char* comma = std::strchr(p, ',')) p = comma + 1;
    while (*p == ' ') ++p;
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    char month_name[4] = {};
    // "%3s" stores at most three characters plus the NUL in month_name; text after the seconds,
    // such as "GMT", is not examined.
    if (std::sscanf(p, "%d %3s %d %d:%d:%d", &day, month_name, &year, &hour, &minute, &second) != 6)
        return std::nullopt;
    int month = -1;
    for (int m = 0; m < 12; ++m)
        if (equals_ignoring_case(std::string_view(month_name, std::strlen(month_name)), kMonthNames[m])) month = m;
    if (month < 0) return std::nullopt;
    int64_t days = days_before_year(year) + kDaysBeforeMonth[month] + ((month >= 2 && is_leap_year(year)) ? 1 : 0) +
                   (day - 1);
    return days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
}

const char* mime_type_for(std::string_view path) {
    // The last dot decides, so "archive.tar.gz" gets application/gzip, and a name without a dot
    // gets application/octet-stream; ".PNG" matches ".png" because case is ignored.
    size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return kOctetStream;
    std::string_view extension = path.substr(dot);
    for (const MimeEntry& entry : kMimeTable)
        if (equals_ignoring_case(extension, entry.extension)) return entry.type;
    return kOctetStream;
}

}  // namespace vok
