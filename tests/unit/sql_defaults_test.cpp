// Column defaults and comments in t.defaults: the exact text written and
// the reading rules for what people and older versions wrote.
#include "sql/table_defaults.h"

#include <gtest/gtest.h>

#include "sql_test_support.h"

namespace vok::sql::test {
namespace {

TableSchema shop_schema() {
    TableSchema s;
    s.name = "items";
    for (const char* name : {"id", "name", "price"}) {
        FieldDef f;
        f.name = name;
        f.type = FieldType::Int;
        f.size = 4;
        s.fields.push_back(f);
    }
    EXPECT_TRUE(pack_fields(s).ok());
    return s;
}

TEST(SqlDefaultsTest, WritesTheTableCommentThenFieldsWithSomethingToSay) {
    TableSchema s = shop_schema();
    TableDefaults d;
    d.table_comment = "shop items";
    d.fields.resize(3);
    d.fields[0].default_clause = "AUTO_SNOWFLAKE";
    d.fields[2].comment = "in cents";
    EXPECT_EQ(format_defaults(s, d), "__table_comment__\tshop items\nid\tAUTO_SNOWFLAKE\t\nprice\t\tin cents\n");

    // Values cannot break the line structure and are cut to their limits.
    d.table_comment = "two\nlines";
    d.fields[1].comment = "a\tb\rc";
    d.fields[1].default_clause = "DEFAULT '" + std::string(200, 'x') + "'";
    std::string text = format_defaults(s, d);
    EXPECT_NE(text.find("__table_comment__\ttwo lines\n"), std::string::npos);
    EXPECT_NE(text.find("\tDEFAULT '" + std::string(118, 'x') + "\ta b c\n"), std::string::npos) << text;

    TableDefaults back = parse_defaults(s, text);
    EXPECT_EQ(back.table_comment, "two lines");
    EXPECT_EQ(back.fields[1].comment, "a b c");
    EXPECT_EQ(back.fields[1].default_clause.size(), 127u);
}

TEST(SqlDefaultsTest, ReadingRules) {
    TableSchema s = shop_schema();
    const std::string text =
        "__table_comment__\t  shop items ;;\n"
        "name\t DEFAULT 'x' ;\t the name ; ;\r\n"
        "ghost\tDEFAULT 1\tno such field\n"
        "a line without a tab\n"
        "price\t" + std::string(1100, 'y') + "\n"
        "id\t\tcomment\twith a third tab\n"
        "__table_comment__\tnot on the first line\n";
    TableDefaults d = parse_defaults(s, text);
    ASSERT_EQ(d.fields.size(), 3u);
    EXPECT_EQ(d.table_comment, "shop items");
    EXPECT_EQ(d.fields[1].default_clause, "DEFAULT 'x'");
    EXPECT_EQ(d.fields[1].comment, "the name");
    EXPECT_EQ(d.fields[2].default_clause, "");  // the long line is skipped
    EXPECT_EQ(d.fields[0].default_clause, "");
    EXPECT_EQ(d.fields[0].comment, "comment\twith a third tab");
}

using SqlDefaultsFileTest = SqlDataDirTest;

TEST_F(SqlDefaultsFileTest, MissingFileMeansNothingAndSavedFileReadsBack) {
    TableSchema s = shop_schema();
    Result<TableDefaults> none = load_defaults("db", "items", s);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->table_comment, "");
    ASSERT_EQ(none->fields.size(), 3u);

    TableDefaults d;
    d.table_comment = "c";
    d.fields.resize(3);
    d.fields[1].default_clause = "DEFAULT NOW()";
    ASSERT_TRUE(save_defaults("db", "items", s, d).ok());
    EXPECT_EQ(read_bytes(table_file("items.defaults")), "__table_comment__\tc\nname\tDEFAULT NOW()\t\n");
    Result<TableDefaults> back = load_defaults("db", "items", s);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->fields[1].default_clause, "DEFAULT NOW()");
}

}  // namespace
}  // namespace vok::sql::test
