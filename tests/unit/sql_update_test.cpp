// UPDATE checked against the table files: the values it computes, the rows
// it leaves alone, and a failed statement that changes nothing.
#include <gtest/gtest.h>

#include "sql/set_clause.h"
#include "sql_statement_test_support.h"

namespace vok::sql::test {
namespace {

using SqlUpdateTest = SqlStatementTest;

// Assignments run left to right on one row, so a later one sees earlier results while an earlier
// one still reads old values. In row 1, a = b + 1 reads b as 10 before b = 5 + 2 sets it to 7,
// giving a = 11. Then c = a - 0.25 reads the new a, giving 10.75. Row 2 gives 21 and 20.75 the
// same way.
TEST_F(SqlUpdateTest, AssignmentsReadTheFieldsTheyName) {
    ASSERT_EQ(run("create table t (a int, b int, c double, s string(12))"), "OK\n");
    ASSERT_EQ(run("insert into t values (1, 10, 0.5, 'x'), (2, 20, 1.5, 'y')"), "OK\n");
    // a from b, then c from the new a, s grows from its own value; a number
    // in place of the name stands for itself.
    EXPECT_EQ(run("update t set a = b + 1, c = a - 0.25, s = append_text('-z'), b = 5 + 2"),
              "OK: updated 2 row(s) (no WHERE: full table update)\n");
    // The affected count kept by the statement run matches the two rows named in the message.
    EXPECT_EQ(last_affected_, 2u);
    EXPECT_EQ(rows("t"), (std::vector<std::string>{"11|7|10.75|x-z", "21|7|20.75|y-z"}));
    // NULL stores the field's empty value: 0 for the INT a and empty text for the STRING s. The
    // quoted '1e3' is read as the number 1000 for the DOUBLE c, and b, not named, keeps 7.
    EXPECT_EQ(run("update t set s = NULL, a = NULL, c = '1e3'"),
              "OK: updated 2 row(s) (no WHERE: full table update)\n");
    EXPECT_EQ(rows("t"), (std::vector<std::string>{"0|7|1000|", "0|7|1000|"}));
}

// An error on the second row leaves the first as it was: the new row
// offsets are never committed.
TEST_F(SqlUpdateTest, AFailingRowChangesNoRow) {
    ASSERT_EQ(run("create table t (id int, n int)"), "OK\n");
    ASSERT_EQ(run("insert into t values (1, 0), (2, 1), (3, 0)"), "OK\n");
    // Snapshot of the committed offsets, compared byte for byte after the failing statement.
    std::string off = read_bytes(table_file("t.off"));
    // 0 + 2147483647 fits, 1 + 2147483647 does not.
    EXPECT_EQ(run("update t set id = n + 2147483647"), "ERROR: invalid integer value for field id\n");
    EXPECT_EQ(read_bytes(table_file("t.off")), off);
    EXPECT_EQ(rows("t"), (std::vector<std::string>{"1|0", "2|1", "3|0"}));
    // The failed statement also leaves no temporary offsets file behind.
    EXPECT_FALSE(fs::exists(table_file("t.off.tmp")));
}

TEST_F(SqlUpdateTest, LimitTakesTheFirstRowsAndUnchangedRowsAreNotWritten) {
    ASSERT_EQ(run("create table t (id int, n int)"), "OK\n");
    ASSERT_EQ(run("insert into t values (1, 0), (2, 0), (3, 0)"), "OK\n");
    // LIMIT 2 takes the first two rows in stored order; the third keeps n = 0.
    EXPECT_EQ(run("update t set n = 9 limit 2"), "OK: updated 2 row(s) (no WHERE: full table update)\n");
    EXPECT_EQ(rows("t"), (std::vector<std::string>{"1|9", "2|9", "3|0"}));
    std::string data = read_bytes(table_file("t.data"));
    std::string off = read_bytes(table_file("t.off"));
    // Matched, but the value is the one they hold: nothing is written.
    EXPECT_EQ(run("update t set n = 9 limit 2"), "OK: updated 2 row(s) (no WHERE: full table update)\n");
    // The count still reports both matched rows, yet neither the data file nor the offsets file
    // changes.
    EXPECT_EQ(read_bytes(table_file("t.data")), data);
    EXPECT_EQ(read_bytes(table_file("t.off")), off);
}

// Judging by the results, the three fixed-storage rows start with n of 1 to 3 and tags r1 to r3,
// and the whole file is written again.
TEST_F(SqlUpdateTest, FixedStorageIsRewrittenWhole) {
    TableSchema s = make_fixed_table("old", 3);
    EXPECT_EQ(run("update old set tag = append_text('!'), n = n + 10"),
              "OK: updated 3 row(s) (no WHERE: full table update)\n");
    EXPECT_EQ(rows("old"), (std::vector<std::string>{"11|r1!", "12|r2!", "13|r3!"}));
    // The rewrite leaves exactly three rows of row_size bytes, with nothing appended after the old
    // ones.
    EXPECT_EQ(read_bytes(table_file("old.data")).size(), 3u * s.row_size);
    // The full-table update is recorded in err.log with its database, table, row count and storage
    // mode.
    EXPECT_NE(err_log().find("update-fulltable db=db tbl=old affected=3 mode=fixed"), std::string::npos);
}

// Each clause must fail, either in parsing or in applying it to a fresh row, and the error text is
// checked exactly.
TEST_F(SqlUpdateTest, SetClauseErrors) {
    TableSchema s;
    s.name = "t";
    s.fields = {field("n", FieldType::Int, 4), field("b", FieldType::BigInt, 8), field("d", FieldType::Double, 8),
                field("s", FieldType::String, 4)};
    ASSERT_TRUE(pack_fields(s).ok());
    // 2147483648 and 9223372036854775808 are one past the INT and BIGINT maxima, and 1e309 is past
    // the double range. A STRING of size 4 takes at most 3 bytes, as its message shows, and a
    // 32-character name is too long.
    const struct {
        const char* clause;
        const char* error;
    } cases[] = {
        {"n = 'abc", "ERROR: unterminated string in SET clause\n"},
        {"n 5", "ERROR: invalid SET assignment\n"},
        {" = 5", "ERROR: invalid field name in SET clause\n"},
        {"abcdefghijabcdefghijabcdefghij12 = 5", "ERROR: invalid field name in SET clause\n"},
        {"x = 5", "ERROR: field not found in SET clause: x\n"},
        {" , ,", "ERROR: empty SET clause\n"},
        {"n = 'abc'", "ERROR: invalid integer value for field n\n"},
        {"n = 2147483648", "ERROR: invalid integer value for field n\n"},
        {"b = 9223372036854775808", "ERROR: invalid bigint value for field b\n"},
        {"d = 1e309", "ERROR: invalid numeric value for field d\n"},
        {"d = 'x'", "ERROR: invalid numeric value for field d\n"},
        {"s = 'abcd'", "ERROR: field s: value too long: 4 > 3 bytes\n"},
        {"s = s + 1", "ERROR: field s: ERROR: arithmetic assignment requires a numeric field\n"},
        {"n = n + 1.2.3", "ERROR: field n: ERROR: invalid numeric operand in arithmetic assignment\n"},
        {"n = zz + 1", "ERROR: field not found in SET clause: zz\n"},
        {"s = 'a''b', n = load_file('/no/such/file')", "ERROR: invalid value for field n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clause);
        SetClause clause;
        std::string error, scratch;
        RowImage row(s.row_size);
        // && stops at the first failure, so apply_set runs only on a clause that parsed, and error
        // holds the first message.
        bool ok = parse_set_clause(s, c.clause, clause, error) && apply_set(s, clause, {}, row, scratch, error);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
}  // namespace vok::sql::test
