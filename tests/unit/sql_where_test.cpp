// WHERE clauses: which statements compile to what, how rows of every
// field type match, the flat form against the tree, and hostile clause
// text that must stay within the limits.
#include "sql/where.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "sql/statement_text.h"
#include "sql/where_tree.h"
#include "sql_test_support.h"

namespace vok::sql::test {
namespace {

// Wraps the clause in a SELECT, expects it to compile and moves the compiled form out. The result
// is unbound, so callers bind it before evaluating rows.
CompiledWhere compiled(std::string_view clause) {
    WhereCompilation c = compile_where("select * from t where " + std::string(clause));
    // A failure reports the detail but still returns, so later checks also run on the result.
    EXPECT_EQ(c.code, kWhereCompiled) << clause << ": " << c.detail;
    return std::move(c.where);
}

// t: one field of every kind, two TIME fields for field-to-field tests.
TableSchema typed_schema() {
    TableSchema s;
    s.name = "t";
    // Field order fixes the mask bits in FieldsReadAreInTheMask: i is bit 0, b 1, f 2, d 3, m 4, s
    // 5, t 6, dt 7, tm 8, tm2 9 and ts 10.
    s.fields = {field("i", FieldType::Int, 4),        field("b", FieldType::BigInt, 8),
                field("f", FieldType::Float, 4),      field("d", FieldType::Double, 8),
                field("m", FieldType::Decimal, 8, 10, 2), field("s", FieldType::String, 21),
                field("t", FieldType::Text, 65536),   field("dt", FieldType::Date, 11),
                field("tm", FieldType::Time, 16),     field("tm2", FieldType::Time, 16),
                field("ts", FieldType::DateTime, 20)};
    EXPECT_TRUE(pack_fields(s).ok());
    return s;
}

// A row from "name=value;name=value", every other field zero or empty.
RowImage row_of(const TableSchema& schema, std::string_view assignments) {
    RowImage row(schema.row_size);
    // Items are split on ';' only outside quotes, and empty items are skipped, so the empty string
    // gives a row with no field set.
    for (std::string_view item : split_outside_quotes(assignments, ';')) {
        if (item.empty()) continue;
        size_t eq = item.find('=');
        // Each name must be a field of the schema, and the value is everything after the first
        // '='.
        const FieldDef& f = schema.fields.at(*schema.find_field(item.substr(0, eq)));
        std::string value(item.substr(eq + 1));
        switch (f.type) {
            // INT values go through a 64-bit parse and are then narrowed to 32 bits.
            case FieldType::Int: set_int(row, f, static_cast<int32_t>(std::stoll(value))); break;
            case FieldType::BigInt: set_bigint(row, f, std::stoll(value)); break;
            case FieldType::Float: set_float(row, f, std::stof(value)); break;
            case FieldType::Double: set_double(row, f, std::stod(value)); break;
            // DECIMAL is set from a double; with two decimals, m=2.5 shows as 2.50, which is why
            // LIKE '%.50' matches it.
            case FieldType::Decimal: set_decimal(row, f, std::stod(value)); break;
            // STRING, TEXT, DATE, TIME and DATETIME values are all stored as their text.
            default: set_text(row, f, value);
        }
    }
    return row;
}

// Each statement is compiled whole, so WHERE must stand as a keyword outside quotes, and the
// clause ends before ORDER BY, GROUP BY or LIMIT. The limit cases sit at the last accepted size
// and one past it: 7 parentheses or NOTs compile and 8 do not, and 6 function arguments compile
// and 7 do not.
TEST(SqlWhere, StatementsCompileToTheirCodes) {
    // 32 IN values compile; the case that adds a 33rd is rejected.
    std::string in32 = "x IN (1";
    for (int i = 2; i <= 32; ++i) in32 += ", " + std::to_string(i);
    std::string ors32 = "a = 1";  // 32 comparisons and 31 ORs: 63 nodes
    for (int i = 2; i <= 32; ++i) ors32 += " OR a = " + std::to_string(i);
    // A 31-character field name compiles; adding one more character makes it too long.
    const std::string name31(31, 'n');
    struct Case {
        std::string statement;
        int code;
        // Empty by default, for the codes whose detail is fixed.
        const char* detail = "";
    } cases[] = {
        {"select * from t", kWhereAbsent},
        {"select 'where a = 1' from t", kWhereAbsent},
        {"select * from twhere a = 1", kWhereAbsent},
        {"select * from t where", kWhereEmpty},
        {"select * from t WHERE   ", kWhereEmpty},
        {"select * from t where order by a", kWhereEmpty},
        {"select * from t where limit 5", kWhereEmpty},
        {"select * from t where a = 1", kWhereCompiled},
        {"select * from t where(a = 1)", kWhereCompiled},
        {"select * from t where a = 1 order by b limit 3", kWhereCompiled},
        {"select * from t where a = 1 group by b having c > 1", kWhereCompiled},
        {"select * from t where a = 'no limit here' limit 5", kWhereCompiled},
        {"select * from t where a = 'a''where'", kWhereCompiled},
        {"select * from t where a = 1 b = 2", kWhereInvalid, "trailing token"},
        {"select * from t where a = 1)", kWhereInvalid, "trailing token"},
        {"select * from t where 1 = 1", kWhereCompiled},
        {"select * from t where 1 = 'a'", kWhereInvalid, "invalid constant comparison"},
        {"select * from t where " + in32 + ")", kWhereCompiled},
        {"select * from t where " + in32 + ", 33)", kWhereTooComplex, "too many IN values"},
        {"select * from t where " + ors32, kWhereCompiled},
        {"select * from t where " + ors32 + " OR a = 33", kWhereTooComplex, "too many nodes"},
        {"select * from t where (((((((a = 1)))))))", kWhereCompiled},
        {"select * from t where ((((((((a = 1))))))))", kWhereTooComplex, "nesting too deep"},
        {"select * from t where not not not not not not not a = 1", kWhereCompiled},
        {"select * from t where not not not not not not not not a = 1", kWhereTooComplex, "nesting too deep"},
        {"select * from t where ((((((((a)))))))) + 1 > 0", kWhereTooComplex, "nesting too deep"},
        {"select * from t where f(1, 2, 3, 4, 5, 6) > 0", kWhereCompiled},
        {"select * from t where f(1, 2, 3, 4, 5, 6, 7) > 0", kWhereTooComplex, "too many function arguments"},
        {"select * from t where " + name31 + " = 1", kWhereCompiled},
        {"select * from t where " + name31 + "x = 1", kWhereInvalid, "field name too long"},
        {"select * from t where a = 'open", kWhereInvalid, "unterminated string literal"},
        {"select * from t where a ! 1", kWhereInvalid, "invalid comparison operator"},
        {"select * from t where a = #", kWhereInvalid, "invalid character in WHERE clause"},
        {"select * from t where a", kWhereInvalid, "missing comparison operator"},
        {"select * from t where a NOT = 1", kWhereInvalid, "NOT requires LIKE, MATCH, IN or BETWEEN"},
        {"select * from t where a IS 1", kWhereInvalid, "IS requires NULL"},
        {"select * from t where a IN 1", kWhereInvalid, "IN requires '('"},
        {"select * from t where a IN ()", kWhereInvalid, "IN requires at least one value"},
        {"select * from t where a IN (b)", kWhereInvalid, "IN requires literal values"},
        {"select * from t where a IN (1 2)", kWhereInvalid, "IN expects ',' or ')'"},
        {"select * from t where a BETWEEN b AND 2", kWhereInvalid, "BETWEEN requires literal bounds"},
        {"select * from t where a BETWEEN 1 OR 2", kWhereInvalid, "BETWEEN requires AND"},
        {"select * from t where a BETWEEN -5 AND -1", kWhereCompiled},
        {"select * from t where a LIKE b", kWhereInvalid, "like requires a pattern literal"},
        {"select * from t where a LIKE 'x' ESCAPE 'ab'", kWhereInvalid, "ESCAPE requires a one-character string"},
        {"select * from t where 'a' LIKE 'a'", kWhereInvalid, "LIKE requires a field"},
        {"select * from t where a = )", kWhereInvalid, "right operand must be a literal or a field"},
        {"select * from t where 1 = a", kWhereInvalid, "right operand must be a literal or a field"},
        {"select * from t where (a = 1", kWhereInvalid, "missing ')'"},
        {"select * from t where = 1", kWhereInvalid, "invalid WHERE condition"},
        {"select * from t where and a = 1", kWhereInvalid, "invalid WHERE condition"},
        {"select * from t where a = 1 and", kWhereInvalid, "invalid WHERE condition"},
        {"select * from t where exists (select 1 from u where u.a = ')')", kWhereInvalid,
         "subqueries are not supported yet"},
        {"select * from t where exists select", kWhereInvalid, "EXISTS requires '('"},
        {"select * from t where exists (select 1", kWhereInvalid, "EXISTS subquery missing ')'"},
        {"select * from t where a in (select b from u)", kWhereInvalid, "subqueries are not supported yet"},
        {"select * from t where a in (select b from u", kWhereInvalid, "IN subquery missing ')'"},
        {"select * from t where a = (select max(b) from u)", kWhereInvalid, "subqueries are not supported yet"},
        {"select * from t where match(a) against('x y')", kWhereCompiled},
        {"select * from t where match(a, b) against('x')", kWhereInvalid, "MATCH needs a fulltext index"},
        {"select * from t where match(a) against('x' in boolean mode)", kWhereInvalid,
         "MATCH needs a fulltext index"},
        {"select * from t where match a against('x')", kWhereInvalid, "match requires '('"},
        {"select * from t where match(a,) against('x')", kWhereInvalid, "match requires a field name after ','"},
        {"select * from t where match(a) ('x')", kWhereInvalid, "match requires AGAINST"},
        {"select * from t where match(a) against(x)", kWhereInvalid, "against requires a keyword literal"},
        {"select * from t where match(a) against('x' in boolean)", kWhereInvalid, "IN BOOLEAN MODE expected"},
        {"select * from t where match(a) against('x'", kWhereInvalid, "against missing ')'"},
        {"select * from t where price * 2 > 10", kWhereCompiled},
        {"select * from t where cast(a as unsigned integer) > 10", kWhereCompiled},
        {"select * from t where cast(a as decimal(10, 2)) > 10", kWhereCompiled},
        {"select * from t where cast(a decimal) > 10", kWhereInvalid, "CAST requires AS"},
        {"select * from t where upper(name) = 'A'", kWhereCompiled},
        {"select * from t where isnull(name)", kWhereCompiled},
        {"delete from t where a = 1", kWhereCompiled},
        {"update t set a = 'where' where b = 2", kWhereCompiled},
    };
    // Compiled and absent clauses expect no detail, an empty clause the fixed "empty WHERE
    // clause", and every other code the case's own detail text.
    for (const Case& c : cases) {
        WhereCompilation result = compile_where(c.statement);
        // On a wrong code the statement and its detail are printed.
        EXPECT_EQ(result.code, c.code) << c.statement << " -> " << result.detail;
        EXPECT_EQ(result.detail, c.code == kWhereCompiled || c.code == kWhereAbsent
                                     ? ""
                                     : (c.code == kWhereEmpty ? "empty WHERE clause" : c.detail))
            << c.statement;
    }
}

// Whatever the detail, one of three lines is shown. The too-complex line states the limits the
// cases above probe: 63 nodes compile and 65 do not, and depth 7 compiles where 8 does not.
TEST(SqlWhere, ErrorLinesAreTheThreeAnswers) {
    EXPECT_EQ(where_error_line(kWhereEmpty), "ERROR: empty WHERE clause\n");
    EXPECT_EQ(where_error_line(kWhereTooComplex), "ERROR: WHERE expression too complex (max 64 nodes / depth 8)\n");
    EXPECT_EQ(where_error_line(kWhereInvalid), "ERROR: invalid WHERE clause\n");
}

// Worked cases: i = '99999999999' clamps to 2147483647. i < 2.5 reads the literal as the integer
// 2, so i = 2 does not match. f = 0.1 fails because a float 0.1 widened to double differs from the
// double 0.1, while f < 0.11 holds.
TEST(SqlWhere, RowsMatchByTheFieldType) {
    struct Case {
        const char* clause;
        const char* row;
        bool match;
    } cases[] = {
        // INT: string literals read in base 10 and held to 32 bits; number
        // literals by their integer value.
        {"i = 5", "i=5", true},
        {"i = '5abc'", "i=5", true},
        {"i = 'abc'", "i=0", true},
        {"i = '99999999999'", "i=2147483647", true},
        {"i = '-99999999999'", "i=-2147483648", true},
        {"i > 2.9", "i=3", true},
        {"i < 2.5", "i=2", false},
        {"i <> 5", "i=6", true},
        // BIGINT beyond a double's precision compares exactly.
        {"b = 9007199254740993", "b=9007199254740993", true},
        {"b > '9007199254740992'", "b=9007199254740993", true},
        // FLOAT, DOUBLE and DECIMAL compare as doubles; NaN equals nothing.
        {"f = 0.5", "f=0.5", true},
        {"f = 0.1", "f=0.1", false},
        {"f < 0.11", "f=0.1", true},
        {"d = 0", "d=nan", false},
        {"d <> 0", "d=nan", true},
        {"d < 1", "d=nan", false},
        {"d <> 'nan'", "d=1", true},
        {"d = '2.5e1'", "d=25", true},
        {"m = 12.34", "m=12.34", true},
        {"m >= '12.3'", "m=12.34", true},
        // Texts compare byte by byte, case-sensitively, as unsigned bytes.
        {"s = 'abc'", "s=abc", true},
        {"s = 'ABC'", "s=abc", false},
        {"s > 'abb'", "s=abc", true},
        {"s = 12", "s=12", true},
        {"s < 'b'", "s=\xc3\xa9", false},
        {"s = 'it''s'", "s=it's", true},
        {"s = 'it\\'s'", "s=it's", true},
        {"s = \"a\\nb\"", "s=a\nb", true},
        {"s = 'a\\qb'", "s=a\\qb", true},
        // Dates, times and datetimes compare as date keys.
        {"dt BETWEEN '2024-01-01' AND '2024-12-31'", "dt=2024-06-15", true},
        {"dt BETWEEN '2024-01-01' AND '2024-12-31'", "dt=2025-01-01", false},
        {"dt NOT BETWEEN '2024-01-01' AND '2024-12-31'", "dt=2023-12-31", true},
        {"dt < '2024-9-1'", "dt=2024-10-01", false},
        {"dt = '2024-02-01 junk'", "dt=2024-02-01", true},
        {"dt IN ('2024-01-01', '2024-02-01')", "dt=2024-02-01", true},
        {"tm < '10:00:00'", "tm=09:59:59", true},
        {"tm > '9:5'", "tm=09:05:01", true},
        {"ts >= '2024-01-01'", "ts=2024-01-01 00:00:00", true},
        {"ts > '2024-01-01'", "ts=2024-01-01 00:00:01", true},
        // IS NULL is zero or empty; NaN is not null.
        {"s IS NULL", "", true},
        {"s IS NULL", "s=x", false},
        {"i IS NULL", "i=0", true},
        {"i IS NOT NULL", "i=0", false},
        {"d IS NULL", "d=nan", false},
        {"m IS NOT NULL", "m=0.01", true},
        {"dt IS NULL", "", true},
        {"s = NULL", "", true},
        {"s != NULL", "", false},
        {"i > NULL", "i=5", false},
        // LIKE on the value as shown, letters folded, with an escape.
        {"s LIKE 'ab%'", "s=ABC", true},
        {"s NOT LIKE 'ab%'", "s=ABC", false},
        {"s LIKE 'a\\_b' ESCAPE '\\'", "s=a_b", true},
        {"s LIKE 'a\\_b' ESCAPE '\\'", "s=axb", false},
        {"s LIKE 'a\\_b'", "s=a\\xb", true},
        {"s LIKE '100!%' ESCAPE '!'", "s=100%", true},
        {"s LIKE '100!%' ESCAPE '!'", "s=1000", false},
        {"s LIKE 'a%c%e'", "s=abXcYe", true},
        {"s LIKE 'a%c%e'", "s=abXcYef", false},
        {"s LIKE '_'", "", false},
        {"s LIKE '%'", "", true},
        {"i LIKE '12%'", "i=123", true},
        {"f LIKE '1.5000%'", "f=1.5", true},
        {"m LIKE '%.50'", "m=2.5", true},
        // IN: "=" against any value.
        {"i IN (1, 2, 3)", "i=2", true},
        {"i NOT IN (1, 2, 3)", "i=2", false},
        {"i NOT IN (1, 2, 3)", "i=4", true},
        {"i IN ('2', 5)", "i=2", true},
        {"s IN ('a', 'b')", "s=b", true},
        // Field against field: numbers as doubles, TIME as date keys, the
        // rest as shown.
        {"i = b", "i=5;b=5", true},
        {"i < d", "i=1;d=1.5", true},
        {"s = i", "s=5;i=5", true},
        {"s = f", "s=1.500000;f=1.5", true},
        {"tm < tm2", "tm=9:00:00;tm2=10:00:00", true},
        {"dt = s", "dt=2024-01-01;s=2024-01-01", true},
        // Arithmetic: doubles; a division by 0 fails the row.
        {"i * 2 > 10", "i=6", true},
        {"i * 2 > 10", "i=5", false},
        {"i / 2 = 2.5", "i=5", true},
        {"i / 0 > 1", "i=5", false},
        {"NOT i / 0 > 1", "i=5", true},
        {"(i + 1) * 2 = 12", "i=5", true},
        {"i - -1 = 6", "i=5", true},
        {"i-1 = 4", "i=5", true},
        {"s + 1 = 4", "s=3abc", true},
        {"CAST(d AS SIGNED) = 2", "d=2.9", true},
        {"CAST(d AS DECIMAL(10,2)) = 2.9", "d=2.9", true},
        {"CAST(d AS int)", "d=0.5", false},
        {"CAST(d AS double)", "d=0.5", true},
        // Function calls fail without a function-evaluation hook.
        {"abs(i) > 1", "i=5", false},
        {"NOT abs(i) > 1", "i=5", true},
        {"upper(s) = 'ABC'", "s=abc", false},
        {"NOT upper(s) = 'ABC'", "s=abc", true},
        {"isnull(s)", "", false},
        {"NOT isnull(s)", "", true},
        // Constants, grouping, NOT.
        {"1 = 1", "", true},
        {"1 = 2", "", false},
        {"1.0 = 1", "", true},
        {"'a' < 'b'", "", true},
        {"5 BETWEEN 1 AND 10", "", true},
        {"i = 1 AND b = 2 OR s = 'x'", "s=x", true},
        {"i = 1 AND b = 2 OR s = 'x'", "i=1;s=y", false},
        {"i = 1 AND (b = 2 OR s = 'x')", "s=x", false},
        {"NOT NOT i = 1", "i=1", true},
        {"NOT (i = 1 OR i = 2)", "i=3", true},
        // MATCH on one field: every keyword as a substring, letters folded.
        {"MATCH(t) AGAINST('hello world')", "t=World, HELLO there", true},
        {"MATCH(t) AGAINST('hello moon')", "t=World, HELLO there", false},
        {"t.i = 7", "i=7", true},
    };
    // Every case runs through both evaluators, and each must give the expected answer, so the
    // flat-first path and the tree cannot drift apart.
    TableSchema schema = typed_schema();
    for (const Case& c : cases) {
        CompiledWhere where = compiled(c.clause);
        std::string unknown;
        // Binding resolves field names against the schema; an unknown name is written to unknown
        // for the failure message.
        ASSERT_TRUE(bind_where(schema, where, &unknown)) << c.clause << ": " << unknown;
        RowImage row = row_of(schema, c.row);
        EXPECT_EQ(eval_where(schema, row, where), c.match) << c.clause << " on " << c.row;
        // The tree evaluator is called directly on the parsed expression, without the flat form.
        EXPECT_EQ(eval_where_tree(schema, row, *where.tree), c.match) << c.clause << " (tree) on " << c.row;
    }
}

// Renders the flat form as OR groups joined by '|', with the comparisons in a group joined by '&'.
// It gives '-' when the clause has no flat form, and literals appear as their text without quotes.
std::string flat_text(const CompiledWhere& where) {
    if (where.flat.empty()) return "-";
    // Indexed by the comparison operator's enum value, so this order must match the enum's order.
    static const char* const ops[] = {"=", ">", "<", ">=", "<=", "<>"};
    std::string text;
    for (const auto& group : where.flat) {
        if (!text.empty()) text += "|";
        for (size_t i = 0; i < group.size(); ++i)
            text += (i ? "&" : "") + group[i].field_name + ops[static_cast<int>(group[i].op)] + group[i].literal.text;
    }
    return text;
}

// Only ORs of ANDs of plain field-to-literal comparisons flatten, and BETWEEN becomes its two
// bounds. Four comparisons in a group and four groups flatten; a fifth of either leaves the form
// empty. So do NOT, an AND over an OR, LIKE, IN, NULL, a field on the right and constants.
TEST(SqlWhere, FlatFormHoldsOrOfAndComparisonsOnly) {
    struct Case {
        const char* clause;
        const char* flat;
    } cases[] = {
        {"a = 1", "a=1"},
        {"a = 1 AND b = 2 OR c = 3", "a=1&b=2|c=3"},
        {"a = 1 OR (b <> 2 OR c >= 'x')", "a=1|b<>2|c>=x"},
        {"(a = 1 AND b < 2) AND (c > 3 AND d <= 4)", "a=1&b<2&c>3&d<=4"},
        {"a BETWEEN 1 AND 2", "a>=1&a<=2"},
        {"a = 1 AND b = 2 AND c = 3 AND d = 4 AND e = 5", "-"},
        {"a = 1 OR b = 2 OR c = 3 OR d = 4", "a=1|b=2|c=3|d=4"},
        {"a = 1 OR b = 2 OR c = 3 OR d = 4 OR e = 5", "-"},
        {"(a = 1 OR b = 2) AND c = 3", "-"},
        {"NOT a = 1", "-"},
        {"a NOT BETWEEN 1 AND 2", "-"},
        {"a LIKE 'x'", "-"},
        {"a = b", "-"},
        {"a = NULL", "-"},
        {"1 = 1", "-"},
        {"a IN (1)", "-"},
    };
    // The flat form is read straight after compiling, with no binding.
    for (const Case& c : cases) EXPECT_EQ(flat_text(compiled(c.clause)), c.flat) << c.clause;
}

// With a fixed seed, 2000 random OR-of-AND clauses are compiled and bound. For each that has a
// flat form, the flat evaluator must agree with the tree on every sample row.
TEST(SqlWhere, FlatFormAgreesWithTheTreeOnRandomClauses) {
    TableSchema schema = typed_schema();
    std::mt19937 random(20);
    // random() % size picks an index, and every draw advances the shared generator, so changing
    // any call here changes every clause that follows.
    auto pick = [&random](std::initializer_list<const char*> items) {
        return *(items.begin() + random() % items.size());
    };
    auto comparison = [&]() {
        std::string field = pick({"i", "b", "d", "m", "s", "dt", "ts"});
        // Literals mix numbers, quoted numbers, dates in short and long forms and 'nan', so
        // comparisons cross types.
        std::string literal = pick({"0", "1", "-1", "2.5", "'1'", "'b'", "'2024-01-02'", "'2024-1-2 3:4:5'", "'nan'"});
        // Operators include the spellings '!=' and '==' beside the six that the flat form prints.
        return field + " " + pick({"=", "<>", "<", ">", "<=", ">=", "!=", "=="}) + " " + literal;
    };
    // The rows cover the empty row, values equal to and around the literals, an upper-case text
    // and a NaN double.
    const char* const rows[] = {
        "", "i=1;b=1;d=1;m=1;s=1;dt=2024-01-02;ts=2024-01-02 03:04:05", "i=-1;b=-1;d=-1;m=-1;s=b;dt=2024-01-01",
        "i=2;b=3;d=2.5;m=2.5;s=a;ts=2024-01-02 03:04:06", "d=nan;s=B;dt=2025-12-31"};
    int flat = 0;
    for (int n = 0; n < 2000; ++n) {
        std::string clause;
        // One to five OR groups of one to five terms each; a fifth group or term leaves no flat
        // form, as the flat-form cases show, so some clauses are skipped.
        int groups = 1 + static_cast<int>(random() % 5);
        for (int g = 0; g < groups; ++g) {
            std::string group;
            int terms = 1 + static_cast<int>(random() % 5);
            for (int t = 0; t < terms; ++t) {
                std::string term = comparison();
                if (random() % 8 == 0) term = "(" + term + ")";
                // A NOT leaves the flat form empty, as FlatFormHoldsOrOfAndComparisonsOnly shows,
                // so these clauses only test compiling and binding.
                if (random() % 16 == 0) term = "NOT " + term;
                group += (t ? " AND " : "") + term;
            }
            if (random() % 6 == 0) group = "(" + group + ")";
            clause += (g ? " OR " : "") + group;
        }
        CompiledWhere where = compiled(clause);
        ASSERT_TRUE(bind_where(schema, where));
        if (where.flat.empty()) continue;
        ++flat;
        for (const char* text : rows) {
            RowImage row = row_of(schema, text);
            // ASSERT stops at the first disagreement and prints the clause and the row.
            ASSERT_EQ(eval_where_flat(schema, row, where.flat), eval_where_tree(schema, row, *where.tree))
                << clause << " on " << text;
        }
    }
    // At least 500 of the 2000 clauses must have had a flat form, so the agreement check really
    // ran.
    EXPECT_GT(flat, 500);
}

// Each clause repeats a construct 100000 times, far past the depth, node and IN limits, and
// compiling must still end with the expected code. An embedded NUL inside quotes is part of the
// string, while one after a complete comparison is a trailing character.
TEST(SqlWhere, HostileTextStaysWithinTheLimits) {
    auto repeat = [](std::string_view piece, size_t times) {
        std::string text;
        for (size_t i = 0; i < times; ++i) text += piece;
        return text;
    };
    struct Case {
        std::string clause;
        int code;
    } cases[] = {
        {repeat("(", 100000) + "a = 1", kWhereTooComplex},
        {repeat("not ", 100000) + "a = 1", kWhereTooComplex},
        {repeat("f(", 100000) + "1", kWhereTooComplex},
        {"a + " + repeat("(", 100000) + "1 > 0", kWhereTooComplex},
        {repeat("a = 1 and ", 100000) + "a = 1", kWhereTooComplex},
        {"a = " + repeat("1 + ", 100000) + "1", kWhereTooComplex},
        {"a IN (" + repeat("1, ", 100000) + "1)", kWhereTooComplex},
        {"a = 1" + repeat(")", 100000), kWhereInvalid},
        {"a = '" + repeat("x", 1000000), kWhereInvalid},
        {"exists (" + repeat("(", 100000), kWhereInvalid},
        {std::string("a = '\0'", 7), kWhereCompiled},
        {std::string("a = 1\0", 6), kWhereInvalid},
    };
    // Only the first 40 characters are printed on failure.
    for (const Case& c : cases)
        EXPECT_EQ(compile_where("select * from t where " + c.clause).code, c.code) << c.clause.substr(0, 40);
}

TEST(SqlWhere, BindingNamesTheUnknownFieldAndLeavesOtherCopiesAlone) {
    TableSchema schema = typed_schema();
    CompiledWhere where = compiled("i = 1 AND nope = 2");
    std::string unknown;
    // Binding returns false and names the unknown field, here the one in the second AND term.
    EXPECT_FALSE(bind_where(schema, where, &unknown));
    EXPECT_EQ(unknown, "nope");
    // Unknown names fail binding wherever they stand: qualified by a table other than t, inside
    // arithmetic, on the right of a comparison or in a later OR branch.
    for (const char* clause : {"x.i = 1", "i + nope > 1", "i = nope", "i IN (1) OR nope LIKE 'a'"}) {
        CompiledWhere other = compiled(clause);
        EXPECT_FALSE(bind_where(schema, other)) << clause;
    }

    // The same compiled clause bound to two tables whose fields lie apart.
    TableSchema narrow;
    narrow.name = "u";
    narrow.fields = {field("s", FieldType::String, 21)};
    ASSERT_TRUE(pack_fields(narrow).ok());
    CompiledWhere first = compiled("s = 'x' OR s LIKE 'y%'");
    // Copied before binding, so binding each copy to its own schema must not touch the other.
    CompiledWhere second = first;
    ASSERT_TRUE(bind_where(schema, first));
    ASSERT_TRUE(bind_where(narrow, second));
    EXPECT_TRUE(eval_where(schema, row_of(schema, "s=x"), first));
    EXPECT_TRUE(eval_where(narrow, row_of(narrow, "s=yes"), second));
    EXPECT_TRUE(eval_where_tree(narrow, row_of(narrow, "s=yes"), *second.tree));
    // The first copy still evaluates against the wide schema after the second was bound to the
    // narrow one.
    EXPECT_TRUE(eval_where_tree(schema, row_of(schema, "s=yes"), *first.tree));
}

TEST(SqlWhere, UnboundOrMissingFieldsNeverMatch) {
    TableSchema schema = typed_schema();
    RowImage row = row_of(schema, "");
    // A default, empty CompiledWhere matches every row.
    EXPECT_TRUE(eval_where(schema, row, CompiledWhere{}));
    CompiledWhere unbound = compiled("i = 0");
    // Not bound, so i = 0 fails even on a row where i is 0.
    EXPECT_FALSE(eval_where(schema, row, unbound));
    EXPECT_FALSE(eval_where(schema, row, compiled("i IS NULL")));
    // NOT flips the failed result of an unbound condition to true.
    EXPECT_TRUE(eval_where(schema, row, compiled("NOT i IS NULL")));
}

// where_fields sets one bit for each field index the clause reads, including fields inside
// arithmetic, IS NULL and IN. Constants add none, and an empty clause gives 0.
TEST(SqlWhere, FieldsReadAreInTheMask) {
    TableSchema schema = typed_schema();
    struct Case {
        const char* clause;
        FieldMask mask;
    } cases[] = {
        {"i = 1", 1u << 0},
        {"b = d OR t LIKE 'x'", (1u << 1) | (1u << 3) | (1u << 6)},
        {"m * 2 > f", (1u << 4) | (1u << 2)},
        {"1 = 1", 0},
        {"ts IS NULL AND NOT dt IN ('2024-01-01')", (1u << 10) | (1u << 7)},
    };
    for (const Case& c : cases) {
        CompiledWhere where = compiled(c.clause);
        ASSERT_TRUE(bind_where(schema, where));
        EXPECT_EQ(where_fields(where), c.mask) << c.clause;
    }
    EXPECT_EQ(where_fields(CompiledWhere{}), 0u);
}

// Date keys pack the digits as YYYYMMDD, HHMMSS or YYYYMMDDHHMMSS, with missing parts 0:
// '2024-1-5' gives 20240105, '2024' gives 20240000 and ' 7:5' gives 70500. A 'T' separator leaves
// the time at 000000, extra spaces before the time are skipped, and text that is not a date, or a
// non-date type, gives 0.
TEST(SqlWhere, DateKeysOfEveryForm) {
    struct Case {
        FieldType type;
        const char* text;
        int64_t key;
    } cases[] = {
        {FieldType::Date, "2024-01-31", 20240131},
        {FieldType::Date, "2024-1-5", 20240105},
        {FieldType::Date, "2024", 20240000},
        {FieldType::Date, "", 0},
        {FieldType::Date, "x", 0},
        {FieldType::Time, "23:59:58", 235958},
        {FieldType::Time, " 7:5", 70500},
        {FieldType::DateTime, "2024-01-31 23:59:58", 20240131235958},
        {FieldType::DateTime, "2024-01-31", 20240131000000},
        {FieldType::DateTime, "2024-01-31T10:00:00", 20240131000000},
        {FieldType::DateTime, "2024-01-31   10:00:00", 20240131100000},
        {FieldType::Int, "2024-01-31", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(date_key(c.type, c.text), c.key) << c.text;
    // Absurd numbers wrap instead of overflowing.
    (void)date_key(FieldType::DateTime, "99999999999-99999999999-9 -99999999999:1:1");
}

// '_' matches one byte, so a two-byte UTF-8 é needs '__'. Letters fold, so ABC matches 'abc'. With
// '%' as the escape, '%%' is a literal percent sign, and a trailing escape character matches
// itself.
TEST(SqlWhere, LikeMatching) {
    struct Case {
        const char* text;
        const char* pattern;
        char escape;
        bool match;
    } cases[] = {
        {"abc", "abc", 0, true},      {"ABC", "abc", 0, true},         {"abc", "ab", 0, false},
        {"abc", "%c", 0, true},       {"abc", "%b", 0, false},         {"abc", "a_c", 0, true},
        {"ac", "a_c", 0, false},      {"", "", 0, true},               {"", "%%", 0, true},
        {"a%c", "a\\%c", '\\', true}, {"abc", "a\\%c", '\\', false},   {"a\\", "a\\", '\\', true},
        {"aaa", "%a%a%a%", 0, true},  {"aa", "%a%a%a%", 0, false},     {"x%", "x%%", '%', true},
        {"xy", "x%%", '%', false},    {"\xc3\xa9", "_", 0, false},     {"\xc3\xa9", "__", 0, true},
        {"mississippi", "%iss%ip%", 0, true},
    };
    for (const Case& c : cases) EXPECT_EQ(like_match(c.text, c.pattern, c.escape), c.match) << c.text << " " << c.pattern;
}

// -3.7 truncates to -3. 99999999999 clamps to the INT maximum, and twenty nines also clamp to
// INT64_MAX. The string '1e3' is 1 as an integer, since reading stops at 'e', but 1000 as a
// double, and '1e999' overflows to HUGE_VAL.
TEST(SqlWhere, LiteralConversions) {
    struct Case {
        const char* text;
        bool is_string;
        int32_t as_int;
        int64_t as_bigint;
        double as_double;
    } cases[] = {
        {"42", false, 42, 42, 42},
        {"-3.7", false, -3, -3, -3.7},
        {".5", false, 0, 0, 0.5},
        {"99999999999", false, 2147483647, 99999999999, 99999999999.0},
        {"99999999999999999999", false, 2147483647, INT64_MAX, 1e20},
        {" 12abc", true, 12, 12, 12},
        {"abc", true, 0, 0, 0},
        {"-99999999999", true, INT32_MIN, -99999999999, -99999999999.0},
        {"1e3", true, 1, 1, 1000},
        {"+7", true, 7, 7, 7},
        {"1e999", true, 1, 1, HUGE_VAL},
    };
    for (const Case& c : cases) {
        WhereLiteral literal;
        literal.text = c.text;
        literal.is_string = c.is_string;
        // Only number literals get the integer from read_integer; string literals are converted
        // from their text.
        if (!c.is_string) literal.integer = read_integer(c.text);
        EXPECT_EQ(literal_as_int(literal), c.as_int) << c.text;
        EXPECT_EQ(literal_as_bigint(literal), c.as_bigint) << c.text;
        EXPECT_EQ(literal_as_double(literal), c.as_double) << c.text;
    }
    WhereLiteral nan;
    nan.text = "nan";
    nan.is_string = true;
    // The string 'nan' reads as NaN, so it compares unequal to every number.
    EXPECT_TRUE(std::isnan(literal_as_double(nan)));
}

// Uses a data directory, so err.log exists and can be read.
class SqlWhereLogTest : public SqlDataDirTest {};

TEST_F(SqlWhereLogTest, ATokenLeftOverIsLogged) {
    EXPECT_EQ(compile_where("select * from t where a = 1 b = 2").code, kWhereInvalid);
    // The log line carries the text left after the complete comparison.
    EXPECT_NE(err_log().find("where-parse-trailing-token ctx=b = 2\n"), std::string::npos) << err_log();
}

}  // namespace
}  // namespace vok::sql::test
