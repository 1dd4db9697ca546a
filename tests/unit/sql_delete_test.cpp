// DELETE checked against the table files: row ids stay, deleted rows are
// marked in t.off (and leave a fixed-v1 t.data), and later rows get new
// row ids.
#include <gtest/gtest.h>

#include "sql_statement_test_support.h"

namespace vok::sql::test {
namespace {

using SqlDeleteTest = SqlStatementTest;

TEST_F(SqlDeleteTest, DeletedRowsKeepTheirRowIds) {
    ASSERT_EQ(run("create table t (id int, name string(10))"), "OK\n");
    ASSERT_EQ(run("insert into t values (1, 'a'), (2, 'b'), (3, 'c')"), "OK\n");
    // t.data is saved before the delete so the test can show it stays byte for byte unchanged.
    std::string data = read_bytes(table_file("t.data"));
    EXPECT_EQ(run("delete from t limit 2"), "OK\n");
    EXPECT_EQ(last_affected_, 2u);
    std::string off = read_bytes(table_file("t.off"));
    // There is one 24-byte t.off entry per inserted row, and deleting keeps all three entries.
    ASSERT_EQ(off.size(), 3u * 24);
    for (int id : {0, 1}) {
        // A deleted entry has offset 0 and its flag byte at 16 set. The third row's flag stays 0.
        EXPECT_EQ(u64_at(off, id * 24), 0u);
        EXPECT_EQ(off[id * 24 + 16], '\1');
    }
    EXPECT_EQ(off[2 * 24 + 16], '\0');
    // Versioned storage is not rewritten: the records stay as dead space.
    EXPECT_EQ(read_bytes(table_file("t.data")), data);
    EXPECT_EQ(rows("t"), (std::vector<std::string>{"3|c"}));
    // row_size 15 is 4 bytes for id plus 11 for name.
    EXPECT_NE(err_log().find("do_delete: calling rewrite_table_var_storage db=db tbl=t row_size=15 field_cnt=2"),
              std::string::npos);

    EXPECT_EQ(run("insert into t values (4, 'd')"), "OK\n");
    // The new row gets a fourth entry instead of reusing a deleted row id.
    EXPECT_EQ(read_bytes(table_file("t.off")).size(), 4u * 24);
    EXPECT_EQ(rows("t"), (std::vector<std::string>{"3|c", "4|d"}));
}

TEST_F(SqlDeleteTest, FixedStorageLosesTheImages) {
    TableSchema s = make_fixed_table("old", 3);
    EXPECT_EQ(run("delete from old limit 1"), "OK\n");
    // With fixed row images the deleted row's image leaves t.data, so three images become two,
    // while t.off still has three entries.
    EXPECT_EQ(read_bytes(table_file("old.data")).size(), 2u * s.row_size);
    EXPECT_EQ(read_bytes(table_file("old.off")).size(), 3u * 24);
    EXPECT_EQ(rows("old"), (std::vector<std::string>{"2|r2", "3|r3"}));
}

TEST_F(SqlDeleteTest, AppendOnlyTablesRefuseChanges) {
    ASSERT_EQ(run("create table t (id int)"), "OK\n");
    // The t.ao file marks the table append-only.
    write_bytes(table_file("t.ao"), "1\n");
    const struct {
        const char* sql;
        const char* op;
    } cases[] = {
        {"delete from t", "DELETE"}, {"update t set id = 1", "UPDATE"}, {"replace into t values (1)", "REPLACE"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // Each refused statement gets the same error naming its operation, and is logged with op,
        // db and table.
        EXPECT_EQ(run(c.sql),
                  std::string("ERROR: table t is append-only, ") + c.op +
                      " is not allowed (insert a reversal row instead)\n");
        EXPECT_NE(err_log().find(std::string("append-only-reject op=") + c.op + " db=db table=t"), std::string::npos);
    }
    // New rows are still welcome.
    EXPECT_EQ(run("insert into t values (1)"), "OK\n");
    EXPECT_EQ(rows("t"), (std::vector<std::string>{"1"}));
}

}  // namespace
}  // namespace vok::sql::test
