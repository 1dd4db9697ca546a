// Table files on disk: the files CREATE TABLE makes, rows written by the
// insert batch (t.data, t.lob, t.off and t.wal read back by hand against
// their layouts), the older data formats, hostile data files, dropping and
// truncating tables, and the path builder's refusals.
#include "sql/table_files.h"

#include <gtest/gtest.h>

#include "sql/insert_batch.h"
#include "sql/limits.h"
#include "sql/table_paths.h"
#include "sql_test_support.h"

namespace vok::sql::test {
namespace {

// Builds a notes row image of the schema's row size: field 0 holds the int id, field 1 the name,
// field 2 the body. A name longer than its field is cut, as the insert test shows.
RowImage note(const TableSchema& s, int32_t id, std::string_view name, std::string_view body) {
    RowImage row(s.row_size);
    set_int(row, s.fields[0], id);
    set_text(row, s.fields[1], name);
    set_text(row, s.fields[2], body);
    return row;
}

// The fixture's data directory supplies table_file, read_bytes, write_bytes and err_log for the
// table db.
class SqlTableFilesTest : public SqlDataDirTest {
protected:
    // Gives one defaults entry per field, with a clause only on field 1. Only that field shows up
    // in t.defaults as "name\tDEFAULT 'x'\t\n".
    void create_notes() {
        TableDefaults defaults;
        defaults.fields.resize(3);
        defaults.fields[1].default_clause = "DEFAULT 'x'";
        ASSERT_TRUE(create_table_files("db", "notes", notes_schema(), defaults).ok());
    }
};

// A new table gets an 8-byte t.data header: "WVD1" and then format 2 (var-v2) as a little-endian
// u32. Its t.off and t.lob are empty, t.struct holds the encoded schema, and no .tmp file is left.
TEST_F(SqlTableFilesTest, CreateTableWritesTheFiveFiles) {
    create_notes();
    EXPECT_EQ(read_bytes(table_file("notes.data")), std::string("WVD1") + u32le(2));
    // kDataMagic is the "WVD1" tag read as a little-endian u32.
    EXPECT_EQ(u32_at(read_bytes(table_file("notes.data")), 0), kDataMagic);
    EXPECT_EQ(read_bytes(table_file("notes.off")), "");
    EXPECT_EQ(read_bytes(table_file("notes.lob")), "");
    EXPECT_EQ(read_bytes(table_file("notes.defaults")), "name\tDEFAULT 'x'\t\n");
    EXPECT_EQ(read_bytes(table_file("notes.struct")), encode_schema(notes_schema()));
    for (const char* tmp : {"notes.struct.tmp", "notes.data.tmp", "notes.off.tmp"})
        EXPECT_FALSE(fs::exists(table_file(tmp))) << tmp;

    // An existing table is never written over.
    ASSERT_TRUE(fs::exists(table_file("notes.data")));
    // The file is changed first so the check can see that the refused create did not rewrite it.
    write_bytes(table_file("notes.data"), "WVD1" + u32le(2) + "rows");
    EXPECT_FALSE(create_table_files("db", "notes", notes_schema(), TableDefaults{}).ok());
    EXPECT_EQ(read_bytes(table_file("notes.data")), "WVD1" + u32le(2) + "rows");
}

TEST_F(SqlTableFilesTest, FailedCreateRemovesWhatItMade) {
    // t.data cannot be written: its temporary name is taken by a directory.
    fs::create_directory(table_file("notes.data.tmp"));
    EXPECT_FALSE(create_table_files("db", "notes", notes_schema(), TableDefaults{}).ok());
    for (const char* name : {"notes.struct", "notes.defaults", "notes.data", "notes.off", "notes.lob"})
        EXPECT_FALSE(fs::exists(table_file(name))) << name;
}

// Builds two rows: one with a short body, and one with a name longer than its field and a 257-byte
// body.
TEST_F(SqlTableFilesTest, InsertBatchWritesRecordsEntriesAndJournal) {
    create_notes();
    TableSchema s = notes_schema();
    Result<InsertBatch> batch = InsertBatch::open("db", "notes", s);
    ASSERT_TRUE(batch.ok()) << batch.message();
    EXPECT_EQ(batch->next_row_id(), 1u);
    const std::string long_body(257, 'L');
    Result<AppendedRow> first = batch->append(note(s, 7, "ab", "hi"));
    Result<AppendedRow> second = batch->append(note(s, 8, "longer than ten", long_body));
    ASSERT_TRUE(first.ok() && second.ok());

    // The journal holds one record per row until the batch finishes.
    std::string wal = read_bytes(table_file("notes.wal"));
    // Two rows give 80 bytes of journal, one 40-byte record each, laid out as follows. "WAL1", u32
    // length 40, u64 row id, u64 t.data offset, u64 stamp, FNV-1a hash of the first 32 bytes, u32
    // zero.
    ASSERT_EQ(wal.size(), 80u);
    for (int i = 0; i < 2; ++i) {
        const AppendedRow& row = i == 0 ? *first : *second;
        size_t r = 40 * i;
        EXPECT_EQ(wal.substr(r, 4), "WAL1");
        EXPECT_EQ(u32_at(wal, r + 4), 40u);
        EXPECT_EQ(u64_at(wal, r + 8), row.row_id);
        EXPECT_EQ(u64_at(wal, r + 16), row.offset);
        EXPECT_EQ(u64_at(wal, r + 24), row.stamp);
        // Standard 32-bit FNV-1a offset basis and prime, applied byte by byte over bytes 0..31 of
        // the record.
        uint32_t h = 0x811C9DC5u;
        for (size_t k = 0; k < 32; ++k) h = (h ^ static_cast<unsigned char>(wal[r + k])) * 16777619u;
        EXPECT_EQ(u32_at(wal, r + 32), h);
        EXPECT_EQ(u32_at(wal, r + 36), 0u);
        ASSERT_TRUE(decode_wal_record(wal.substr(r, 40)));
    }
    // Finishing the batch empties t.wal rather than removing it.
    ASSERT_TRUE(batch->finish().ok());
    EXPECT_EQ(read_bytes(table_file("notes.wal")), "");

    // t.data: the header, then count-prefixed var-v2 records.
    std::string data = read_bytes(table_file("notes.data"));
    // The first record starts right after the 8-byte header.
    EXPECT_EQ(first->offset, 8u);
    // The count excludes itself: 4 for the id, then 4+2 for the length-prefixed "ab", then 4+2 for
    // "hi", giving 16. So the record spans 8..28.
    EXPECT_EQ(u32_at(data, 8), 4u + 4 + 2 + 4 + 2);
    EXPECT_EQ(u32_at(data, 12), 7u);
    EXPECT_EQ(u32_at(data, 16), 2u);
    EXPECT_EQ(data.substr(20, 2), "ab");
    EXPECT_EQ(u32_at(data, 22), 2u);
    EXPECT_EQ(data.substr(26, 2), "hi");
    EXPECT_EQ(second->offset, 28u);
    // Second record: id 4, name 4+10, and a 16-byte out-of-line body. That body is the marker
    // 0xFFFFFFFF, a u64 t.lob offset (0) and a u32 length (257). The total is 34, ending the file
    // at 28+4+34 = 66.
    EXPECT_EQ(u32_at(data, 28), 4u + 4 + 10 + 16);
    EXPECT_EQ(u32_at(data, 32), 8u);
    EXPECT_EQ(u32_at(data, 36), 10u);  // the name was cut to its field
    EXPECT_EQ(data.substr(40, 10), "longer tha");
    EXPECT_EQ(u32_at(data, 50), 0xFFFFFFFFu);
    EXPECT_EQ(u64_at(data, 54), 0u);
    EXPECT_EQ(u32_at(data, 62), 257u);
    EXPECT_EQ(data.size(), 66u);
    EXPECT_EQ(read_bytes(table_file("notes.lob")), long_body);

    // t.off: one 24-byte entry per row id.
    std::string off = read_bytes(table_file("notes.off"));
    ASSERT_EQ(off.size(), 48u);
    EXPECT_EQ(u64_at(off, 0), 8u);
    EXPECT_EQ(u64_at(off, 8), first->stamp);
    EXPECT_EQ(off.substr(16, 8), std::string(8, '\0'));
    EXPECT_EQ(u64_at(off, 24), 28u);
    EXPECT_EQ(u64_at(off, 32), first->stamp + 1);
    EXPECT_EQ(second->stamp, first->stamp + 1);
    EXPECT_EQ(row_count("db", "notes"), 2u);

    // And back through the readers.
    Result<std::optional<OffEntry>> entry = read_off_entry("db", "notes", 2);
    ASSERT_TRUE(entry.ok() && entry->has_value());
    EXPECT_EQ((*entry)->offset, 28u);
    EXPECT_FALSE((*entry)->deleted);
    Result<std::optional<OffEntry>> past = read_off_entry("db", "notes", 3);
    ASSERT_TRUE(past.ok());
    EXPECT_FALSE(past->has_value());

    // The format comes from the header. Passing the LobReader lets read_row fetch the 257-byte
    // body back from t.lob.
    platform::File file = platform::File::open(table_file("notes.data").string(), platform::FileMode::Read);
    EXPECT_EQ(storage_format(file), kFormatVarV2);
    LobReader lob(table_file("notes.lob").string());
    RowImage row;
    ASSERT_TRUE(read_row(file, kFormatVarV2, 28, s, row, &lob).ok());
    EXPECT_EQ(get_int(row, s.fields[0]), 8);
    EXPECT_EQ(get_text(row, s.fields[1]), "longer tha");
    EXPECT_EQ(get_text(row, s.fields[2]), long_body);
}

// t.off holds 24 zero bytes plus 7 stray bytes. row_count counts whole entries only, giving 1, so
// the next row id is 2.
TEST_F(SqlTableFilesTest, BatchOverwritesAPartialEntryLeftByACrash) {
    create_notes();
    TableSchema s = notes_schema();
    // One whole entry and the start of a second.
    write_bytes(table_file("notes.off"), std::string(24, '\0') + "partial");
    EXPECT_EQ(row_count("db", "notes"), 1u);
    Result<InsertBatch> batch = InsertBatch::open("db", "notes", s);
    ASSERT_TRUE(batch.ok());
    EXPECT_EQ(batch->next_row_id(), 2u);
    ASSERT_TRUE(batch->append(note(s, 1, "a", "b")).ok());
    ASSERT_TRUE(batch->finish().ok());
    std::string off = read_bytes(table_file("notes.off"));
    // The new entry overwrote the stray bytes at offset 24 instead of following them. Its data
    // offset is 8 because t.data held only its header.
    ASSERT_EQ(off.size(), 48u);
    EXPECT_EQ(u64_at(off, 24), 8u);
}

// The batch is destroyed without finish().
TEST_F(SqlTableFilesTest, UnfinishedBatchKeepsItsJournal) {
    create_notes();
    TableSchema s = notes_schema();
    {
        Result<InsertBatch> batch = InsertBatch::open("db", "notes", s);
        ASSERT_TRUE(batch.ok());
        ASSERT_TRUE(batch->append(note(s, 1, "a", "b")).ok());
    }
    // Its 40-byte journal record and its t.off entry both remain.
    EXPECT_EQ(read_bytes(table_file("notes.wal")).size(), 40u);
    EXPECT_EQ(row_count("db", "notes"), 1u);
}

// Format 1 stores a u32 count and then the row image with its trailing zero bytes dropped. Here
// that is the 4-byte id and "xy", giving 6, with the empty body gone entirely.
TEST_F(SqlTableFilesTest, OlderFormatsReadAndAppend) {
    TableSchema s = notes_schema();
    // Format 1: count-prefixed images without their trailing zeros.
    fs::path var_path = table_file("var.data");
    write_bytes(var_path, data_header(kFormatVar));
    platform::File var = platform::File::open(var_path.string(), platform::FileMode::ReadWrite);
    ASSERT_EQ(storage_format(var), kFormatVar);
    Result<uint64_t> at = append_row(var, kFormatVar, s, note(s, 0x41, "xy", ""), nullptr);
    ASSERT_TRUE(at.ok());
    EXPECT_EQ(*at, 8u);
    std::string bytes = read_bytes(var_path);
    EXPECT_EQ(bytes.substr(0, 8), std::string("WVD1") + u32le(1));
    EXPECT_EQ(u32_at(bytes, 8), 6u);
    EXPECT_EQ(bytes.substr(12), std::string("\x41\0\0\0xy", 6));
    RowImage row;
    ASSERT_TRUE(read_row(var, kFormatVar, 8, s, row, nullptr).ok());
    EXPECT_EQ(get_int(row, s.fields[0]), 0x41);
    EXPECT_EQ(get_text(row, s.fields[1]), "xy");

    // fixed-v1: raw images one after the other, no header.
    fs::path fixed_path = table_file("fixed.data");
    // An empty file has no header, so it is taken as fixed-v1. Rows there are whole images at
    // multiples of row_size.
    write_bytes(fixed_path, "");
    platform::File fixed = platform::File::open(fixed_path.string(), platform::FileMode::ReadWrite);
    EXPECT_EQ(storage_format(fixed), kFormatFixedV1);
    ASSERT_TRUE(append_row(fixed, kFormatFixedV1, s, note(s, 1, "one", "first"), nullptr).ok());
    Result<uint64_t> second = append_row(fixed, kFormatFixedV1, s, note(s, 2, "two", "second"), nullptr);
    ASSERT_TRUE(second.ok());
    // The second row starts at row_size.
    EXPECT_EQ(*second, s.row_size);
    std::string raw = read_bytes(fixed_path);
    ASSERT_EQ(raw.size(), 2u * s.row_size);
    EXPECT_EQ(u32_at(raw, s.row_size), 2u);
    // Inside the row image, the name sits at byte 4 and the body at byte 15, each padded with
    // zeros.
    EXPECT_EQ(raw.substr(s.row_size + 4, 4), std::string("two\0", 4));
    EXPECT_EQ(raw.substr(s.row_size + 15, 7), std::string("second\0", 7));
    ASSERT_TRUE(read_row(fixed, kFormatFixedV1, s.row_size, s, row, nullptr).ok());
    EXPECT_EQ(get_text(row, s.fields[2]), "second");

    // A fixed-v1 file holds no insert batch.
    write_bytes(table_file("fixed.off"), "");
    // Fixed-v1 data is refused by InsertBatch even when a t.off exists.
    EXPECT_FALSE(InsertBatch::open("db", "fixed", s).ok());
}

// Only a full 8-byte header starting with "WVD1" names a format: 1 is var, 2 is var-v2, and any
// other number is unknown. Anything else falls back to fixed-v1: empty input, the bare tag, or
// another tag.
TEST_F(SqlTableFilesTest, FormatNumbers) {
    EXPECT_EQ(storage_format_of(""), kFormatFixedV1);
    EXPECT_EQ(storage_format_of("WVD1"), kFormatFixedV1);
    EXPECT_EQ(storage_format_of("WVD2" + u32le(2)), kFormatFixedV1);
    EXPECT_EQ(storage_format_of("WVD1" + u32le(1)), kFormatVar);
    EXPECT_EQ(storage_format_of("WVD1" + u32le(2)), kFormatVarV2);
    EXPECT_EQ(storage_format_of("WVD1" + u32le(0)), kFormatUnknown);
    EXPECT_EQ(storage_format_of("WVD1" + u32le(3)), kFormatUnknown);
}

// Each damaged file must make read_row fail rather than read out of bounds. A count above
// max_var_record_bytes for the schema is refused. A position inside the 8-byte header is refused
// too, as is a format-1 count larger than row_size.
TEST_F(SqlTableFilesTest, HostileDataFilesFailCleanly) {
    TableSchema s = notes_schema();
    const struct {
        const char* what;
        uint32_t format;
        std::string bytes;
        uint64_t position;
    } cases[] = {
        {"count cut short", kFormatVarV2, "WVD1" + u32le(2) + "\x05", 8},
        {"record cut short", kFormatVarV2, "WVD1" + u32le(2) + u32le(20) + "1234", 8},
        {"absurd count", kFormatVarV2, "WVD1" + u32le(2) + u32le(0xFFFFFFF0u) + "1234", 8},
        {"count just above any row", kFormatVarV2,
         "WVD1" + u32le(2) + u32le(static_cast<uint32_t>(max_var_record_bytes(s) + 1)), 8},
        {"position past the end", kFormatVarV2, "WVD1" + u32le(2), 1000},
        {"position inside the header", kFormatVarV2, "WVD1" + u32le(2) + u32le(0), 2},
        {"record that does not decode", kFormatVarV2,
         "WVD1" + u32le(2) + u32le(6) + u32le(1) + std::string("\x01\x00", 2), 8},
        {"format 1 longer than the row", kFormatVar, "WVD1" + u32le(1) + u32le(s.row_size + 1), 8},
        {"fixed row cut short", kFormatFixedV1, std::string(s.row_size - 1, 'x'), 0},
        {"unknown format", kFormatUnknown, "WVD1" + u32le(9) + u32le(0), 8},
    };
    for (const auto& c : cases) {
        write_bytes(table_file("bad.data"), c.bytes);
        platform::File file = platform::File::open(table_file("bad.data").string(), platform::FileMode::Read);
        RowImage row;
        EXPECT_FALSE(read_row(file, c.format, c.position, s, row, nullptr).ok()) << c.what;
    }
}

// The file is opened read-only, so the write fails and so does truncating back to offset 8. The
// file keeps only its header, and the failed cut-back is logged with its offset and errno.
TEST_F(SqlTableFilesTest, FailedAppendIsCutBackAndLogged) {
    TableSchema s = notes_schema();
    write_bytes(table_file("ro.data"), data_header(kFormatVarV2));
    // Opened for reading only: the write fails, and so does cutting back.
    platform::File file = platform::File::open(table_file("ro.data").string(), platform::FileMode::Read);
    EXPECT_FALSE(append_row(file, kFormatVarV2, s, note(s, 1, "a", "b"), nullptr).ok());
    EXPECT_EQ(read_bytes(table_file("ro.data")), data_header(kFormatVarV2));
    EXPECT_NE(err_log().find("append_var_row: rollback partial record failed offset=8 errno="), std::string::npos)
        << err_log();
}

// Readers of different files do not share data.
TEST_F(SqlTableFilesTest, CachedLobHandleFollowsPathAndAppends) {
    write_bytes(table_file("a.lob"), "AAAA");
    write_bytes(table_file("b.lob"), "BBBB");
    LobReader a(table_file("a.lob").string());
    LobReader b(table_file("b.lob").string());
    // Each read fills both bytes of out from the given offset.
    char out[2];
    ASSERT_TRUE(a.read(1, out));
    EXPECT_EQ(std::string(out, 2), "AA");
    ASSERT_TRUE(b.read(1, out));
    EXPECT_EQ(std::string(out, 2), "BB");

    // The file is replaced by a longer one and appended to through the
    // engine: the reader sees the new file.
    ASSERT_TRUE(a.read(0, out));
    write_bytes(table_file("a.lob.new"), "CCCC");
    fs::rename(table_file("a.lob.new"), table_file("a.lob"));
    LobAppender appender(table_file("a.lob").string());
    std::optional<uint64_t> at = appender.append("DD");
    // The append lands at the old end of the new 4-byte file.
    ASSERT_EQ(at, 4u);
    // Offset 3 now spans the last byte of the replacement and the first appended byte.
    ASSERT_TRUE(a.read(3, out));
    EXPECT_EQ(std::string(out, 2), "CD");
    // Two bytes from offset 5 of a 6-byte file would cross the end, so the read fails.
    EXPECT_FALSE(a.read(5, out));
}

// Dropping notes removes its five files plus its side files (.attr, .wal, .vac, .ao, .stat). It
// also removes index files named notes_<column>, including .uq, .segNNNNNN, .fidx, .bmp and
// ~-joined multi-column names.
TEST_F(SqlTableFilesTest, DropRemovesTheTableAndItsIndexFilesOnly) {
    create_notes();
    TableSchema s = notes_schema();
    TableSchema other = notes_schema();
    other.name = "notes_x";
    ASSERT_TRUE(create_table_files("db", "notes_x", other, TableDefaults{}).ok());
    const char* own[] = {"notes.attr",        "notes.wal",        "notes.vac",         "notes.ao",
                         "notes.stat",        "notes_id.idx",     "notes_id.idx.uq",   "notes_id.idx.seg000001",
                         "notes_name.fidx",   "notes_body.bmp",   "notes_id~name.idx", "notes_id~name.idx.seg000002"};
    // Files of the table notes_x, and files that are no index files or
    // have another prefix ("NOTES_" is neither the name nor its lower case).
    const char* kept[] = {"notes_x_id.idx", "notes_x_id.idx.seg000001", "notes_readme.txt", "notesx_id.idx",
                          "other.struct", "NOTES_old.idx"};
    for (const char* name : own) write_bytes(table_file(name), "x");
    for (const char* name : kept) write_bytes(table_file(name), "x");

    // Passing the schema; the mixed-case drop below passes none.
    ASSERT_TRUE(drop_table_files("db", "notes", &s).ok());
    for (const char* name : {"notes.struct", "notes.data", "notes.off", "notes.lob", "notes.defaults"})
        EXPECT_FALSE(fs::exists(table_file(name))) << name;
    for (const char* name : own) EXPECT_FALSE(fs::exists(table_file(name))) << name;
    for (const char* name : kept) EXPECT_TRUE(fs::exists(table_file(name))) << name;
    EXPECT_TRUE(fs::exists(table_file("notes_x.struct")));

    // A mixed-case table also takes its lower-cased index files.
    write_bytes(table_file("Log.struct"), "x");
    write_bytes(table_file("log_when.idx"), "x");
    write_bytes(table_file("Log_when.idx"), "x");
    // Both spellings go.
    ASSERT_TRUE(drop_table_files("db", "Log", nullptr).ok());
    EXPECT_FALSE(fs::exists(table_file("log_when.idx")));
    EXPECT_FALSE(fs::exists(table_file("Log_when.idx")));
}

// notes.stat is a non-empty directory that cannot be removed.
TEST_F(SqlTableFilesTest, DropReportsFilesThatStay) {
    create_notes();
    fs::create_directories(table_file("notes.stat") / "inside");
    // The drop reports failure, yet it still removed t.data.
    EXPECT_FALSE(drop_table_files("db", "notes", nullptr).ok());
    EXPECT_FALSE(fs::exists(table_file("notes.data")));
}

// Fills t.lob and a stale t.attr so the checks can see truncate clear them.
TEST_F(SqlTableFilesTest, TruncateEmptiesRowsAndKeepsSchemaAndDefaults) {
    create_notes();
    TableSchema s = notes_schema();
    Result<InsertBatch> batch = InsertBatch::open("db", "notes", s);
    ASSERT_TRUE(batch.ok());
    ASSERT_TRUE(batch->append(note(s, 1, "a", std::string(300, 'z'))).ok());
    ASSERT_TRUE(batch->finish().ok());
    write_bytes(table_file("notes.attr"), "stale");
    std::string schema_bytes = read_bytes(table_file("notes.struct"));
    std::string defaults_bytes = read_bytes(table_file("notes.defaults"));

    // Afterwards t.data is only the var-v2 header, t.off and t.lob are empty, and t.attr is gone.
    // t.struct and t.defaults keep their exact bytes.
    ASSERT_TRUE(truncate_table_files("db", "notes").ok());
    EXPECT_EQ(read_bytes(table_file("notes.data")), data_header(kFormatVarV2));
    EXPECT_EQ(read_bytes(table_file("notes.off")), "");
    EXPECT_EQ(read_bytes(table_file("notes.lob")), "");
    EXPECT_FALSE(fs::exists(table_file("notes.attr")));
    EXPECT_EQ(read_bytes(table_file("notes.struct")), schema_bytes);
    EXPECT_EQ(read_bytes(table_file("notes.defaults")), defaults_bytes);
    EXPECT_EQ(row_count("db", "notes"), 0u);
}

TEST_F(SqlTableFilesTest, FailedTruncateIsLogged) {
    create_notes();
    // The directory at the temporary name makes truncate fail, and the cleanup failure is logged
    // with the database and table names.
    fs::create_directory(table_file("notes.data.tmp"));
    EXPECT_FALSE(truncate_table_files("db", "notes").ok());
    EXPECT_NE(err_log().find("do_truncate_table: cleanup failed db=db tbl=notes\n"), std::string::npos);
}

// Paths join the directory, database, and table plus suffix; index files are named table_index
// plus suffix. A refused component yields an empty string: empty, ".", "..", path separators, NUL,
// or absolute. "..x" is allowed.
TEST(SqlTablePathsTest, PathsAndRefusedComponents) {
    EXPECT_EQ(table_file_path("/d", "shop", "items", ".off"), "/d/shop/items.off");
    EXPECT_EQ(table_file_path("/d", "商店", "表一", ".data"), "/d/商店/表一.data");
    EXPECT_EQ(database_path("/d", "shop"), "/d/shop");
    EXPECT_EQ(index_file_path("/d", "shop", "items", "price", ".idx"), "/d/shop/items_price.idx");
    const std::string bad[] = {"", ".", "..", "a/b", "a\\b", "../x", std::string("a\0b", 3), "/abs"};
    for (const std::string& name : bad) {
        EXPECT_EQ(table_file_path("/d", name, "t", ".data"), "") << name;
        EXPECT_EQ(table_file_path("/d", "db", name, ".data"), "") << name;
        EXPECT_EQ(database_path("/d", name), "") << name;
        EXPECT_EQ(index_file_path("/d", "db", "t", name, ".idx"), "") << name;
        EXPECT_EQ(fulltext_file_path("/d", "db", "t", name, ".fidx"), "") << name;
    }
    EXPECT_NE(table_file_path("/d", "db", "..x", ".data"), "");

    // Index names are cut to 65 bytes, fulltext names to 33 + 33.
    std::string t(40, 't');
    std::string f(40, 'f');
    // "t"*40 + "_" + "f"*40 is 81 bytes, and the index name keeps the first 65 of them.
    EXPECT_EQ(index_file_path("/d", "db", t, f, ".idx"), "/d/db/" + (t + "_" + f).substr(0, 65) + ".idx");
    EXPECT_EQ(fulltext_file_path("/d", "db", t, f, ".fidx"),
              "/d/db/" + t.substr(0, 33) + "_" + f.substr(0, 33) + ".fidx");

    // Paths over 65535 bytes are empty.
    std::string dir = "/" + std::string(65535 - 1 - 4 - 5, 'd');
    EXPECT_EQ(table_file_path(dir, "db", "t", ".off").size(), 65535u);
    EXPECT_EQ(table_file_path(dir, "db", "t", ".data"), "");
}

}  // namespace
}  // namespace vok::sql::test
