// Append-only tables: a table whose marker t.ao begins with "1" takes new
// rows but refuses every statement that would change or remove rows it
// holds.
#pragma once

#include <string>
#include <string_view>

#include "sql/session.h"

namespace vok::sql {

bool is_append_only(std::string_view database, std::string_view table);

// Logs "append-only-reject op=%s db=%s table=%s user=%s" and gives the
// line the statement answers.
std::string append_only_refusal(const SqlSession& session, std::string_view table, std::string_view operation);

}  // namespace vok::sql
