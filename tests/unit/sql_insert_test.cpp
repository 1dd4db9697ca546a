// INSERT checked against the table files: the rows it writes are read back
// with a TableReader, and a refused statement is shown to have written
// nothing at all. Also the value expressions INSERT and UPDATE share.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "sql/default_values.h"
#include "sql/value_expression.h"
#include "sql_statement_test_support.h"

namespace vok::sql::test {
namespace {

using SqlInsertTest = SqlStatementTest;

// The three rows cover doubled quotes, backslash escapes, numbers given as quoted or double-quoted
// text, the BIGINT minimum, an empty DATE and a row of NULLs. Read back, NULL becomes 0 or empty
// text, FLOAT prints six decimals, DECIMAL(10,2) rounds to two places (3.456 gives 3.46, '-1.005'
// gives -1.00), and the unknown escape \q keeps its backslash.
TEST_F(SqlInsertTest, ConvertsEveryTypeAndLiteral) {
    ASSERT_EQ(run("create table t (i int, s string(20), b bigint, f float, d double, m decimal(10,2), "
                  "dt date, tx text)"),
              "OK\n");
    EXPECT_EQ(run("insert into t values (1, 'it''s', 5, 1.5, 2.25, 3.456, '2024-01-02', 'a\\nb'), "
                  "('12', 'x\\'y\\\\z\\q', '-9223372036854775808', '2', \"3\", '-1.005', '', NULL), "
                  "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'plain text ;')"),
              "OK\n");
    // The count covers every row of the multi-row statement, not only the last tuple.
    EXPECT_EQ(last_affected_, 3u);
    EXPECT_EQ(rows("t"), (std::vector<std::string>{
                             "1|it's|5|1.500000|2.25|3.46|2024-01-02|a\nb",
                             "12|x'y\\z\\q|-9223372036854775808|2.000000|3|-1.00||",
                             "0||0|0.000000|0|0.00||plain text ;",
                         }));
}

// With literal_backslash set, a backslash is stored as written, so 'a\nb' keeps both characters,
// while a doubled quote still collapses to one.
TEST_F(SqlInsertTest, BackslashRulesCanBeTurnedOff) {
    EngineConfig config = engine_config();
    config.literal_backslash = true;
    // The configuration is installed before the table is created, so every statement run after it
    // sees the setting.
    install_engine_config(config);
    ASSERT_EQ(run("create table t (s string(20))"), "OK\n");
    EXPECT_EQ(run("insert into t values ('a\\nb'), ('it''s')"), "OK\n");
    EXPECT_EQ(rows("t"), (std::vector<std::string>{"a\\nb", "it's"}));
}

// Whatever makes a later row fail, the rows before it are not written
// either: every row is converted before the first is appended.
TEST_F(SqlInsertTest, ARefusedRowLeavesTheTableUntouched) {
    ASSERT_EQ(run("create table t (i int, s string(5), b bigint)"), "OK\n");
    ASSERT_EQ(run("insert into t values (1, 'a', 1)"), "OK\n");
    // These snapshots are taken after one committed row, and each case compares the files against
    // them byte for byte.
    std::string data = read_bytes(table_file("t.data"));
    std::string off = read_bytes(table_file("t.off"));
    // Each third tuple fails in its own way: a value count that is too low or too high, a number
    // one past the INT or BIGINT range, a text over STRING(5), text after a value or after the
    // list, or a malformed or unclosed list.
    const struct {
        const char* third;
        const char* answer;
    } cases[] = {
        {"(3, 'c')", "ERROR: missing required values\n"},
        {"(3, 'c', 3, 4)", "ERROR: too many values\n"},
        {"(2147483648, 'c', 3)", "ERROR: invalid integer value\n"},
        {"(3, 'c', 9223372036854775808)", "ERROR: invalid bigint value\n"},
        {"(3, 'toolong', 3)", "ERROR: value too long: 7 > 5 bytes\n"},
        {"(3, 'c' junk, 3)", "ERROR: invalid text value\n"},
        {"(3, 'c', 3) junk", "ERROR: invalid value list\n"},
        {"(3, 'c', 3), junk", "ERROR: invalid value list\n"},
        {"()", "ERROR: invalid value list\n"},
        {"( )", "ERROR: empty value list\n"},
        {"(3, 'c', 3", "ERROR: invalid value list\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.third);
        // The first two tuples are valid. The refusal of the third must therefore discard them as
        // well, and the answer is compared against the whole message text.
        EXPECT_EQ(run(std::string("insert into t values (2, 'b', 2), (5, 'e', 5), ") + c.third), c.answer);
        EXPECT_EQ(read_bytes(table_file("t.data")), data);
        EXPECT_EQ(read_bytes(table_file("t.off")), off);
    }
    // After every refused statement, only the row committed before the loop is left.
    EXPECT_EQ(rows("t"), (std::vector<std::string>{"1|a|1"}));
}

TEST_F(SqlInsertTest, DefaultsAndSnowflakeIdsFillFieldsNotGiven) {
    ASSERT_EQ(run("create table t (id bigint auto_snowflake, name string, n int default 7, "
                  "tag string(8) default 'new', day date default now())"),
              "OK\n");
    // Only name is given, so id gets a snowflake, n gets its default 7, tag gets 'new' and day
    // gets today's date.
    EXPECT_EQ(run("insert into t (name) values ('a'), ('b')"), "OK\n");
    // The explicit NULLs for n and tag suppress their defaults. day is not listed, so now() still
    // fills it.
    EXPECT_EQ(run("insert into t (name, n, tag) values ('c', NULL, NULL)"), "OK\n");
    std::vector<std::string> found = rows("t");
    ASSERT_EQ(found.size(), 3u);
    std::vector<int64_t> ids;
    // The snowflake id is the text before the first '|' of each row.
    for (const std::string& row : found) ids.push_back(std::stoll(row.substr(0, row.find('|'))));
    // The ids rise in insertion order, across both statements as well as within one.
    EXPECT_GT(ids[0], 0);
    EXPECT_GT(ids[1], ids[0]);
    EXPECT_GT(ids[2], ids[1]);
    std::string today = local_time_text(FieldType::Date, platform::unix_time());
    // Comparing from the first '|' leaves out the id, whose value is not known in advance.
    EXPECT_EQ(found[0].substr(found[0].find('|')), "|a|7|new|" + today);
    // NULL is a value: the defaults stay out.
    EXPECT_EQ(found[2].substr(found[2].find('|')), "|c|0||" + today);
}

// A fixed-v1 table of an old version, without t.off: its t.off is built
// first, then the new rows follow the old ones with the next row ids.
TEST_F(SqlInsertTest, FixedStorageGetsRowsAppendedThroughACopy) {
    // The helper's two rows read back as 1|r1 and 2|r2. raw keeps their exact bytes so that the
    // insert can be checked not to have rewritten them.
    TableSchema s = make_fixed_table("old", 2, "xx");
    std::string raw = read_bytes(table_file("old.data")).substr(0, 2 * s.row_size);
    EXPECT_EQ(run("insert into old values (3, 'r3'), (4, 'r4')"), "OK\n");
    std::string data = read_bytes(table_file("old.data"));
    // Fixed rows are all row_size bytes long, so two more rows add exactly two row sizes.
    EXPECT_EQ(data.size(), 4u * s.row_size);
    EXPECT_EQ(data.substr(0, raw.size()), raw);
    std::string off = read_bytes(table_file("old.off"));
    // t.off now has a 24-byte entry for every row, including the two old rows, which had none
    // before.
    ASSERT_EQ(off.size(), 4u * 24);
    // The first u64 of each entry is the row's byte position in t.data. For example, the third row
    // starts at 2 * row_size.
    EXPECT_EQ(u64_at(off, 2 * 24), 2u * s.row_size);
    EXPECT_EQ(u64_at(off, 3 * 24), 3u * s.row_size);
    // The copy that the append goes through is not left behind.
    EXPECT_FALSE(fs::exists(table_file("old.data.tmp")));
    EXPECT_EQ(rows("old"), (std::vector<std::string>{"1|r1", "2|r2", "3|r3", "4|r4"}));
    // This second insert goes through the t.off file built by the first insert.
    EXPECT_EQ(run("insert into old values (5, 'r5')"), "OK\n");
    EXPECT_EQ(rows("old").back(), "5|r5");
}

TEST_F(SqlInsertTest, ManyRowsInOneStatement) {
    ASSERT_EQ(run("create table t (id int, name string(16), body text)"), "OK\n");
    std::string sql = "insert into t values ";
    // Every 1000th row carries a 300-byte body, so long and short texts are mixed within one
    // batch.
    const int kRows = 5000;
    for (int i = 1; i <= kRows; ++i) {
        if (i > 1) sql += ", ";
        sql += "(" + std::to_string(i) + ", 'n" + std::to_string(i) + "', '" +
               (i % 1000 == 0 ? std::string(300, 'L') : "short") + "')";
    }
    EXPECT_EQ(run(sql), "OK\n");
    std::vector<std::string> found = rows("t");
    ASSERT_EQ(found.size(), static_cast<size_t>(kRows));
    EXPECT_EQ(found[0], "1|n1|short");
    // Index 999 is row 1000, the first row with the long body.
    EXPECT_EQ(found[999], "1000|n1000|" + std::string(300, 'L'));
    // kRows is a multiple of 1000, so the last row also has the long body.
    EXPECT_EQ(found[kRows - 1], std::to_string(kRows) + "|n" + std::to_string(kRows) + "|" + std::string(300, 'L'));
    // One journal record per row, emptied once the batch was synced.
    EXPECT_EQ(read_bytes(table_file("t.wal")), "");
}

TEST_F(SqlInsertTest, ValueExpressions) {
    // The file holds seven bytes, which is why a limit of 5 fails with "7 > 5".
    write_bytes(dir_ / "file.txt", "content");
    std::string file = (dir_ / "file.txt").string();
    const struct {
        std::string text;
        // current is the field's existing value, which the append and arithmetic forms build on.
        // nullopt leaves the context's own default.
        std::optional<std::string> current;
        // max is the byte limit that the result must fit.
        size_t max;
        // The cases show the following. Outer spaces and trailing semicolons are dropped.
        // LOAD_FILE ignores case and spaces. Text after a call fails. The append forms count the
        // combined length (6 + 4 = 10 > 8). "n + 1" without a current value, and "n + 1e5", are
        // kept as literal text.
        std::string value;  // or the message of a failure, "!" for none
        bool ok;
    } cases[] = {
        {"  'a''b'  ", std::nullopt, 10, "a'b", true},
        {"'a\\'b\\\\c\\n\\r\\x'", std::nullopt, 20, "a'b\\c\n\r\\x", true},
        {"'unterminated", std::nullopt, 20, "", false},
        {"plain ;; ", std::nullopt, 20, "plain", true},
        {"load_file('" + file + "')", std::nullopt, 20, "content", true},
        {"LOAD_FILE ( '" + file + "' ) ;", std::nullopt, 20, "content", true},
        {"load_file('" + file + "')", std::nullopt, 5, "value too long: 7 > 5 bytes", false},
        {"load_file('" + file + "') x", std::nullopt, 20, "", false},
        {"load_file('/no/such/file')", std::nullopt, 20, "", false},
        {"append_file('" + file + "')", "old ", 20, "old content", true},
        {"append_text('more')", "old ", 20, "old more", true},
        {"append_text('more')", std::nullopt, 20, "more", true},
        {"append_text('more')", "123456", 8, "value too long: 10 > 8 bytes", false},
        {"n + 1", "41", 20, "42", true},
        {"n - 0.5", "1", 20, "0.5", true},
        {"n + 1", std::nullopt, 20, "n + 1", true},
        {"n + 1", "abc", 20, std::string(kArithmeticNeedsNumber), false},
        {"n + 1.2.3", "1", 20, std::string(kArithmeticBadOperand), false},
        {"n + 1e5", "1", 20, "n + 1e5", true},
        {"'abcdef'", std::nullopt, 5, "value too long: 6 > 5 bytes", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        ValueContext context;
        // A current value is set only when the case gives one.
        if (c.current) context.current = *c.current;
        Status s = parse_sql_value_expr(c.text, c.max, context, out);
        EXPECT_EQ(s.ok(), c.ok) << s.message();
        // On success out holds the value. On failure the same column holds the expected message.
        if (c.ok) EXPECT_EQ(out, c.value);
        else EXPECT_EQ(s.message(), c.value);
    }
    // Large magnitudes switch to exponent form (1e15), but -9e14 stays plain. The double sum 0.1 +
    // 0.2 is shown with all the digits that tell it apart from 0.3.
    EXPECT_EQ(arithmetic_result_text(1e15), "1e+15");
    EXPECT_EQ(arithmetic_result_text(-900000000000000.0), "-900000000000000");
    EXPECT_EQ(arithmetic_result_text(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(arithmetic_result_text(2.5), "2.5");
}

}  // namespace
}  // namespace vok::sql::test
