// GROUP BY: rows passing the WHERE grouped by the exact values of the
// group columns, aggregates per group, HAVING (conditions joined by AND),
// ORDER BY one group column, LIMIT, sent as a text table.
#pragma once

#include "sql/dispatcher.h"
#include "sql/select_parse.h"
#include "sql/select_plan.h"
#include "sql/session.h"

namespace vok::sql {

// Runs the GROUP BY answer; `table` has its schema loaded. The WHERE is
// compiled here, after the GROUP BY list, the select list and HAVING were
// checked.
void run_group_query(SqlSession& session, const Statement& s, SelectTable& table, const SelectStatement& select);

}  // namespace vok::sql
