// CREATE [UNIQUE] INDEX, DROP INDEX, REBUILD INDEX and SHOW INDEX.
#include "sql/statements.h"

namespace vok::sql {

void create_index(SqlSession& session, const Statement& s) { answer_not_supported_yet(session, s, "INDEX"); }
void drop_index_statement(SqlSession& session, const Statement& s) { answer_not_supported_yet(session, s, "INDEX"); }
void rebuild_index(SqlSession& session, const Statement& s) { answer_not_supported_yet(session, s, "INDEX"); }
void show_index(SqlSession& session, const Statement& s) { answer_not_supported_yet(session, s, "INDEX"); }

}  // namespace vok::sql
