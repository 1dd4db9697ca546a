// INSERT INTO and REPLACE INTO.
#include "sql/statements.h"

namespace vok::sql {

void insert_rows(SqlSession& session, const Statement& s) { answer_not_supported_yet(session, s, "INSERT"); }

}  // namespace vok::sql
