// UPDATE.
#include "sql/statements.h"

namespace vok::sql {

void update_rows(SqlSession& session, const Statement& s) { answer_not_supported_yet(session, s, "UPDATE"); }

}  // namespace vok::sql
