#include "sql/names.h"

#include <string>

#include "sql/limits.h"
#include "sql/statement_text.h"

namespace vok::sql {

namespace {

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The length of the well-formed UTF-8 sequence starting at i (lead bytes
// C2..DF, E0..EF, F0..F4, continuations 80..BF), or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
    auto lead = static_cast<unsigned char>(s[i]);
    size_t n = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if (c < 0x80 || c > 0xBF) return 0;
    }
    return n;
}

// Checks the bytes of a name: ASCII letters, digits, "_" and UTF-8
// sequences; the first character a letter, "_" or UTF-8 when
// `letter_first`. Also reports whether the name is all digits.
bool has_name_bytes(std::string_view name, bool letter_first, bool& all_digits) {
    if (name.empty() || name.size() > kMaxNameBytes) return false;
    all_digits = true;
    size_t i = 0;
    while (i < name.size()) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80) {
            size_t n = utf8_sequence(name, i);
            if (n == 0) return false;
            all_digits = false;
            i += n;
            continue;
        }
        if (!(is_ascii_letter(c) || is_digit(c) || c == '_')) return false;
        if (i == 0 && letter_first && is_digit(c)) return false;
        if (!is_digit(c)) all_digits = false;
        ++i;
    }
    return true;
}

}  // namespace

bool is_reserved_device_name(std::string_view name) {
    std::string upper(name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CLOCK$") return true;
    if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) return false;
    std::string_view tail = std::string_view(upper).substr(3);
    if (tail.size() == 1) return tail[0] >= '1' && tail[0] <= '9';
    return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
}

bool is_valid_database_name(std::string_view name) {
    bool all_digits = false;
    return has_name_bytes(name, false, all_digits) && !all_digits && !is_reserved_device_name(name);
}

bool is_valid_table_name(std::string_view name) {
    bool all_digits = false;
    return has_name_bytes(name, true, all_digits) && !is_reserved_device_name(name);
}

}  // namespace vok::sql
