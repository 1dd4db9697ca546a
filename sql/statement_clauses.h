// Finding the clauses of INSERT, UPDATE and DELETE in their text, and the
// settings they share: keywords outside quotes, LIMIT n, and whether safe
// updates are on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sql/session.h"
#include "sql/value_expression.h"

namespace vok::sql {

// The index just past the quoted text that begins at text[i] ('...' by
// the literal rules, "..." with backslash escapes); npos when it does not
// close.
size_t past_quoted_text(std::string_view text, size_t i, const LiteralRules& rules);

// Where `keyword` (lower case, may hold blanks) begins in the lowered text
// as a whole word outside quotes, from `from` on; npos when it does not.
size_t find_keyword(std::string_view lowered, std::string_view keyword, size_t from, const LiteralRules& rules);

// The LIMIT of an UPDATE or DELETE: `limit_at` is where the word begins
// in the text (npos: none). The count (0 without LIMIT), or nothing when
// the word is not followed by a base-10 number >= 0 and then only blanks
// and ";".
std::optional<uint64_t> limit_count(std::string_view text, size_t limit_at);

// Safe updates of the session: its own flag, or the engine setting when
// the flag is negative.
bool safe_updates_on(const SqlSession& session);

}  // namespace vok::sql
