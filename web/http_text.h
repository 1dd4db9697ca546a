// Texts of the HTTP protocol shared by the web front ends: comparisons
// that ignore ASCII case (header names, methods, file endings), HTTP dates
// and content types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vok {

inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

inline bool starts_with_ignoring_case(std::string_view text, std::string_view head) {
    return text.size() >= head.size() && equals_ignoring_case(text.substr(0, head.size()), head);
}

inline bool ends_with_ignoring_case(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && equals_ignoring_case(text.substr(text.size() - tail.size()), tail);
}

// Text for a log line: control bytes, DEL and the backslash become
// "\xNN", so that no request can start a line of its own or forge one.
std::string escape_for_log(std::string_view text);

// An HTTP date ("Thu, 01 Jan 1970 00:00:00 GMT"); negative times count as 0.
std::string format_http_date(int64_t unix_seconds);
// The time of an HTTP date in the form format_http_date writes; nothing
// for any other form.
std::optional<int64_t> parse_http_date(std::string_view text);

// The Content-Type of a file, chosen by its extension.
const char* mime_type_for(std::string_view path);

}  // namespace vok
