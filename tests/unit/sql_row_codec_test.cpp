// Row images and record encodings: a var-v2 record of every type read
// back byte by byte against the layout, long texts in t.lob, the three
// storage formats in real data files, and hostile records.
#include "sql/row_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>

#include "sql/limits.h"
#include "sql_test_support.h"

namespace vok::sql::test {
namespace {

// t.lob in memory.
class MemoryLob : public LobSink, public LobSource {
public:
    // Bytes are always appended at the end, so the returned offset is the size before the append.
    // The first text is at 0 and the next one follows its last byte.
    std::optional<uint64_t> append(std::string_view bytes) override {
        uint64_t at = bytes_.size();
        bytes_.append(bytes);
        return at;
    }
    bool read(uint64_t offset, std::span<char> out) override {
        // Testing size - offset instead of offset + size keeps the check from wrapping. An offset
        // of ~0 is rejected by the first test and never reaches the subtraction.
        if (offset > bytes_.size() || bytes_.size() - offset < out.size()) return false;
        std::memcpy(out.data(), bytes_.data() + offset, out.size());
        return true;
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// One field of every type, a second TEXT last.
TableSchema every_type() {
    // pack_fields assigns each field's offset and the row size, so the schema can be encoded only
    // after this call.
    TableSchema s;
    s.name = "all";
    s.fields = {field("i", FieldType::Int, 4),
                field("f", FieldType::Float, 4),
                field("d", FieldType::Double, 8),
                field("s", FieldType::String, 11),
                field("t", FieldType::Text, 65536),
                field("lt", FieldType::LongText, 4194304),
                field("dt", FieldType::Date, 11),
                field("tm", FieldType::Time, 16),
                field("dtt", FieldType::DateTime, 20),
                field("b", FieldType::BigInt, 8),
                field("dec", FieldType::Decimal, 8, 10, 2),
                field("t2", FieldType::Text, 65536)};
    EXPECT_TRUE(pack_fields(s).ok());
    return s;
}

// The values are chosen so that a TEXT of 256 bytes stays inline, the LONGTEXT of 300 and the TEXT
// of 257 go to t.lob, and the decimal has a third place to round away.
RowImage every_type_row(const TableSchema& s) {
    RowImage row(s.row_size);
    set_int(row, s.fields[0], -5);
    set_float(row, s.fields[1], 1.5f);
    set_double(row, s.fields[2], 2.25);
    set_text(row, s.fields[3], "hello");
    set_text(row, s.fields[4], std::string(256, 'a'));
    set_text(row, s.fields[5], std::string(300, 'c'));
    set_text(row, s.fields[6], "2024-01-02");
    set_text(row, s.fields[7], "03:04:05");
    set_text(row, s.fields[8], "2024-01-02 03:04:05");
    set_bigint(row, s.fields[9], -1234567890123);
    set_decimal(row, s.fields[10], 12.346);
    set_text(row, s.fields[11], std::string(257, 'b'));
    return row;
}

TEST(SqlRowCodecTest, VarV2RecordOfEveryTypeHasTheDocumentedBytes) {
    TableSchema s = every_type();
    RowImage row = every_type_row(s);
    MemoryLob lob;
    std::string r;
    ASSERT_TRUE(encode_var_v2(s, row, &lob, r).ok());

    // Numbers are raw little-endian values: 4 + 4 + 8 + 8 + 8 = 32 bytes. Inline texts are a u32
    // length plus the bytes: 9 + 260 + 14 + 12 + 23. Each t.lob reference takes 16 bytes (marker,
    // u64 offset, u32 length). In all, 32 + 318 + 32 = 382.
    ASSERT_EQ(r.size(), 382u);
    EXPECT_EQ(u32_at(r, 0), static_cast<uint32_t>(-5));                   // INT
    EXPECT_EQ(u32_at(r, 4), std::bit_cast<uint32_t>(1.5f));               // FLOAT
    EXPECT_EQ(u64_at(r, 8), std::bit_cast<uint64_t>(2.25));               // DOUBLE
    EXPECT_EQ(u32_at(r, 16), 5u);                                         // STRING length
    EXPECT_EQ(r.substr(20, 5), "hello");
    EXPECT_EQ(u32_at(r, 25), 256u);                                       // TEXT of 256 stays inline
    EXPECT_EQ(r.substr(29, 256), std::string(256, 'a'));
    EXPECT_EQ(u32_at(r, 285), 0xFFFFFFFFu);                               // LONGTEXT in t.lob
    // The LONGTEXT is the first value written to t.lob, so its reference points at offset 0.
    EXPECT_EQ(u64_at(r, 289), 0u);
    EXPECT_EQ(u32_at(r, 297), 300u);
    EXPECT_EQ(u32_at(r, 301), 10u);                                       // DATE
    EXPECT_EQ(r.substr(305, 10), "2024-01-02");
    EXPECT_EQ(u32_at(r, 315), 8u);                                        // TIME
    EXPECT_EQ(r.substr(319, 8), "03:04:05");
    EXPECT_EQ(u32_at(r, 327), 19u);                                       // DATETIME
    EXPECT_EQ(r.substr(331, 19), "2024-01-02 03:04:05");
    EXPECT_EQ(u64_at(r, 350), static_cast<uint64_t>(-1234567890123));     // BIGINT
    EXPECT_EQ(u64_at(r, 358), std::bit_cast<uint64_t>(12.35));            // DECIMAL rounded to 2
    EXPECT_EQ(u32_at(r, 366), 0xFFFFFFFFu);                               // TEXT of 257 in t.lob
    // The second reference starts where the 300 bytes of the LONGTEXT end.
    EXPECT_EQ(u64_at(r, 370), 300u);
    EXPECT_EQ(u32_at(r, 378), 257u);
    // t.lob holds both long texts back to back, in field order.
    EXPECT_EQ(lob.bytes(), std::string(300, 'c') + std::string(257, 'b'));

    RowImage back;
    // Decoding with the source restores every field, so the whole image equals the one that was
    // encoded.
    ASSERT_TRUE(decode_var_v2(s, r, back, &lob).ok());
    EXPECT_TRUE(back == row);
    EXPECT_EQ(get_int(back, s.fields[0]), -5);
    EXPECT_EQ(get_float(back, s.fields[1]), 1.5f);
    EXPECT_EQ(get_double(back, s.fields[2]), 2.25);
    EXPECT_EQ(get_text(back, s.fields[5]), std::string(300, 'c'));
    EXPECT_EQ(get_bigint(back, s.fields[9]), -1234567890123);
    EXPECT_EQ(get_text(back, s.fields[11]), std::string(257, 'b'));
    // The used length ends with the last value's terminator.
    EXPECT_EQ(back.used(), s.fields[11].offset + 258);
}

TEST(SqlRowCodecTest, LongTextsOutsideTheMaskAreNotRead) {
    TableSchema s = every_type();
    MemoryLob lob;
    std::string r;
    ASSERT_TRUE(encode_var_v2(s, every_type_row(s), &lob, r).ok());
    RowImage back;
    // Only the INT and the STRING: the t.lob references are skipped, so no
    // source is needed.
    ASSERT_TRUE(decode_var_v2(s, r, back, nullptr, 0b1001).ok());
    EXPECT_EQ(get_int(back, s.fields[0]), -5);
    EXPECT_EQ(get_text(back, s.fields[3]), "hello");
    // Fields outside the mask that live in t.lob are left empty, not read.
    EXPECT_EQ(get_text(back, s.fields[5]), "");
    EXPECT_EQ(get_text(back, s.fields[11]), "");
    EXPECT_EQ(get_text(back, s.fields[4]), std::string(256, 'a'));  // inline texts are always there
    // Asking for a long text without a source fails.
    EXPECT_FALSE(decode_var_v2(s, r, back, nullptr, kAllFields).ok());
}

// STRING(11) holds ten bytes plus a terminator.
TEST(SqlRowCodecTest, TextLongerThanItsFieldIsCut) {
    TableSchema s;
    s.fields = {field("s", FieldType::String, 11), field("n", FieldType::Int, 4)};
    ASSERT_TRUE(pack_fields(s).ok());
    // The length word claims 12 bytes. Only ten fit in the field, but decoding still steps over
    // all 12, so the INT after them is found.
    std::string r = u32le(12) + "abcdefghijkl" + u32le(7);
    RowImage row;
    ASSERT_TRUE(decode_var_v2(s, r, row, nullptr).ok());
    EXPECT_EQ(get_text(row, s.fields[0]), "abcdefghij");
    EXPECT_EQ(get_int(row, s.fields[1]), 7);

    // A long text longer than its field is cut to the field too.
    TableSchema small;
    small.fields = {field("t", FieldType::Text, 5)};
    ASSERT_TRUE(pack_fields(small).ok());
    MemoryLob lob;
    lob.append("0123456789");
    // The reference reads 8 bytes from offset 2, which is "23456789". A TEXT field of size 5 keeps
    // four bytes and its terminator, giving "2345".
    ASSERT_TRUE(decode_var_v2(small, u32le(0xFFFFFFFFu) + u64le(2) + u32le(8), row, &lob).ok());
    EXPECT_EQ(get_text(row, small.fields[0]), "2345");
}

TEST(SqlRowCodecTest, HostileRecordsFailCleanly) {
    TableSchema s;
    s.fields = {field("n", FieldType::Int, 4), field("s", FieldType::String, 21), field("t", FieldType::Text, 65536)};
    ASSERT_TRUE(pack_fields(s).ok());
    MemoryLob lob;
    lob.append("short");
    // n is a valid INT, so every case fails in the parts after it, as each name says.
    const std::string n = u32le(1);
    const struct {
        const char* what;
        std::string record;
    } cases[] = {
        {"empty", ""},
        {"number cut short", n.substr(0, 3)},
        {"no text length", n},
        {"text length cut short", n + std::string("\x02\x00", 2)},
        {"text past the end", n + u32le(10) + "12345"},
        {"huge text length", n + u32le(0xFFFFFFFEu) + "x"},
        {"reference marker on a STRING", n + u32le(0xFFFFFFFFu) + u64le(0) + u32le(1) + u32le(0)},
        {"reference cut short", n + u32le(0) + u32le(0xFFFFFFFFu) + u64le(0)},
        {"reference past the end of t.lob", n + u32le(0) + u32le(0xFFFFFFFFu) + u64le(3) + u32le(9)},
        {"reference at an absurd offset", n + u32le(0) + u32le(0xFFFFFFFFu) + u64le(~uint64_t{0}) + u32le(2)},
    };
    // A record that is cut short, overlong or points outside t.lob is refused with a status, never
    // read past its end.
    for (const auto& c : cases) {
        RowImage row;
        EXPECT_FALSE(decode_var_v2(s, c.record, row, &lob).ok()) << c.what;
    }
    RowImage row;
    // A trimmed record may be shorter than the row but not longer. A fixed record must be exactly
    // row_size.
    EXPECT_FALSE(decode_trimmed(s, std::string(s.row_size + 1, 'x'), row).ok());
    EXPECT_FALSE(decode_fixed(s, std::string(s.row_size - 1, 'x'), row).ok());
    EXPECT_FALSE(decode_fixed(s, std::string(s.row_size + 1, 'x'), row).ok());
}

TEST(SqlRowCodecTest, FieldsSmallerThanTheirNumbersStayInside) {
    // A damaged schema may give an INT one byte as the last field; values
    // must not spill past the row.
    TableSchema s;
    // row_size is set by hand, without pack_fields, to build the damaged two-byte BIGINT.
    s.fields = {field("b", FieldType::BigInt, 2)};
    s.row_size = 2;
    RowImage row;
    ASSERT_TRUE(decode_var_v2(s, u64le(0x0102030405060708ull), row, nullptr).ok());
    // The image keeps the schema's row size, so the eight input bytes do not grow it.
    EXPECT_EQ(row.size(), 2u);
    // Only the first two little-endian bytes land in the field: 08 07, read back as 0x0708.
    EXPECT_EQ(get_bigint(row, s.fields[0]), 0x0708);
}

TEST(SqlRowCodecTest, TrimmedRecordDropsTrailingZeros) {
    TableSchema s;
    s.fields = {field("n", FieldType::Int, 4), field("s", FieldType::String, 21)};
    ASSERT_TRUE(pack_fields(s).ok());
    RowImage row(s.row_size);
    set_int(row, s.fields[0], 0x41);
    set_text(row, s.fields[1], "xy");
    // The INT 0x41 is 41 00 00 00, followed by "xy". The zero bytes after that are dropped,
    // leaving six bytes.
    EXPECT_EQ(encode_trimmed(row), std::string("\x41\0\0\0xy", 6));
    RowImage back;
    // Decoding pads the record back to the full row, so the images compare equal.
    ASSERT_TRUE(decode_trimmed(s, encode_trimmed(row), back).ok());
    EXPECT_TRUE(back == row);
}

TEST(SqlRowCodecTest, ReusedImageForgetsTheLongerOldRow) {
    TableSchema s;
    s.fields = {field("s", FieldType::String, 21)};
    ASSERT_TRUE(pack_fields(s).ok());
    RowImage row;
    ASSERT_TRUE(decode_var_v2(s, u32le(10) + "0123456789", row, nullptr).ok());
    ASSERT_TRUE(decode_var_v2(s, u32le(2) + "ab", row, nullptr).ok());
    // The second decode clears what was left of "0123456789": after "ab", all 19 remaining bytes
    // of the field are zero.
    EXPECT_EQ(row.bytes(), std::string("ab") + std::string(19, '\0'));
    // used() counts "ab" plus its terminator.
    EXPECT_EQ(row.used(), 3u);
}

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
TEST(SqlRowCodecTest, DecimalsRoundToTheirScale) {
    const struct {
        double value;
        int scale;
        double stored;
    } cases[] = {
        {12.346, 2, 12.35}, {-12.346, 2, -12.35}, {2.5, 0, 3.0}, {-2.5, 0, -3.0}, {1.23456789, 9, 1.23456789},
        {1e20, 2, 1e20},  // too large to have decimals
        {std::numeric_limits<double>::infinity(), 2, 0.0},
        {std::numeric_limits<double>::quiet_NaN(), 2, 0.0},
        {-1.5e308, 2, 0.0},  // beyond the value limit
    };
    for (const auto& c : cases) EXPECT_EQ(round_decimal(c.value, c.scale), c.stored) << c.value;
}

}  // namespace
}  // namespace vok::sql::test
