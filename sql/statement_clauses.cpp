// Clauses of the statements that write rows.
#include "sql/statement_clauses.h"

#include <charconv>

#include "sql/config.h"
#include "sql/statement_text.h"

namespace vok::sql {

size_t past_quoted_text(std::string_view text, size_t i, const LiteralRules& rules) {
    if (text[i] == '\'') {
        size_t end = literal_end(text, i, rules);
        return end == std::string_view::npos ? end : end + 1;
    }
    for (size_t k = i + 1; k < text.size(); ++k) {
        if (text[k] == '\\') ++k;
        else if (text[k] == '"') return k + 1;
    }
    return std::string_view::npos;
}

size_t find_keyword(std::string_view lowered, std::string_view keyword, size_t from, const LiteralRules& rules) {
    for (size_t i = from; i < lowered.size();) {
        char c = lowered[i];
        if (c == '\'' || c == '"') {
            i = past_quoted_text(lowered, i, rules);
            if (i == std::string_view::npos) return i;
            continue;
        }
        if (c == keyword[0] && (i == 0 || !is_word_byte(lowered[i - 1])) && lowered.substr(i).starts_with(keyword) &&
            (i + keyword.size() == lowered.size() || !is_word_byte(lowered[i + keyword.size()])))
            return i;
        ++i;
    }
    return std::string_view::npos;
}

std::optional<uint64_t> limit_count(std::string_view text, size_t limit_at) {
    if (limit_at == std::string_view::npos) return 0;
    std::string_view rest = trim_blanks(text.substr(limit_at + std::string_view("limit").size()));
    while (!rest.empty() && (rest.back() == ';' || is_blank(rest.back()))) rest.remove_suffix(1);
    uint64_t count = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), count);
    if (rest.empty() || error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return count;
}

bool safe_updates_on(const SqlSession& session) {
    if (session.safe_updates >= 0) return session.safe_updates > 0;
    return engine_config().safe_updates;
}

}  // namespace vok::sql
