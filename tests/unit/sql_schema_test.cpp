// Table schemas: the t.struct bytes read back by hand against the layout,
// older 44-byte field records, hostile schema files, and the column type
// names of CREATE TABLE.
#include "sql/schema.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sql/limits.h"
#include "sql_test_support.h"

namespace vok::sql::test {
namespace {

// The packed offsets are 0, 8 and 29, and the row size is 37.
TableSchema people() {
    TableSchema s;
    s.name = "people";
    s.fields.push_back(field("id", FieldType::BigInt, 8));
    s.fields.back().auto_snowflake = true;
    s.fields.push_back(field("name", FieldType::String, 21));
    s.fields.push_back(field("price", FieldType::Decimal, 8, 10, 2));
    EXPECT_TRUE(pack_fields(s).ok());
    return s;
}

std::string name_slot(const std::string& name) {
    std::string slot = name;
    // resize pads the name with NULs up to 32 bytes, and it also cuts a longer name to 32.
    slot.resize(32, '\0');
    return slot;
}

// A t.struct header followed by the given field records.
std::string struct_bytes(const std::string& table, uint32_t row_size, uint32_t count, const std::string& records) {
    // The header is 40 bytes: the 32-byte table name, the row size, then the field count.
    return name_slot(table) + u32le(row_size) + u32le(count) + records;
}

std::string record44(const std::string& name, uint32_t type, uint32_t offset, uint32_t size_word) {
    // A legacy record is 44 bytes: name slot, type code, offset, and the size word.
    return name_slot(name) + u32le(type) + u32le(offset) + u32le(size_word);
}

std::string record48(const std::string& name, uint32_t type, uint32_t offset, uint32_t size_word, uint8_t p = 0,
                     uint8_t s = 0) {
    // The current record adds precision, scale and two zero bytes, making 48.
    return record44(name, type, offset, size_word) + std::string{static_cast<char>(p), static_cast<char>(s), 0, 0};
}

using SqlSchemaFileTest = SqlDataDirTest;

TEST_F(SqlSchemaFileTest, SavedSchemaHasTheDocumentedLayout) {
    ASSERT_TRUE(save_schema("db", "people", people()).ok());
    std::string b = read_bytes(table_file("people.struct"));
    // The file holds the header plus one 48-byte record per field.
    ASSERT_EQ(b.size(), 40u + 3 * 48);
    EXPECT_EQ(b.substr(0, 32), name_slot("people"));
    EXPECT_EQ(u32_at(b, 32), 37u);  // 8 + 21 + 8
    EXPECT_EQ(u32_at(b, 36), 3u);

    struct Expected {
        const char* name;
        uint32_t type, offset, size_word;
        uint8_t precision, scale;
    };
    // The snowflake flag is stored as the top bit of the size word: 8 | 0x80000000.
    const Expected expected[] = {
        {"id", 9, 0, 8u | 0x80000000u, 0, 0},
        {"name", 3, 8, 21, 0, 0},
        {"price", 10, 29, 8, 10, 2},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].name);
        size_t r = 40 + 48 * i;
        EXPECT_EQ(b.substr(r, 32), name_slot(expected[i].name));
        EXPECT_EQ(u32_at(b, r + 32), expected[i].type);
        EXPECT_EQ(u32_at(b, r + 36), expected[i].offset);
        EXPECT_EQ(u32_at(b, r + 40), expected[i].size_word);
        EXPECT_EQ(static_cast<uint8_t>(b[r + 44]), expected[i].precision);
        EXPECT_EQ(static_cast<uint8_t>(b[r + 45]), expected[i].scale);
        EXPECT_EQ(b.substr(r + 46, 2), std::string(2, '\0'));
    }

    // Loading splits the flag back off, so the size reads as 8 while auto_snowflake is set.
    Result<std::optional<TableSchema>> loaded = load_schema("db", "people");
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    ASSERT_TRUE(loaded->has_value());
    const TableSchema& s = **loaded;
    EXPECT_EQ(s.name, "people");
    EXPECT_EQ(s.row_size, 37u);
    ASSERT_EQ(s.fields.size(), 3u);
    EXPECT_TRUE(s.fields[0].auto_snowflake);
    EXPECT_EQ(s.fields[0].size, 8u);
    EXPECT_FALSE(s.fields[1].auto_snowflake);
    EXPECT_EQ(s.fields[2].precision, 10);
    EXPECT_EQ(s.fields[2].scale, 2);
}

TEST_F(SqlSchemaFileTest, MissingSchemaIsNotAnError) {
    // A table without a t.struct loads as ok with no schema, so callers can tell "no table" apart
    // from a broken file.
    Result<std::optional<TableSchema>> loaded = load_schema("db", "nothing");
    ASSERT_TRUE(loaded.ok());
    EXPECT_FALSE(loaded->has_value());
}

TEST_F(SqlSchemaFileTest, InvalidSchemaFailsAndLogsItsHeader) {
    // A field that ends past the row.
    write_bytes(table_file("bad.struct"), struct_bytes("bad", 4, 1, record48("a", 9, 0, 8)));
    Result<std::optional<TableSchema>> loaded = load_schema("db", "bad");
    EXPECT_FALSE(loaded.ok());
    std::string log = err_log();
    // The logged line names the database, the table, the file path and the header values as read.
    // find is used because the line carries a prefix that ends in "]".
    std::string expected = "] invalid struct db=db tbl=bad path=" + table_file("bad.struct").string() +
                           " row_size=4 field_cnt=1\n";
    EXPECT_NE(log.find(expected), std::string::npos) << log;
}

TEST(SqlSchemaTest, LegacyFieldRecordsLoadWithoutPrecision) {
    // Two 44-byte records: an INT at 0 and a DECIMAL at 4 of size 8, which ends exactly at the row
    // size of 12.
    std::string records = record44("id", 0, 0, 4) + record44("amount", 10, 4, 8);
    DecodedSchema d = decode_schema(struct_bytes("old", 12, 2, records));
    ASSERT_TRUE(d.schema) << d.problem;
    ASSERT_EQ(d.schema->fields.size(), 2u);
    EXPECT_EQ(d.schema->fields[1].name, "amount");
    EXPECT_EQ(d.schema->fields[1].type, FieldType::Decimal);
    EXPECT_EQ(d.schema->fields[1].offset, 4u);
    // Legacy records have no precision or scale bytes, so both load as 0.
    EXPECT_EQ(d.schema->fields[1].precision, 0);
    EXPECT_EQ(d.schema->fields[1].scale, 0);

    // A file of 64 legacy records (as a fixed array) with fewer in use.
    std::string full = records;
    while (full.size() < 64 * 44) full += record44("", 0, 0, 0);
    // The header count of 2 selects the records in use. The other 62 empty records are ignored,
    // not read as fields.
    DecodedSchema padded = decode_schema(struct_bytes("old", 12, 2, full));
    ASSERT_TRUE(padded.schema) << padded.problem;
    EXPECT_EQ(padded.schema->fields[1].name, "amount");
}

TEST(SqlSchemaTest, SixtyFourFieldsLoadAndSixtyFiveAreRejected) {
    std::string records;
    // Field i sits at 4 * i, so 64 fields fill a 256-byte row exactly.
    for (uint32_t i = 0; i < 65; ++i) records += record48("f" + std::to_string(i), 0, 4 * i, 4);
    DecodedSchema ok = decode_schema(struct_bytes("wide", 64 * 4, 64, records.substr(0, 64 * 48)));
    ASSERT_TRUE(ok.schema) << ok.problem;
    EXPECT_EQ(ok.schema->fields.size(), 64u);

    DecodedSchema too_many = decode_schema(struct_bytes("wide", 65 * 4, 65, records));
    EXPECT_FALSE(too_many.schema);
    // On refusal the decoder still reports the count it read from the header.
    EXPECT_EQ(too_many.field_count, 65u);

    // validate_schema enforces the same 64-field cap on schemas built in memory. pack_fields alone
    // accepts the 65th field.
    TableSchema wide = *ok.schema;
    wide.fields.push_back(field("f64", FieldType::Int, 4));
    ASSERT_TRUE(pack_fields(wide).ok());
    EXPECT_FALSE(validate_schema(wide).ok());
}

TEST(SqlSchemaTest, HostileSchemaBytesFailCleanly) {
    const std::string good = record48("a", 0, 0, 4);
    std::string unterminated_field = record48("a", 0, 0, 4);
    // The whole 32-byte name slot is filled, leaving no NUL to end the name.
    std::memset(unterminated_field.data(), 'x', 32);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"header cut short", struct_bytes("t", 4, 1, "").substr(0, 39)},
        {"no fields", struct_bytes("t", 4, 0, "")},
        {"absurd field count", struct_bytes("t", 4, 0xFFFFFFFFu, good)},
        {"65 fields", struct_bytes("t", 4, 65, good)},
        {"records missing", struct_bytes("t", 8, 2, good)},
        {"record cut short", struct_bytes("t", 4, 1, good.substr(0, 47))},
        {"row size 0", struct_bytes("t", 0, 1, good)},
        {"row size over the limit", struct_bytes("t", 0x10400001u, 1, record48("a", 0, 0, 4))},
        {"table name without terminator", std::string(32, 'x') + u32le(4) + u32le(1) + good},
        {"field name without terminator", struct_bytes("t", 4, 1, unterminated_field)},
        {"empty field name", struct_bytes("t", 4, 1, record48("", 0, 0, 4))},
        {"type code 11", struct_bytes("t", 4, 1, record48("a", 11, 0, 4))},
        {"size 0", struct_bytes("t", 4, 1, record48("a", 0, 0, 0))},
        {"size 0 with the snowflake bit", struct_bytes("t", 4, 1, record48("a", 9, 0, 0x80000000u))},
        {"field past the row", struct_bytes("t", 4, 1, record48("a", 2, 0, 8))},
        {"offset past the row", struct_bytes("t", 4, 1, record48("a", 0, 5, 1))},
        {"offset that wraps", struct_bytes("t", 16, 1, record48("a", 0, 0xFFFFFFF0u, 0x20))},
        {"overlapping fields", struct_bytes("t", 8, 2, good + record48("b", 0, 2, 4))},
    };
    for (const auto& c : cases) {
        DecodedSchema d = decode_schema(c.bytes);
        EXPECT_FALSE(d.schema) << c.what;
        // Every refusal comes with a problem text, never an empty one.
        EXPECT_FALSE(d.problem.empty()) << c.what;
    }
}

TEST(SqlSchemaTest, GapsBetweenFieldsAreValid) {
    // a covers 0 to 4 and b covers 8 to 12, inside a 16-byte row. Unused bytes between fields are
    // allowed.
    DecodedSchema d = decode_schema(struct_bytes("t", 16, 2, record48("a", 0, 0, 4) + record48("b", 0, 8, 4)));
    EXPECT_TRUE(d.schema) << d.problem;
}

TEST(SqlSchemaTest, ColumnTypeNames) {
    const struct {
        const char* text;
        std::optional<FieldType> type;  // nothing: not a type
        uint32_t size;
        int precision, scale;
    } cases[] = {
        {"int", FieldType::Int, 4, 0, 0},
        {"  INTEGER ", FieldType::Int, 4, 0, 0},
        {"smallint", FieldType::Int, 4, 0, 0},
        {"TinyInt(4)", FieldType::Int, 4, 0, 0},
        {"bigint", FieldType::BigInt, 8, 0, 0},
        {"int64", FieldType::BigInt, 8, 0, 0},
        {"float", FieldType::Float, 4, 0, 0},
        {"real", FieldType::Float, 4, 0, 0},
        {"double", FieldType::Double, 8, 0, 0},
        {"decimal", FieldType::Decimal, 8, 10, 0},
        {"numeric(18,9)", FieldType::Decimal, 8, 18, 9},
        {"Decimal( 12 , 3 )", FieldType::Decimal, 8, 12, 3},
        {"decimal(5)", FieldType::Decimal, 8, 5, 0},
        {"decimal(1,1)", FieldType::Decimal, 8, 1, 1},
        {"decimal(0)", std::nullopt, 0, 0, 0},
        {"decimal(19)", std::nullopt, 0, 0, 0},
        {"decimal(5,6)", std::nullopt, 0, 0, 0},
        {"decimal(18,10)", std::nullopt, 0, 0, 0},
        {"varchar(20)", FieldType::String, 21, 0, 0},
        {"string", FieldType::String, 513, 0, 0},
        {"char", FieldType::String, 513, 0, 0},
        {"nvarchar(65535)", FieldType::String, 65536, 0, 0},
        {"varchar(1)", FieldType::String, 2, 0, 0},
        {"varchar(0)", std::nullopt, 0, 0, 0},
        {"varchar(65536)", std::nullopt, 0, 0, 0},
        {"varchar(10,2)", std::nullopt, 0, 0, 0},
        {"int(10,2)", std::nullopt, 0, 0, 0},
        {"text", FieldType::Text, 65536, 0, 0},
        {"mediumtext", FieldType::Text, 65536, 0, 0},
        {"longtext", FieldType::LongText, 4194304, 0, 0},
        {"date", FieldType::Date, 11, 0, 0},
        {"time", FieldType::Time, 16, 0, 0},
        {"datetime", FieldType::DateTime, 20, 0, 0},
        {"timestamp", FieldType::DateTime, 20, 0, 0},
        {"blob", std::nullopt, 0, 0, 0},
        {"int unsigned", std::nullopt, 0, 0, 0},
        {"varchar(abc)", std::nullopt, 0, 0, 0},
        {"varchar(20", std::nullopt, 0, 0, 0},
        {"varchar()", std::nullopt, 0, 0, 0},
        {"varchar(-1)", std::nullopt, 0, 0, 0},
        {"varchar(99999999999999)", std::nullopt, 0, 0, 0},
        {"", std::nullopt, 0, 0, 0},
        {"(5)", std::nullopt, 0, 0, 0},
    };
    for (const auto& c : cases) {
        std::optional<ColumnType> t = parse_column_type(c.text);
        ASSERT_EQ(t.has_value(), c.type.has_value()) << c.text;
        // A refused type has no fields to compare.
        if (!t) continue;
        EXPECT_EQ(t->type, *c.type) << c.text;
        EXPECT_EQ(t->size, c.size) << c.text;
        EXPECT_EQ(t->precision, c.precision) << c.text;
        EXPECT_EQ(t->scale, c.scale) << c.text;
    }
}

TEST(SqlSchemaTest, TypeNamesHaveAtMost47Characters) {
    // 8 + 36 + 3 = 47 characters.
    std::string at_limit = "varchar(" + std::string(36, ' ') + "20)";
    ASSERT_EQ(at_limit.size(), 47u);
    EXPECT_TRUE(parse_column_type(at_limit));
    // Outer spaces are trimmed before the length is checked.
    EXPECT_TRUE(parse_column_type("  " + at_limit + "  "));
    // 48 characters are one too many.
    EXPECT_FALSE(parse_column_type("varchar(" + std::string(37, ' ') + "20)"));
}

TEST(SqlSchemaTest, DisplayNames) {
    const struct {
        FieldDef field;
        const char* shown;
    } cases[] = {
        {field("a", FieldType::Int, 4), "INT"},
        {field("a", FieldType::Float, 4), "FLOAT"},
        {field("a", FieldType::Double, 8), "DOUBLE"},
        {field("a", FieldType::String, 21), "STRING(20)"},
        {field("a", FieldType::String, 1), "STRING"},
        {field("a", FieldType::Text, 65536), "TEXT"},
        {field("a", FieldType::LongText, 4194304), "LONGTEXT"},
        {field("a", FieldType::Date, 11), "DATE"},
        {field("a", FieldType::Time, 16), "TIME"},
        {field("a", FieldType::DateTime, 20), "DATETIME"},
        {field("a", FieldType::BigInt, 8), "BIGINT"},
        {field("a", FieldType::Decimal, 8, 10, 2), "DECIMAL(10,2)"},
    };
    for (const auto& c : cases) EXPECT_EQ(type_display_name(c.field), c.shown);
}

TEST(SqlSchemaTest, PackedFieldsFollowEachOtherAndRespectTheRowLimit) {
    TableSchema s = people();
    EXPECT_EQ(s.fields[1].offset, 8u);
    EXPECT_EQ(s.fields[2].offset, 29u);
    EXPECT_TRUE(validate_schema(s).ok());

    TableSchema huge;
    huge.name = "huge";
    // 65 fields of 0x400000 bytes sum to 0x10400000. pack_fields checks only the row size, not the
    // field count.
    for (int i = 0; i < 65; ++i) huge.fields.push_back(field("t" + std::to_string(i), FieldType::LongText, 4194304));
    ASSERT_TRUE(pack_fields(huge).ok());
    EXPECT_EQ(huge.row_size, 0x10400000u);  // exactly the limit
    huge.fields.push_back(field("one", FieldType::Int, 1));
    // One more byte pushes the row past the limit.
    EXPECT_FALSE(pack_fields(huge).ok());
}

}  // namespace
}  // namespace vok::sql::test
