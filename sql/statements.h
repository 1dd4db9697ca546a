// The statement handlers the dispatcher routes to. Each answers in the
// text protocol through the session and records its own errors.
#pragma once

#include "sql/dispatcher.h"
#include "sql/session.h"

namespace vok::sql {

// Databases: CREATE / DROP DATABASE, USE, SHOW DATABASES.
void create_database(SqlSession& session, const Statement& s);
void drop_database(SqlSession& session, const Statement& s);
void use_database(SqlSession& session, const Statement& s);
void show_databases(SqlSession& session, const Statement& s);

// Tables: CREATE / DROP / TRUNCATE TABLE and the listings of tables.
void create_table(SqlSession& session, const Statement& s);
void drop_table(SqlSession& session, const Statement& s);
void truncate_table(SqlSession& session, const Statement& s);
void show_tables(SqlSession& session, const Statement& s);
void describe_table(SqlSession& session, const Statement& s);
void show_create_table(SqlSession& session, const Statement& s);

// SET SQL_SAFE_UPDATES and the general SET.
void set_safe_updates(SqlSession& session, const Statement& s);
void set_variables(SqlSession& session, const Statement& s);

}  // namespace vok::sql
