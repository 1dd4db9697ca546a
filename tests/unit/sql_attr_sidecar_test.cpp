// The attribute sidecar: its bytes, and that a sidecar which does not
// match t.data is rebuilt before it is used.
#include "sql/attr_sidecar.h"

#include <gtest/gtest.h>

#include "sql/insert_batch.h"
#include "sql/table_files.h"
#include "sql_test_support.h"

namespace vok::sql::test {
namespace {

// n INT, tag STRING(10), body TEXT, big STRING(40), x DOUBLE.
TableSchema sample_schema() {
    TableSchema s;
    s.name = "sample";
    // The STRING sizes are 11 and 41 for STRING(10) and STRING(40), one byte more than the
    // declared length. pack_fields fills in the offsets and row_size that insert() uses to size
    // its RowImage.
    s.fields = {field("n", FieldType::Int, 4), field("tag", FieldType::String, 11), field("body", FieldType::Text, 65536),
                field("big", FieldType::String, 41), field("x", FieldType::Double, 8)};
    EXPECT_TRUE(pack_fields(s).ok());
    return s;
}

class SqlAttrSidecarTest : public SqlDataDirTest {
protected:
    void SetUp() override {
        SqlDataDirTest::SetUp();
        // Each test starts from freshly created table files for the sample schema with empty
        // defaults.
        ASSERT_TRUE(create_table_files("db", "sample", schema_, TableDefaults{}).ok());
    }

    // Appends one committed row through its own batch. body always gets 400 bytes of TEXT and big
    // stays unset, so only n, tag and x vary between rows, and those are the sidecar's columns.
    void insert(int32_t n, std::string_view tag, double x) {
        Result<InsertBatch> batch = InsertBatch::open("db", "sample", schema_);
        ASSERT_TRUE(batch.ok());
        RowImage row(schema_.row_size);
        set_int(row, schema_.fields[0], n);
        set_text(row, schema_.fields[1], tag);
        set_text(row, schema_.fields[2], std::string(400, 'b'));
        set_double(row, schema_.fields[4], x);
        ASSERT_TRUE(batch->append(row).ok());
        ASSERT_TRUE(batch->finish().ok());
    }

    TableSchema schema_ = sample_schema();
};

TEST_F(SqlAttrSidecarTest, SmallFieldsOfLiveRowsInTheDocumentedLayout) {
    insert(1, "one", 1.5);
    insert(2, "two", 2.5);
    insert(3, "three", 3.5);
    // Row 2 is deleted.
    platform::File off = platform::File::open(table_file("sample.off").string(), platform::FileMode::ReadWrite);
    Result<std::optional<OffEntry>> entry = read_off_entry(off, 2);
    ASSERT_TRUE(entry.ok() && entry->has_value());
    // Marks row 2 deleted with offset 0 and a larger stamp. The DELETE test checks t.off entries
    // of this same shape.
    ASSERT_TRUE(write_off_entry(off, 2, OffEntry{0, (*entry)->stamp + 10, true}).ok());
    ASSERT_TRUE(off.close());

    ASSERT_TRUE(build_attr_sidecar("db", "sample", schema_).ok());
    std::string b = read_bytes(table_file("sample.attr"));
    std::string data = read_bytes(table_file("sample.data"));
    EXPECT_EQ(u32_at(b, 0), 0x57564154u);
    EXPECT_EQ(b.substr(0, 4), "TAVW");
    // After the four header bytes come a version of 2 at byte 4, the field count at 8, the record
    // size at 12 and, at 16, the size of t.data the sidecar was built from.
    EXPECT_EQ(u32_at(b, 4), 2u);
    EXPECT_EQ(u32_at(b, 8), 3u);   // n, tag, x: the TEXT and the 41-byte STRING are left out
    EXPECT_EQ(u32_at(b, 12), 56u);  // 8 + 4 + 33 + 8 = 53, rounded up to 8
    // Recording the t.data size lets a later open notice that t.data has grown, as the
    // stale-sidecar test relies on.
    EXPECT_EQ(u64_at(b, 16), data.size());
    EXPECT_EQ(u64_at(b, 32), 2u);  // live rows only
    // Each 16-byte entry after the 40-byte header is {field index, type code, offset in the
    // record, width}. tag takes a 33-byte slot, so x starts at 12 + 33 = 45.
    const uint32_t entries[3][4] = {{0, 0, 8, 4}, {1, 3, 12, 33}, {4, 2, 45, 8}};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 4; ++k) EXPECT_EQ(u32_at(b, 40 + 16 * i + 4 * k), entries[i][k]) << i << "," << k;
    // 40 header bytes + 3 × 16 entry bytes + 2 × 56 record bytes = 200 bytes.
    ASSERT_EQ(b.size(), 40u + 3 * 16 + 2 * 56);

    Result<std::optional<OffEntry>> third = read_off_entry("db", "sample", 3);
    ASSERT_TRUE(third.ok() && third->has_value());
    // Records start at 40 + 48 = 88, so the second one begins at 88 + 56 = 144.
    size_t r = 88 + 56;  // the second record: row 3
    // Each record opens with the row's offset in t.data, taken from its t.off entry.
    EXPECT_EQ(u64_at(b, r), (*third)->offset);
    EXPECT_EQ(u32_at(b, r + 8), 3u);
    // tag is zero-padded to fill its 33-byte slot.
    EXPECT_EQ(b.substr(r + 12, 33), std::string("three") + std::string(28, '\0'));
    // x is stored as the raw bits of the double.
    EXPECT_EQ(u64_at(b, r + 45), std::bit_cast<uint64_t>(3.5));
    // Bytes 53 to 55 are padding up to the 56-byte record size.
    EXPECT_EQ(b.substr(r + 53, 3), std::string(3, '\0'));

    Result<std::optional<AttrSidecar>> sidecar = AttrSidecar::open("db", "sample", schema_);
    ASSERT_TRUE(sidecar.ok() && sidecar->has_value()) << sidecar.message();
    std::string records;
    ASSERT_TRUE((*sidecar)->read_records(0, 2, records).ok());
    // Start 1 with count 2 would run past the two records, and the call fails rather than
    // returning a short read.
    EXPECT_FALSE((*sidecar)->read_records(1, 2, records).ok());
    ASSERT_TRUE((*sidecar)->read_records(1, 1, records).ok());
    RowImage row(schema_.row_size);
    // The record is spread back into a full row image through the sidecar's own layout.
    attr_record_to_row(records, (*sidecar)->layout(), schema_, row);
    EXPECT_EQ(attr_record_position(records), (*third)->offset);
    EXPECT_EQ(get_int(row, schema_.fields[0]), 3);
    EXPECT_EQ(get_text(row, schema_.fields[1]), "three");
    EXPECT_EQ(get_double(row, schema_.fields[4]), 3.5);
}

TEST_F(SqlAttrSidecarTest, StaleSidecarIsRebuiltBeforeUse) {
    insert(1, "one", 1.0);
    Result<std::optional<AttrSidecar>> first = AttrSidecar::open("db", "sample", schema_);  // built on demand
    ASSERT_TRUE(first.ok() && first->has_value()) << first.message();
    EXPECT_EQ((*first)->record_count(), 1u);

    insert(2, "two", 2.0);  // t.data grew
    Result<std::optional<AttrSidecar>> second = AttrSidecar::open("db", "sample", schema_);
    ASSERT_TRUE(second.ok() && second->has_value());
    EXPECT_EQ((*second)->record_count(), 2u);

    // A sidecar copied from another table (here: one with a different
    // layout) is not trusted either.
    TableSchema other = schema_;
    // Making field 0 a FLOAT writes a sidecar whose layout no longer matches schema_, so the next
    // open with schema_ rebuilds it.
    other.fields[0].type = FieldType::Float;
    ASSERT_TRUE(build_attr_sidecar("db", "sample", other).ok());
    Result<std::optional<AttrSidecar>> third = AttrSidecar::open("db", "sample", schema_);
    ASSERT_TRUE(third.ok() && third->has_value());
    // Byte 44 is the type code of the first entry (40 + 4). 0 is INT, as in the layout check of
    // the first test.
    EXPECT_EQ(u32_at(read_bytes(table_file("sample.attr")), 44), 0u);  // INT again

    // Garbage of any size is replaced.
    for (std::string junk : {std::string(), std::string("TAVW"), std::string(200, '\xff')}) {
        write_bytes(table_file("sample.attr"), junk);
        Result<std::optional<AttrSidecar>> again = AttrSidecar::open("db", "sample", schema_);
        ASSERT_TRUE(again.ok() && again->has_value());
        EXPECT_EQ((*again)->record_count(), 2u);
    }
}

TEST_F(SqlAttrSidecarTest, TablesWithoutSmallFieldsHaveNoSidecar) {
    TableSchema texts;
    texts.fields = {field("body", FieldType::Text, 65536)};
    ASSERT_TRUE(pack_fields(texts).ok());
    // With only a TEXT field attr_layout is empty. open then succeeds and returns no sidecar,
    // rather than failing.
    EXPECT_FALSE(attr_layout(texts));
    Result<std::optional<AttrSidecar>> none = AttrSidecar::open("db", "sample", texts);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace vok::sql::test
