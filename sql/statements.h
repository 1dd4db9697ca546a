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

// Indexes: CREATE [UNIQUE] INDEX, DROP INDEX, REBUILD INDEX, SHOW INDEX.
void create_index(SqlSession& session, const Statement& s);
void drop_index_statement(SqlSession& session, const Statement& s);
void rebuild_index(SqlSession& session, const Statement& s);
void show_index(SqlSession& session, const Statement& s);

// Rows: INSERT INTO and REPLACE INTO, UPDATE, DELETE, SELECT.
void insert_rows(SqlSession& session, const Statement& s);
void update_rows(SqlSession& session, const Statement& s);
void delete_rows(SqlSession& session, const Statement& s);
void select_rows(SqlSession& session, const Statement& s);

}  // namespace vok::sql
