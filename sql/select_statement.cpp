// SELECT.
#include "sql/statements.h"

namespace vok::sql {

void select_rows(SqlSession& session, const Statement& s) { answer_not_supported_yet(session, s, "SELECT"); }

}  // namespace vok::sql
