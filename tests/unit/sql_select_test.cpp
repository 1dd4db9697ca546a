// SELECT through the engine, on tables filled with the insert batch: the
// text table, ordering, DISTINCT, LIMIT, aggregates, GROUP BY, the sort
// strategies and their spill files, and the messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sql/config.h"
#include "sql/engine.h"
#include "sql/insert_batch.h"
#include "sql/select_output.h"
#include "sql/select_parse.h"
#include "sql/select_plan.h"
#include "sql/select_sort.h"
#include "sql_test_support.h"

namespace vok::sql::test {
namespace {

// Holds what db_execute returned, the rendered text table and the rows handed to the collector.
struct Answer {
    int status = 0;
    std::string text;
    ResultCollector rows;
};

class SelectTest : public SqlDataDirTest {
protected:
    void SetUp() override {
        SqlDataDirTest::SetUp();
        engine_ = db_open(dir_.string());
        EngineConfig config = engine_config();
        // The sync mode is turned off for every statement of the test.
        config.sync_mode = SyncMode::Off;
        install_engine_config(config);
    }
    void TearDown() override {
        // The engine is closed before the base class tears down its data directory.
        db_close(std::move(engine_));
        SqlDataDirTest::TearDown();
    }

    Answer run(const std::string& sql) {
        Answer answer;
        ExecRequest request;
        // Statements need a database name. Without one, the engine refuses with "no database
        // selected".
        request.database = "db";
        request.text = &answer.text;
        request.collector = &answer.rows;
        answer.status = db_execute(engine_.get(), request, sql);
        return answer;
    }
    std::string text(const std::string& sql) { return run(sql).text; }

    // Appends rows given as cell texts, one per field in schema order.
    void fill(const std::string& table, const std::vector<std::vector<std::string>>& rows) {
        // The stored schema gives the field order that the cells are matched to. Rows go straight
        // into the insert batch, without SQL parsing.
        Result<std::optional<TableSchema>> schema = load_schema("db", table);
        ASSERT_TRUE(schema.ok() && *schema);
        const TableSchema& s = **schema;
        Result<InsertBatch> batch = InsertBatch::open("db", table, s);
        ASSERT_TRUE(batch.ok()) << batch.message();
        RowImage row;
        for (const std::vector<std::string>& cells : rows) {
            // reset clears the previous row, so cells beyond the end of a short list stay zero or
            // empty, and cells beyond the fields are ignored.
            row.reset(s.row_size);
            for (size_t i = 0; i < s.fields.size() && i < cells.size(); ++i) {
                const FieldDef& f = s.fields[i];
                // Numeric cells are parsed with the std::sto* functions. Every other type, dates
                // included, is stored as the text given.
                switch (f.type) {
                    case FieldType::Int: set_int(row, f, std::stoi(cells[i])); break;
                    case FieldType::BigInt: set_bigint(row, f, std::stoll(cells[i])); break;
                    case FieldType::Float: set_float(row, f, std::stof(cells[i])); break;
                    case FieldType::Double: set_double(row, f, std::stod(cells[i])); break;
                    case FieldType::Decimal: set_decimal(row, f, std::stod(cells[i])); break;
                    default: set_text(row, f, cells[i]); break;
                }
            }
            ASSERT_TRUE(batch->append(row).ok());
        }
        // The batch is finished once, after all rows, and a failure there fails the test.
        ASSERT_TRUE(batch->finish().ok());
    }

    // The collected rows, cells joined by " | ", a line each.
    static std::string rows_of(const Answer& answer) {
        std::string out;
        for (const ResultCollector::Row& row : answer.rows.rows) {
            for (size_t i = 0; i < row.cells.size(); ++i) {
                if (i) out += " | ";
                // A cell is shown as NULL only where the null flags reach that cell and mark it.
                out += i < row.nulls.size() && row.nulls[i] ? "NULL" : row.cells[i];
            }
            out += "\n";
        }
        return out;
    }
    std::string rows(const std::string& sql) {
        Answer answer = run(sql);
        EXPECT_EQ(answer.status, 0) << sql << "\n" << answer.text;
        return rows_of(answer);
    }

    // people: id INT, name STRING(20), age INT, city STRING(20).
    void make_people() {
        ASSERT_EQ(run("CREATE TABLE people (id INT, name VARCHAR(20), age INT, city VARCHAR(20))").status, 0);
        // The ages and cities repeat so that orders and groups have ties: three rows at age 30 in
        // rome, two at 40, and two in each of oslo and lima.
        fill("people", {{"1", "ann", "30", "rome"},
                        {"2", "bob", "40", "oslo"},
                        {"3", "cid", "30", "rome"},
                        {"4", "dan", "50", "oslo"},
                        {"5", "eve", "40", "lima"},
                        {"6", "fay", "30", "rome"},
                        {"7", "gus", "20", "lima"}});
    }

    std::unique_ptr<DbEngine> engine_;
};

TEST_F(SelectTest, EmptyTableAnswersHeaderAndFooterOnly) {
    ASSERT_EQ(run("CREATE TABLE t (a INT, b BIGINT)").status, 0);
    // Each column has its own width: 17 for the INT and 25 for the BIGINT, plus the leading
    // character, 43 in all. An empty table still gets the header, the rules and [END].
    std::string rule(1 + 17 + 25, '-');
    EXPECT_EQ(text("SELECT * FROM t"), rule + "\n| a              | b                      |\n" + rule + "\n" + rule +
                                           "\n[END]\n");
}

TEST_F(SelectTest, CellsAreEscapedAndPaddedByDisplayWidth) {
    ASSERT_EQ(run("CREATE TABLE t (s VARCHAR(40), n DECIMAL(10,2))").status, 0);
    fill("t", {{"a|b", "-0.001"}, {"中文", "2.5"}, {"tab\there\\", "-3"}});
    // In the text table a '|' is written as "\|", a tab as "\t" and a backslash doubled. -0.001
    // prints as 0.00. The Chinese cell pads two fewer spaces because each character is two columns
    // wide.
    std::string rule(1 + 35 + 17, '-');
    EXPECT_EQ(text("SELECT s, n FROM t"),
              rule + "\n| s                                | n              |\n" + rule + "\n" +
                  "| a\\|b                             | 0.00           |\n"
                  "| 中文                             | 2.50           |\n"
                  "| tab\\there\\\\                      | -3.00          |\n" +
                  rule + "\n[END]\n");
    Answer answer = run("SELECT s, n FROM t");
    // The collector gets the raw, unescaped text, while the table gets the escaped form.
    EXPECT_EQ(rows_of(answer), "a|b | 0.00\n中文 | 2.50\ntab\there\\ | -3.00\n");
    EXPECT_TRUE(answer.rows.ended);
    ASSERT_EQ(answer.rows.kinds.size(), 2u);
    EXPECT_EQ(answer.rows.kinds[0], ColumnKind::Text);
    EXPECT_EQ(answer.rows.kinds[1], ColumnKind::Real);
}

TEST_F(SelectTest, DisplayWidthCountsWideCharactersTwice) {
    EXPECT_EQ(display_width("abc"), 3u);
    EXPECT_EQ(display_width("é"), 1u);
    EXPECT_EQ(display_width("中文"), 4u);
    EXPECT_EQ(display_width("😀"), 2u);
    // The cut never splits a character: the first Chinese character would end at byte 19, so it is
    // dropped along with the rest.
    EXPECT_EQ(cut_at_character("1234567890123456中文", 18), "1234567890123456");
}

TEST_F(SelectTest, OrderByKeepsStorageOrderForTies) {
    make_people();
    // By age descending, the order is dan, bob, eve, ann, cid, fay, gus, with ties in storage
    // order. LIMIT 2, 3 skips two and keeps three, so the stream sort keeps offset + count = 5
    // rows.
    EXPECT_EQ(rows("SELECT name FROM people ORDER BY age DESC LIMIT 2, 3"), "eve\nann\ncid\n");
    EXPECT_EQ(last_select_plan().sort, "stream-sort(limit=5)");
    EXPECT_EQ(rows("SELECT name FROM people ORDER BY age"), "gus\nann\ncid\nfay\nbob\neve\ndan\n");
    EXPECT_EQ(last_select_plan().access, "full-scan");
    EXPECT_EQ(last_select_plan().sort, "full-memory-qsort");
    EXPECT_EQ(rows("SELECT name FROM people ORDER BY name DESC LIMIT 2"), "gus\nfay\n");
    // After skipping dan, the next row is bob, whose id is 2.
    EXPECT_EQ(rows("SELECT id FROM people ORDER BY age DESC LIMIT 1 OFFSET 1"), "2\n");
}

TEST_F(SelectTest, LimitAndOffsetWithoutOrder) {
    make_people();
    EXPECT_EQ(rows("SELECT id FROM people LIMIT 5 OFFSET 2"), "3\n4\n5\n6\n7\n");
    // LIMIT a, b means offset a and count b.
    EXPECT_EQ(rows("SELECT id FROM people LIMIT 1, 2"), "2\n3\n");
    EXPECT_EQ(rows("SELECT id FROM people LIMIT 0"), "");
    EXPECT_EQ(rows("SELECT id FROM people LIMIT 3 OFFSET 10"), "");
}

TEST_F(SelectTest, MultiColumnOrderAndDistinct) {
    make_people();
    EXPECT_EQ(rows("SELECT name FROM people ORDER BY age DESC, name ASC"), "dan\nbob\neve\nann\ncid\nfay\ngus\n");
    // lima comes first (eve 40, then gus 20), followed by oslo's oldest, dan.
    EXPECT_EQ(rows("SELECT name FROM people ORDER BY city, age DESC LIMIT 3"), "eve\ngus\ndan\n");
    // Without ORDER BY, DISTINCT keeps first-appearance order.
    EXPECT_EQ(rows("SELECT DISTINCT city FROM people"), "rome\noslo\nlima\n");
    EXPECT_EQ(rows("SELECT DISTINCT city FROM people ORDER BY city DESC"), "rome\noslo\nlima\n");
    // The distinct pairs by age are (20, lima), (30, rome), (40, oslo), (40, lima), (50, oslo).
    // Skipping two leaves the two age-40 pairs, in the order they first appear.
    EXPECT_EQ(rows("SELECT DISTINCT age, city FROM people ORDER BY age LIMIT 2, 2"), "40 | oslo\n40 | lima\n");
}

TEST_F(SelectTest, Aggregates) {
    ASSERT_EQ(run("CREATE TABLE items (name VARCHAR(20), price DOUBLE, qty INT, cost DECIMAL(8,3))").status, 0);
    // An aggregate answer uses '+' rules and 20-wide cells, with no [END]. On an empty table MAX
    // is NULL and COUNT is 0.
    EXPECT_EQ(text("SELECT MAX(name), COUNT(*) FROM items"),
              "+--------------------+--------------------+\n"
              "| MAX(name)          | COUNT(*)           |\n"
              "+--------------------+--------------------+\n"
              "| NULL               | 0                  |\n"
              "+--------------------+--------------------+\n");
    fill("items", {{"pen", "1.5", "10", "0.125"}, {"ink", "2.25", "3", "1"}, {"pen", "1.5", "2", "2"}});
    EXPECT_EQ(text("SELECT COUNT(*), SUM(price) FROM items"),
              "+--------------------+--------------------+\n"
              "| COUNT(*)           | SUM(price)         |\n"
              "+--------------------+--------------------+\n"
              "| 3                  | 5.25               |\n"
              "+--------------------+--------------------+\n");
    EXPECT_EQ(last_select_plan().access, "full-scan");
    EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM items"), "3\n");
    // COUNT(*) alone is answered from the row count, without the scan used when SUM is also asked.
    EXPECT_EQ(last_select_plan().access, "row-count");
    // The six values are worked out as follows: two distinct names; distinct prices 1.5 + 2.25 =
    // 3.75; AVG (10 + 3 + 2) / 3 = 5.00; ink sorts before pen; the largest qty is 10; and cost
    // 0.125 + 1 + 2 = 3.125, shown at the column's scale of 3.
    EXPECT_EQ(rows("SELECT COUNT(DISTINCT name), SUM(DISTINCT price), AVG(qty), MIN(name), MAX(qty), SUM(cost) FROM items"),
              "2 | 3.75 | 5.00 | ink | 10 | 3.125\n");
    Answer answer = run("SELECT MIN(price) AS cheapest, COUNT(name) FROM items");
    // An alias replaces the column title. A column without an alias keeps its expression text.
    EXPECT_EQ(answer.rows.columns, (std::vector<std::string>{"cheapest", "COUNT(name)"}));
    EXPECT_EQ(answer.rows.kinds, (std::vector<ColumnKind>{ColumnKind::Real, ColumnKind::Integer}));
    EXPECT_EQ(rows_of(answer), "1.50 | 3\n");
}

TEST_F(SelectTest, AggregateWithoutDataFile) {
    ASSERT_EQ(run("CREATE TABLE t (a INT, s VARCHAR(5))").status, 0);
    fs::remove(table_file("t.data"));
    // Without t.data the table reads as empty: COUNT, SUM and AVG give 0, and MAX and MIN give
    // NULL.
    Answer answer = run("SELECT COUNT(*), SUM(a), AVG(a), MAX(s), MIN(a) FROM t");
    EXPECT_EQ(answer.status, 0);
    EXPECT_NE(answer.text.find("| 0                  | 0                  | 0                  | NULL               "
                               "| NULL               |"),
              std::string::npos)
        << answer.text;
    // The text shows the aggregate row, but the collector receives no rows.
    EXPECT_TRUE(answer.rows.rows.empty());
}

TEST_F(SelectTest, LongAggregateValuesAreCut) {
    ASSERT_EQ(run("CREATE TABLE t (s VARCHAR(40))").status, 0);
    fill("t", {{"abcdefghijklmnop中文"}});
    std::string out = text("SELECT MAX(s) FROM t");
    // The table cell is cut before the first Chinese character, the same cut as in the width test.
    // The collector keeps the whole value.
    EXPECT_NE(out.find("| abcdefghijklmnop   |"), std::string::npos) << out;
    EXPECT_EQ(rows("SELECT MAX(s) FROM t"), "abcdefghijklmnop中文\n");
}

TEST_F(SelectTest, GroupBy) {
    make_people();
    // Groups come out in first-appearance order. AVG is 30 for rome, (40 + 50) / 2 = 45 for oslo
    // and (40 + 20) / 2 = 30 for lima.
    EXPECT_EQ(rows("SELECT city, COUNT(*), AVG(age) FROM people GROUP BY city"),
              "rome | 3 | 30.00\noslo | 2 | 45.00\nlima | 2 | 30.00\n");
    // rome fails MAX(age) > 30, so oslo and lima remain. City descending with LIMIT 1 keeps oslo.
    EXPECT_EQ(rows("SELECT city AS c, MAX(age) FROM people GROUP BY city HAVING COUNT(*) >= 2 AND MAX(age) > 30 "
                   "ORDER BY city DESC LIMIT 1"),
              "oslo | 50\n");
    // HAVING may use the alias n. Only (rome, 30) has more than one row.
    EXPECT_EQ(rows("SELECT city, age, COUNT(*) AS n FROM people GROUP BY city, age HAVING n > 1 ORDER BY age"),
              "rome | 30 | 3\n");
    Answer answer = run("SELECT city, COUNT(*) FROM people GROUP BY city ORDER BY city");
    EXPECT_EQ(answer.rows.columns, (std::vector<std::string>{"city", "COUNT(*)"}));
    EXPECT_EQ(answer.rows.kinds, (std::vector<ColumnKind>{ColumnKind::Text, ColumnKind::Integer}));
    // The group table uses 35- and 25-wide columns with [END], unlike the aggregate-only table.
    std::string rule(1 + 35 + 25, '-');
    EXPECT_EQ(answer.text, rule + "\n| city                             | COUNT(*)               |\n" + rule +
                               "\n| lima                             | 2                      |\n"
                               "| oslo                             | 2                      |\n"
                               "| rome                             | 3                      |\n" +
                               rule + "\n[END]\n");
}

TEST_F(SelectTest, GroupCountIsLimited) {
    ASSERT_EQ(run("CREATE TABLE t (id INT)").status, 0);
    std::vector<std::vector<std::string>> data;
    // The ids 0 to 100000 make 100001 distinct groups, one past the limit.
    for (int i = 0; i <= 100000; ++i) data.push_back({std::to_string(i)});
    fill("t", data);
    EXPECT_EQ(text("SELECT id, COUNT(*) FROM t GROUP BY id"), "ERROR: too many groups (limit 100000)\n");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM t"), "100001\n");
    // A LIMIT of the int64 maximum with offset 100000 leaves the last row of the descending order,
    // id 0. An offset of the int64 maximum leaves nothing.
    EXPECT_EQ(rows("SELECT id FROM t ORDER BY id DESC LIMIT 9223372036854775807 OFFSET 100000"), "0\n");
    EXPECT_EQ(rows("SELECT id FROM t ORDER BY id LIMIT 1 OFFSET 9223372036854775807"), "");
}

// Every refusal: the statement and the whole answer.
TEST_F(SelectTest, Messages) {
    make_people();
    struct Case {
        const char* sql;
        const char* answer;
    };
    const Case cases[] = {
        {"SELECT * FROM people foo", "ERROR: unsupported clause after table name\n"},
        {"SELECT * FROM nothing", "ERROR: table not found\n"},
        {"SELECT nope FROM people", "ERROR: field not found\n"},
        {"SELECT name FROM people ORDER BY nope", "ERROR: order field not found\n"},
        {"SELECT name FROM people ORDER BY age, nope", "ERROR: order field not found: nope\n"},
        {"SELECT name FROM people ORDER BY age, name sideways", "ERROR: invalid ORDER BY direction: sideways\n"},
        {"SELECT name FROM people ORDER BY a, b, c, d, e", "ERROR: too many ORDER BY columns (max 4)\n"},
        {"SELECT name FROM people ORDER BY age, ", "ERROR: empty ORDER BY column\n"},
        {"SELECT name FROM people LIMIT -1", "ERROR: invalid LIMIT value\n"},
        {"SELECT name FROM people LIMIT 1 2", "ERROR: invalid LIMIT value\n"},
        {"SELECT name FROM people LIMIT x", "ERROR: invalid LIMIT value\n"},
        {"SELECT name, COUNT(*) FROM people", "ERROR: mixed aggregate select fields not supported\n"},
        {"SELECT SUM(nope) FROM people", "ERROR: aggregate field not found\n"},
        {"SELECT DISTINCT COUNT(*) FROM people", "ERROR: DISTINCT / multi-column ORDER BY with aggregate functions "
                                                 "is not supported\n"},
        {"SELECT name FROM people GROUP BY city", "ERROR: select column not in GROUP BY: name\n"},
        {"SELECT DISTINCT city FROM people GROUP BY city", "ERROR: DISTINCT with GROUP BY is not supported\n"},
        {"SELECT city FROM people GROUP BY city ORDER BY city, age", "ERROR: GROUP BY supports only one ORDER BY "
                                                                     "column\n"},
        {"SELECT city FROM people GROUP BY city ORDER BY age", "ERROR: ORDER BY with GROUP BY only supports group "
                                                               "columns\n"},
        {"SELECT city FROM people WHERE id > 0 HAVING city = 'x'", "ERROR: HAVING requires GROUP BY\n"},
        {"SELECT city FROM people GROUP BY", "ERROR: GROUP BY requires column list\n"},
        {"SELECT city FROM people GROUP BY nope", "ERROR: GROUP BY field not found: nope\n"},
        {"SELECT city FROM people GROUP BY city, ", "ERROR: invalid GROUP BY list\n"},
        {"SELECT nope FROM people GROUP BY city", "ERROR: field not found: nope\n"},
        {"SELECT city, SUM(nope) FROM people GROUP BY city", "ERROR: aggregate field not found: nope\n"},
        {"SELECT city, age + 1 FROM people GROUP BY city", "ERROR: invalid select column: age + 1\n"},
        {"SELECT city FROM people GROUP BY city HAVING COUNT(*) > 1 OR city = 'x'",
         "ERROR: HAVING does not support OR\n"},
        {"SELECT city FROM people GROUP BY city HAVING COUNT(*) > age", "ERROR: HAVING right side is not a "
                                                                        "constant: age\n"},
        {"SELECT city FROM people GROUP BY city HAVING COUNT(*)", "ERROR: HAVING condition needs a comparison: "
                                                                  "COUNT(*)\n"},
        {"SELECT city FROM people GROUP BY city HAVING SUM(nope) > 1", "ERROR: HAVING aggregate field not found: "
                                                                       "nope\n"},
        {"SELECT city FROM people GROUP BY city HAVING age > 1", "ERROR: HAVING column not in GROUP BY: age\n"},
        {"SELECT FROM people", "ERROR: unsupported sql\n"},
        {"SELECT age * 2 FROM people", "ERROR: unsupported sql\n"},
        {"SELECT UPPER(name) FROM people", "ERROR: unsupported sql\n"},
        {"SELECT * FROM people FOR UPDATE", "ERROR: unsupported sql\n"},
        {"SELECT * FROM people LIMIT 1 FOR UPDATE",
         "ERROR: SELECT ... FOR UPDATE supports single-table queries with an optional WHERE clause only; ORDER BY / "
         "LIMIT / GROUP BY / HAVING / DISTINCT / JOIN / UNION / window functions are rejected\n"},
        {"SELECT * FROM people JOIN other ON a = b", "ERROR: unsupported sql\n"},
        {"SELECT * FROM people, other", "ERROR: unsupported sql\n"},
        {"SELECT * FROM (SELECT 1) x", "ERROR: unsupported sql\n"},
        {"SELECT 1 + 1", "ERROR: SELECT requires FROM or constant expression list\n"},
    };
    for (const Case& c : cases) {
        Answer answer = run(c.sql);
        EXPECT_EQ(answer.text, c.answer) << c.sql;
        // Every refusal also gives a nonzero status.
        EXPECT_NE(answer.status, 0) << c.sql;
    }
    // This request names no database, which is refused before the table is looked up.
    ExecRequest request;
    std::string out;
    request.text = &out;
    EXPECT_NE(db_execute(engine_.get(), request, "SELECT * FROM people"), 0);
    EXPECT_EQ(out, "ERROR: no database selected\n");
}

TEST_F(SelectTest, ParsesClauses) {
    // The ' order by z' inside the quoted WHERE value is not taken as a clause. order_column and
    // order_desc describe the first ORDER BY column only.
    SelectParse p = parse_select("SELECT DISTINCT a, b FROM t WHERE x = ' order by z' ORDER BY a DESC, b LIMIT 3 OFFSET 4");
    ASSERT_TRUE(p.statement);
    EXPECT_TRUE(p.statement->distinct);
    EXPECT_EQ(p.statement->list, "a, b");
    EXPECT_EQ(p.statement->table, "t");
    EXPECT_EQ(p.statement->order_text, "a DESC, b");
    EXPECT_EQ(p.statement->order_column, "a");
    EXPECT_TRUE(p.statement->order_desc);
    EXPECT_EQ(p.statement->limit, 3);
    EXPECT_EQ(p.statement->offset, 4);
    // A trailing ';' is accepted. "LIMIT 2, 5" is read as offset 2 and count 5.
    p = parse_select("select city, count(*) from t group by city having count(*) > 1 order by city limit 2, 5;");
    ASSERT_TRUE(p.statement);
    EXPECT_EQ(p.statement->group_text, "city");
    EXPECT_EQ(p.statement->having_text, "count(*) > 1");
    EXPECT_EQ(p.statement->order_column, "city");
    EXPECT_FALSE(p.statement->order_desc);
    EXPECT_EQ(p.statement->offset, 2);
    EXPECT_EQ(p.statement->limit, 5);
    // A LIMIT that does not fit in 64 bits is refused, not wrapped.
    p = parse_select("SELECT a FROM t LIMIT 99999999999999999999");
    EXPECT_FALSE(p.statement);
    EXPECT_EQ(p.refusal.line, "ERROR: invalid LIMIT value\n");
    // Commas split items only outside parentheses and quotes.
    EXPECT_EQ(split_select_items("a, f(b, c), 'x,y'"), (std::vector<std::string_view>{"a", "f(b, c)", "'x,y'"}));
}

// The sort gives the same order whether it holds every row in memory or
// spills runs (more of them than one merge pass takes) and merges them.
TEST_F(SelectTest, SorterSpillsAndMergesInPasses) {
    // A fixed seed makes the run the same every time.
    std::mt19937 random(7);
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < 5000; ++i) {
        std::string key;
        uint32_t value = random() % 1000;
        // The value goes in big-endian, so comparing key bytes compares the numbers.
        for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<char>(value >> shift));
        std::string cell = std::to_string(i);
        // The zero-padded index makes every key unique, so the expected order is fully determined.
        // i stays below 5000, so 8 - size never goes negative.
        key += std::string(8 - cell.size(), '0') + cell;
        std::string payload;
        append_payload_cell(payload, cell);
        rows.emplace_back(key, payload);
    }
    std::string base = (dir_ / "db" / "t").string();
    std::vector<std::string> expected;
    {
        std::vector<std::pair<std::string, std::string>> sorted = rows;
        std::sort(sorted.begin(), sorted.end());
        for (auto& row : sorted) expected.push_back(row.second);
    }
    // 1 GiB keeps every row in memory. 2000 bytes forces the rows out into spill runs.
    for (uint64_t budget : {uint64_t{1} << 30, uint64_t{2000}}) {
        std::vector<std::string> got;
        {
            // base is the path prefix of the spill files, inside the database directory that is
            // checked afterwards.
            RowSorter sorter({-1, budget, base});
            for (auto& [key, payload] : rows) ASSERT_TRUE(sorter.add(key, payload).ok());
            // Returning true from the callback asks for the next row.
            ASSERT_TRUE(sorter.finish([&](std::string_view p) {
                got.emplace_back(p);
                return true;
            }).ok());
            if (budget < 10000) {
                EXPECT_EQ(sorter.strategy(), "external-sort");
                EXPECT_GT(sorter.spill_count(), 64u);
            }
        }
        EXPECT_EQ(got, expected);
        // No .srt file is left behind after finish, whichever strategy was used.
        for (const auto& entry : fs::directory_iterator(dir_ / "db"))
            EXPECT_EQ(entry.path().filename().string().find(".srt"), std::string::npos) << entry.path();
    }
}

TEST_F(SelectTest, ExternalSortGivesTheRowsOfTheMemorySort) {
    ASSERT_EQ(run("CREATE TABLE big (id INT, word VARCHAR(200), score DOUBLE)").status, 0);
    std::vector<std::vector<std::string>> data;
    std::mt19937 random(11);
    // Each word is 60 to 159 copies of one letter, so many rows share a prefix. Each score ends in
    // .5.
    for (int i = 0; i < 12000; ++i)
        data.push_back({std::to_string(i), std::string(60 + random() % 100, static_cast<char>('a' + random() % 26)),
                        std::to_string(static_cast<int>(random() % 500) - 250) + ".5"});
    fill("big", data);
    std::string sql = "SELECT id, score FROM big ORDER BY word DESC, score";
    std::string in_memory = text(sql);
    EXPECT_EQ(last_select_plan().sort, "full-memory-qsort");
    EngineConfig config = engine_config();
    // A 1 MB sort budget forces the same query into an external sort.
    config.order_sort_mem_mb = 1;
    install_engine_config(config);
    Answer spilled = run(sql);
    EXPECT_EQ(last_select_plan().sort, "external-sort");
    // The spilled answer must match the in-memory answer to the last byte.
    EXPECT_EQ(spilled.text, in_memory);
    EXPECT_EQ(spilled.rows.rows.size(), 12000u);
    // The single-key order is taken under 1 MB and then compared with the answer under 64 MB.
    std::string spilled_single = text("SELECT id FROM big ORDER BY score DESC");
    config.order_sort_mem_mb = 64;
    install_engine_config(config);
    EXPECT_EQ(text("SELECT id FROM big ORDER BY score DESC"), spilled_single);
    for (const auto& entry : fs::directory_iterator(dir_ / "db"))
        EXPECT_EQ(entry.path().filename().string().find(".srt"), std::string::npos) << entry.path();
}

TEST_F(SelectTest, UnreadableRowIsSkippedAndLogged) {
    make_people();
    // Point row 2's t.off entry past the end of t.data.
    std::string off = read_bytes(table_file("people.off"));
    std::string far = u64le(1 << 30);
    // kOffEntryBytes is where the second entry starts. Its first eight bytes are the row's data
    // position.
    off.replace(kOffEntryBytes, 8, far);
    write_bytes(table_file("people.off"), off);
    // Row 2 is dropped from both the sorted answer and the plain scan, and the statement still
    // succeeds.
    EXPECT_EQ(rows("SELECT id FROM people ORDER BY id DESC LIMIT 3"), "7\n6\n5\n");
    EXPECT_EQ(rows("SELECT id FROM people LIMIT 3"), "1\n3\n4\n");
    // The log names the position that could not be read: 1 << 30 = 1073741824.
    EXPECT_NE(err_log().find("select-read-skip db=db tbl=people mode=full-scan pos=1073741824"), std::string::npos)
        << err_log();
}


TEST_F(SelectTest, WhereFiltersBeforeOffsetAndLimit) {
    make_people();
    // Rows with ids 1 to 6 pass the WHERE. The offset is applied to those rows only, leaving 3 and
    // 4.
    EXPECT_EQ(rows("SELECT id FROM people WHERE age > 20 LIMIT 2 OFFSET 2"), "3\n4\n");
    // The matching rows are ann, cid and fay from rome, plus dan at 50. They are ordered by age,
    // then id, both descending.
    EXPECT_EQ(rows("SELECT name FROM people WHERE city = 'rome' OR age = 50 ORDER BY age DESC, id DESC"),
              "dan\nfay\ncid\nann\n");
    EXPECT_EQ(last_select_plan().access, "full-scan");
    // bob, dan, eve and gus are outside rome, and dan's 50 is their highest age.
    EXPECT_EQ(rows("SELECT COUNT(*), MAX(age) FROM people WHERE city <> 'rome'"), "4 | 50\n");
    EXPECT_EQ(text("SELECT * FROM people WHERE nope = 1"), "ERROR: where field not found\n");
    EXPECT_EQ(text("SELECT * FROM people WHERE"), "ERROR: empty WHERE clause\n");
}

TEST_F(SelectTest, DatesOrderByTheirKeys) {
    ASSERT_EQ(run("CREATE TABLE days (d DATE, n INT)").status, 0);
    // '2024-9-30' has no leading zero. As text it would sort after '2024-10-02', but the date key
    // puts it before.
    fill("days", {{"2024-10-02", "1"}, {"2024-9-30", "2"}, {"2023-12-31", "3"}});
    EXPECT_EQ(rows("SELECT n FROM days ORDER BY d"), "3\n2\n1\n");
    EXPECT_EQ(rows("SELECT n FROM days ORDER BY d DESC LIMIT 1"), "1\n");
}

TEST_F(SelectTest, IndexPathsGiveTheRowsOfAScan) {
    make_people();
    ASSERT_EQ(run("CREATE INDEX ix ON people(id); CREATE INDEX ON people(age); CREATE INDEX ON people(city, age); "
                  "CREATE INDEX ON people(name)").status,
              0);
    struct Case {
        const char* sql;
        const char* rows;
        const char* access;
    };
    const Case cases[] = {
        {"SELECT name FROM people WHERE id = 4", "dan\n", "where-index(id)"},
        {"SELECT name FROM people WHERE id = 4 AND age = 40", "", "where-index(id)"},
        {"SELECT name FROM people WHERE city = 'rome' AND age = 30 AND id > 1", "cid\nfay\n", nullptr},
        {"SELECT name FROM people WHERE age = 30 ORDER BY id DESC", "fay\ncid\nann\n", "where-index(age)+sort"},
        {"SELECT name FROM people WHERE id = 4 OR id = 5", "dan\neve\n", "full-scan"},
        {"SELECT id FROM people ORDER BY id DESC LIMIT 2", "7\n6\n", "order-index(id)"},
        {"SELECT id FROM people WHERE city = 'oslo' ORDER BY id DESC", "4\n2\n", "order-index(id)"},
        {"SELECT name FROM people ORDER BY age DESC LIMIT 1", "dan\n", "order-index(age)"},
        {"SELECT COUNT(*) FROM people WHERE age = 30", "3\n", "index-count(age)"},
        {"SELECT COUNT(*) FROM people WHERE age = 31", "0\n", "index-count(age)"},
        {"SELECT DISTINCT city FROM people ORDER BY id", "rome\noslo\nlima\n", "full-scan"},
        // Walks that start at a bound of the WHERE and end at the other.
        {"SELECT id FROM people WHERE id >= 3 AND id < 6 ORDER BY id", "3\n4\n5\n", "order-index(id)"},
        {"SELECT id FROM people WHERE id > 2 AND id <= 5 ORDER BY id DESC LIMIT 2", "5\n4\n", "order-index(id)"},
        {"SELECT id FROM people WHERE id < 3 ORDER BY id DESC", "2\n1\n", "order-index(id)"},
        {"SELECT id FROM people WHERE id > 9 ORDER BY id", "", "order-index(id)"},
        {"SELECT name FROM people WHERE age >= 40 AND city <> 'lima' ORDER BY age", "bob\ndan\n", "order-index(age)"},
        {"SELECT name FROM people WHERE name > 'cid' AND name < 'fay' ORDER BY name DESC", "eve\ndan\n",
         "order-index(name)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rows(c.sql), c.rows) << c.sql;
        if (c.access) {
            EXPECT_EQ(last_select_plan().access, c.access) << c.sql;
        }
    }
    // Rows written after the index was built are found through its deltas.
    ASSERT_EQ(run("INSERT INTO people VALUES (8, 'hal', 30, 'rome')").status, 0);
    // The row inserted after CREATE INDEX is found through the same index path.
    EXPECT_EQ(rows("SELECT name FROM people WHERE id = 8"), "hal\n");
    EXPECT_EQ(last_select_plan().access, "where-index(id)");
    // The count of age 30 now includes hal, giving 4.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM people WHERE age = 30"), "4\n");
    EXPECT_EQ(rows("SELECT id FROM people ORDER BY id DESC LIMIT 1"), "8\n");
}

TEST_F(SelectTest, KeyWithManyRowsFallsBackToAScan) {
    ASSERT_EQ(run("CREATE TABLE t (id INT, grp INT)").status, 0);
    std::vector<std::vector<std::string>> data;
    // grp 1 has 1030 rows, over the cap of 1024 candidates. grp 2 has 70.
    for (int i = 0; i < 1100; ++i) data.push_back({std::to_string(i), i < 1030 ? "1" : "2"});
    fill("t", data);
    ASSERT_EQ(run("CREATE INDEX ON t(grp)").status, 0);
    Answer answer = run("SELECT id FROM t WHERE grp = 1");
    EXPECT_EQ(answer.rows.rows.size(), 1030u);
    // With too many candidates the index path gives up and the full scan answers, with the same
    // rows.
    EXPECT_EQ(last_select_plan().access, "full-scan");
    EXPECT_NE(err_log().find("select-index-truncated db=db tbl=t field=grp cap=1024 "
                             "reason=candidate_offsets_reached_cap"),
              std::string::npos);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM t WHERE grp = 2"), "70\n");
    EXPECT_EQ(run("SELECT id FROM t WHERE grp = 2").rows.rows.size(), 70u);
    // A key under the cap stays on the index.
    EXPECT_EQ(last_select_plan().access, "where-index(grp)");
}

TEST_F(SelectTest, BrokenOrderIndexAnswersTheScanFailure) {
    make_people();
    ASSERT_EQ(run("CREATE INDEX ON people(age)").status, 0);
    write_bytes(table_file("people_age.idx"), "junk");
    // ORDER BY through the broken index fails with an error instead of falling back to a scan.
    EXPECT_EQ(text("SELECT name FROM people ORDER BY age LIMIT 2"), "ERROR: select order index scan failed\n");
    // Lookups fall back to a scan.
    EXPECT_EQ(rows("SELECT name FROM people WHERE age = 50"), "dan\n");
}

}  // namespace
}  // namespace vok::sql::test
