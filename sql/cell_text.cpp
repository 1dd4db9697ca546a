/*
 * Formats a field's value from a row image as text, choosing a printf-style format for each
 * numeric type and appending stored text as it is. DECIMAL values pass through drop_negative_zero,
 * whether they come through append_cell_text or decimal_text, so a tiny negative never shows as
 * "-0.00". cell_text wraps append_cell_text into a fresh string.
 */
#include "sql/cell_text.h"

#include <algorithm>
#include <cstdio>

#include "sql/limits.h"

namespace vok::sql {

namespace {

// Removes the "-" of a value that shows as nothing but zeros.
void drop_negative_zero(std::string& text, size_t from) {
    // Example: -0.004 at scale 2 prints "-0.00", which has no nonzero digit and so loses its "-";
    // "-0.01" keeps it.
    if (text.size() <= from || text[from] != '-') return;
    if (text.find_first_of("123456789", from) == std::string::npos) text.erase(from, 1);
}

}  // namespace

std::string decimal_text(double value, int scale) {
    std::string out;
    char buffer[512];
    // The scale is clamped to 0..kMaxDecimalScale, and a negative snprintf result appends nothing.
    int n = std::snprintf(buffer, sizeof buffer, "%.*f", std::clamp(scale, 0, kMaxDecimalScale), value);
    out.assign(buffer, static_cast<size_t>(std::max(n, 0)));
    drop_negative_zero(out, 0);
    return out;
}

void append_cell_text(const FieldDef& field, const RowImage& row, std::string& out) {
    char buffer[512];
    int n = 0;
    switch (field.type) {
        case FieldType::Int: n = std::snprintf(buffer, sizeof buffer, "%d", get_int(row, field)); break;
        case FieldType::Float:
            n = std::snprintf(buffer, sizeof buffer, "%.6f", static_cast<double>(get_float(row, field)));
            break;
        case FieldType::Double: n = std::snprintf(buffer, sizeof buffer, "%.12g", get_double(row, field)); break;
        case FieldType::BigInt:
            n = std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(get_bigint(row, field)));
            break;
        case FieldType::Decimal: {
            // Remembers where this cell begins, so only its own sign is checked and not text
            // already in out.
            size_t from = out.size();
            n = std::snprintf(buffer, sizeof buffer, "%.*f", std::min<int>(field.scale, kMaxDecimalScale),
                              get_double(row, field));
            out.append(buffer, static_cast<size_t>(std::max(n, 0)));
            drop_negative_zero(out, from);
            return;
        }
        default: out.append(get_text(row, field)); return;
    }
    out.append(buffer, static_cast<size_t>(std::max(n, 0)));
}

std::string cell_text(const FieldDef& field, const RowImage& row) {
    std::string out;
    append_cell_text(field, row, out);
    return out;
}

}  // namespace vok::sql
