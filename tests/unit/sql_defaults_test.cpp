// Column defaults and comments in t.defaults: the exact text written and
// the reading rules for what people and older versions wrote.
#include "sql/table_defaults.h"

#include <gtest/gtest.h>

#include "sql/default_values.h"
#include "sql/stamps.h"

#include "sql_test_support.h"

namespace vok::sql::test {
namespace {

// Three 4-byte INT fields named id, name and price, packed so that the schema is complete.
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
    // Only fields with a default or a comment get a line, written as name, tab, default, tab,
    // comment. name has neither and is left out, and an empty default still keeps its tab.
    EXPECT_EQ(format_defaults(s, d), "__table_comment__\tshop items\nid\tAUTO_SNOWFLAKE\t\nprice\t\tin cents\n");

    // Values cannot break the line structure and are cut to their limits.
    d.table_comment = "two\nlines";
    d.fields[1].comment = "a\tb\rc";
    // The clause is 9 + 200 + 1 = 210 characters long.
    d.fields[1].default_clause = "DEFAULT '" + std::string(200, 'x') + "'";
    std::string text = format_defaults(s, d);
    EXPECT_NE(text.find("__table_comment__\ttwo lines\n"), std::string::npos);
    // The clause is cut to 127 characters, DEFAULT ' plus 118 x, which loses the closing quote.
    // Newline, tab and CR inside values become spaces, so each entry stays one line with two tabs.
    EXPECT_NE(text.find("\tDEFAULT '" + std::string(118, 'x') + "\ta b c\n"), std::string::npos) << text;

    // Reading the written text back gives the cleaned and cut values.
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
    // Values are trimmed of blanks and trailing semicolons, so "  shop items ;;" gives "shop
    // items", and CRLF endings are accepted. Lines that name no field or have no tab are ignored,
    // and the 1106-character price line is skipped whole. Everything after the second tab belongs
    // to the comment. A later __table_comment__ line does not replace the first.
    TableDefaults d = parse_defaults(s, text);
    // fields has one entry per schema field, in schema order, whatever order the lines had.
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
    // A missing t.defaults is not an error. The result has an empty table comment and one empty
    // entry per field.
    Result<TableDefaults> none = load_defaults("db", "items", s);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->table_comment, "");
    ASSERT_EQ(none->fields.size(), 3u);

    TableDefaults d;
    d.table_comment = "c";
    d.fields.resize(3);
    d.fields[1].default_clause = "DEFAULT NOW()";
    ASSERT_TRUE(save_defaults("db", "items", s, d).ok());
    // The saved text follows format_defaults, so only name gets a field line.
    EXPECT_EQ(read_bytes(table_file("items.defaults")), "__table_comment__\tc\nname\tDEFAULT NOW()\t\n");
    Result<TableDefaults> back = load_defaults("db", "items", s);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->fields[1].default_clause, "DEFAULT NOW()");
}

TEST(SqlDefaultValuesTest, ClauseKinds) {
    const struct {
        const char* clause;
        DefaultKind kind;
        const char* literal;
    } cases[] = {
        {"AUTO_SNOWFLAKE", DefaultKind::Snowflake, ""},
        {"auto_snowflake extra", DefaultKind::Snowflake, ""},
        {"DEFAULT SNOWFLAKE()", DefaultKind::Snowflake, ""},
        {"DEFAULT NOW()", DefaultKind::Now, ""},
        {"now()", DefaultKind::Now, ""},
        {"Default  Now() ", DefaultKind::Now, ""},
        {"DEFAULT now()x", DefaultKind::Literal, "now()x"},
        {"DEFAULT 'x'", DefaultKind::Literal, "'x'"},
        {"42", DefaultKind::Literal, "42"},
        {"DEFAULT", DefaultKind::Literal, "DEFAULT"},
    };
    for (const auto& c : cases) {
        // AUTO_SNOWFLAKE and NOW() match ignoring case and an optional DEFAULT keyword, extra
        // blanks are tolerated, and AUTO_SNOWFLAKE may be followed by more words. A literal keeps
        // the text after DEFAULT, while a bare DEFAULT is kept whole as the literal.
        DefaultClause d = classify_default(c.clause);
        EXPECT_EQ(d.kind, c.kind) << c.clause;
        EXPECT_EQ(d.literal, c.literal) << c.clause;
    }
}

TEST(SqlDefaultValuesTest, ValuesInTheColumnsType) {
    auto f = [](FieldType type, uint32_t size, uint8_t scale = 0) {
        FieldDef d;
        d.name = "c";
        d.type = type;
        d.size = size;
        d.scale = scale;
        return d;
    };
    // Quoted literals lose their quotes, as the statement layer's value
    // expressions do.
    ValueExpression unquote = [](std::string_view text, size_t max) -> Result<std::string> {
        // The test's own value expression drops the first and last characters when the text starts
        // with a quote. It fails when the result is longer than max.
        if (text.size() >= 2 && text.front() == '\'') text = text.substr(1, text.size() - 2);
        if (text.size() > max) return Status::failure("value too long");
        return std::string(text);
    };
    // 365 days plus 12 hours after the epoch is 31579200 seconds. The clock reports that as now
    // and 123456789 as the snowflake value.
    const int64_t noon = 86400 * 365 + 12 * 3600;
    DefaultClock clock{[&] { return noon; }, [] { return int64_t{123456789}; }};
    const FieldDef int_field = f(FieldType::Int, 4);
    const FieldDef big = f(FieldType::BigInt, 8);
    const FieldDef dec = f(FieldType::Decimal, 8, 2);
    const FieldDef text = f(FieldType::String, 4);
    const FieldDef date = f(FieldType::Date, 11);

    RowImage row(64);
    auto apply = [&](const FieldDef& field, std::string_view clause) {
        return apply_default(field, clause, row, unquote, clock).ok();
    };
    ASSERT_TRUE(apply(int_field, "DEFAULT 42"));
    EXPECT_EQ(get_int(row, int_field), 42);
    ASSERT_TRUE(apply(int_field, "DEFAULT '7'"));
    EXPECT_EQ(get_int(row, int_field), 7);
    // A numeric literal keeps its leading digits: 12abc gives 12, and abc gives 0.
    ASSERT_TRUE(apply(int_field, "DEFAULT 12abc"));
    EXPECT_EQ(get_int(row, int_field), 12);
    ASSERT_TRUE(apply(int_field, "DEFAULT abc"));
    EXPECT_EQ(get_int(row, int_field), 0);
    // NOW() in an INT stores the year, the first four characters of the local time text.
    ASSERT_TRUE(apply(int_field, "DEFAULT NOW()"));
    EXPECT_EQ(get_int(row, int_field), std::stoi(local_time_text(FieldType::Int, noon).substr(0, 4)));
    // A DECIMAL with scale 2 keeps two places, so 3.14159 becomes 3.14.
    ASSERT_TRUE(apply(dec, "DEFAULT 3.14159"));
    EXPECT_EQ(get_double(row, dec), 3.14);
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the BIGINT value must be parsed
    // exactly.
    ASSERT_TRUE(apply(big, "DEFAULT '9007199254740993'"));
    EXPECT_EQ(get_bigint(row, big), 9007199254740993);
    ASSERT_TRUE(apply(big, "AUTO_SNOWFLAKE"));
    EXPECT_EQ(get_bigint(row, big), 123456789);
    // A 4-byte STRING keeps 3 characters, so hello becomes hel.
    ASSERT_TRUE(apply(text, "DEFAULT 'hello'"));
    EXPECT_EQ(get_text(row, text), "hel");
    ASSERT_TRUE(apply(date, "DEFAULT NOW()"));
    // The width of the NOW() text follows the type: 10 for DATE, 8 for TIME and 19 for a STRING.
    EXPECT_EQ(get_text(row, date), local_time_text(FieldType::Date, noon));
    EXPECT_EQ(get_text(row, date).size(), 10u);
    EXPECT_EQ(local_time_text(FieldType::Time, noon).size(), 8u);
    EXPECT_EQ(local_time_text(FieldType::String, noon).size(), 19u);

    // A snowflake default is refused for a 4-byte INT. A 200-character literal fails instead of
    // being cut the way hello was, and the clock's went-back value makes AUTO_SNOWFLAKE fail.
    EXPECT_FALSE(apply(int_field, "DEFAULT SNOWFLAKE()"));
    EXPECT_FALSE(apply(text, "DEFAULT '" + std::string(200, 'x') + "'"));
    DefaultClock back{[&] { return noon; }, [] { return kSnowflakeClockWentBack; }};
    EXPECT_FALSE(apply_default(big, "AUTO_SNOWFLAKE", row, unquote, back).ok());
}

}  // namespace
}  // namespace vok::sql::test
