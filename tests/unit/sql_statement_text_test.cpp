/*
 * Tests the SQL text helpers: splitting a batch at semicolons, blanking comments, dropping
 * qualifiers that name the current database, telling read-only batches apart, spotting unclosed
 * quotes, and checking database and table names. Each test runs a table of input and expected
 * result through one function. The input is streamed as the failure message, so a failing row
 * names itself.
 */
#include <gtest/gtest.h>

#include "sql/names.h"
#include "sql/statement_text.h"

namespace vok::sql {
namespace {

// Wraps each piece in brackets so that piece boundaries, leading spaces and dropped pieces show in
// one string. For example, {"select 1", " select 2"} gives "[select 1][ select 2]", and no pieces
// give "".
std::string joined(const std::vector<std::string>& pieces) {
    std::string text;
    for (const std::string& piece : pieces) text += "[" + piece + "]";
    return text;
}

// Outside quotes, each tab, CR or LF becomes one space, and blank pieces are dropped. So
// "select\t1\r\n;\n;  ; " keeps only "select 1  ". Doubled quotes and backslash escapes do not end
// a string, and a newline inside quotes stays. A quote that is never closed holds the rest of the
// batch as one piece.
TEST(SqlStatementText, SplitsOutsideQuotesOnly) {
    struct Case {
        const char* batch;
        const char* pieces;
    } cases[] = {
        {"select 1; select 2;", "[select 1][ select 2]"},
        {"select 'a;b'; select \"c;d\"", "[select 'a;b'][ select \"c;d\"]"},
        {"select 'it''s;'; x", "[select 'it''s;'][ x]"},
        {"select 'a\\';b'; y", "[select 'a\\';b'][ y]"},
        {"select\t1\r\n;\n;  ; ", "[select 1  ]"},
        {"select 'line\nkept'", "[select 'line\nkept']"},
        {"select 'never closed; still one", "[select 'never closed; still one]"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(joined(split_statements(c.batch)), c.pieces) << c.batch;
}

// Each comment character becomes one space, so later text keeps its position. For example, "a --
// x\nb" becomes "a" plus five spaces, then "\nb". A line comment stops before its newline, an
// unclosed block comment blanks to the end, and markers inside quotes stay.
TEST(SqlStatementText, CommentsBecomeSpacesOutsideQuotes) {
    struct Case {
        const char* text;
        const char* stripped;
    } cases[] = {
        {"select 1; -- the end", "select 1;           "},
        {"a -- x\nb", "a     \nb"},
        {"a /* x; y */ b", "a            b"},
        {"'--not' \"/*no*/\" c", "'--not' \"/*no*/\" c"},
        {"a /* never closed", "a                "},
        {"'it''s -- still' -- gone", "'it''s -- still'        "},
    };
    for (const Case& c : cases) EXPECT_EQ(strip_comments(c.text), c.stripped) << c.text;
}

// A qualifier goes only when it matches the database name as a whole word, in any case, outside
// quotes. It must not follow another qualifier, and the name after its dot must not start with a
// digit. Non-ASCII table names count as names.
TEST(SqlStatementText, QualifiersOfTheCurrentDatabaseGo) {
    struct Case {
        const char* statement;
        const char* result;
    } cases[] = {
        {"select * from mydb.t", "select * from t"},
        {"select * from MyDb.t", "select * from t"},
        {"select * from xmydb.t", "select * from xmydb.t"},
        {"select 'mydb.t' from mydb.t", "select 'mydb.t' from t"},
        {"select * from other.mydb.t", "select * from other.mydb.t"},
        {"select mydb.1", "select mydb.1"},
        {"select mydb.表", "select 表"},
    };
    for (const Case& c : cases) EXPECT_EQ(strip_database_qualifiers(c.statement, "mydb"), c.result) << c.statement;
    // An empty database name changes nothing.
    EXPECT_EQ(strip_database_qualifiers("select mydb.t", ""), "select mydb.t");
}

// A batch is read-only only when every statement is. WITH RECURSIVE passes but plain WITH does
// not, and CHECK TABLE followed by an option fails. Keywords match as whole words in any case, so
// "selection" fails. Comments and semicolons inside strings do not start statements.
TEST(SqlStatementText, ReadOnlyBatches) {
    struct Case {
        const char* batch;
        bool read_only;
    } cases[] = {
        {"select 1", true},
        {"  SHOW tables; desc t; describe t; use x; explain select 1", true},
        {"with recursive r as (select 1) select * from r", true},
        {"with r as (select 1) select * from r", false},
        {"select 1; insert into t values (1)", false},
        {"check table t", true},
        {"check table t repair", false},
        {"selection", false},
        {"-- only a comment\nselect 1", true},
        {"select ';insert'", true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_read_only_batch(c.batch), c.read_only) << c.batch;
}

TEST(SqlStatementText, UnclosedQuotes) {
    struct Case {
        const char* text;
        bool unclosed;
    } cases[] = {
        {"select 'a'", false}, {"select 'a", true},      {"select ''", false}, {"select 'it''s'", false},
        {"select 'it''", true}, {"select 'a\\\\'", false}, {"select 'a\\", true}, {"select \"b", true},
        {"select \"b\" 'c'", false}, {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(has_unclosed_quote(c.text), c.unclosed) << c.text;
}

// Digits-only names fail both checks, and a leading digit fails only as a table name. Empty names,
// path characters, dots, spaces and control bytes fail. Device-style names such as con, Com1 or
// clock$ fail in any case, while COM0 passes. Malformed UTF-8 fails, and the limit is 31 bytes:
// the 32-byte name fails.
TEST(SqlNames, DatabaseAndTableNames) {
    struct Case {
        const char* name;
        bool database;
        bool table;
    } cases[] = {
        {"shop", true, true},
        {"a123", true, true},
        {"123", false, false},
        {"1abc", true, false},
        {"表一", true, true},
        {"_x", true, true},
        {"", false, false},
        {"..", false, false},
        {"a/b", false, false},
        {"a\\b", false, false},
        {"a.b", false, false},
        {"a b", false, false},
        {"a\x01", false, false},
        {"con", false, false},
        {"Com1", false, false},
        {"COM0", true, true},
        {"lpt\xC2\xB9", false, false},
        {"clock$", false, false},
        {"\xE4\xB8", false, false},
        {"\xC0\x80", false, false},
        {"abcdefghijklmnopqrstuvwxyz01234", true, true},
        {"abcdefghijklmnopqrstuvwxyz012345", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_database_name(c.name), c.database) << c.name;
        EXPECT_EQ(is_valid_table_name(c.name), c.table) << c.name;
    }
}

}  // namespace
}  // namespace vok::sql
