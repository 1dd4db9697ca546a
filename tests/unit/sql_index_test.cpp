// Secondary indexes: key and hash bytes, the manifest and segment files,
// lookups over segments and pending deltas, ordered scans, compaction,
// unique checks, and the statements that need rows to show their effect.
#include <algorithm>
#include <climits>
#include <map>

#include "sql/engine.h"
#include "sql/index_files.h"
#include "sql/insert_batch.h"
#include "sql/secondary_index.h"
#include "sql_test_support.h"

namespace vok::sql::test {
namespace {

// Prints the first bytes of the key as lowercase hex, two digits per byte, high nibble first; the
// default of 8 covers the numeric part.
std::string key_hex(const IndexKey& key, size_t bytes = 8) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        out += digits[key.bytes[i] >> 4];
        out += digits[key.bytes[i] & 15];
    }
    return out;
}

// Every number becomes 8 big-endian bytes: an Int of 0 sign-extends to all zeros and, with its top
// bit flipped, gives 80 followed by zeros, while -1 gives 7f followed by ff bytes.
TEST(SqlIndexKeyTest, NumbersAreBigEndianWithTheSignFlipped) {
    FieldDef i = field("i", FieldType::Int, 4);
    FieldDef b = field("b", FieldType::BigInt, 8);
    FieldDef f = field("f", FieldType::Float, 4);
    FieldDef d = field("d", FieldType::Double, 8);
    FieldDef m = field("m", FieldType::Decimal, 8, 10, 2);
    RowImage row(8);
    struct Case {
        const FieldDef& field;
        std::function<void()> set;
        std::string hex;
    };
    // For floats, a positive value gets its sign bit flipped (1.0f, 3f800000, becomes bf800000)
    // and a negative one has all its bits inverted (-1.0f, bf800000, becomes 407fffff), so byte
    // order matches value order.
    std::vector<Case> cases = {
        {i, [&] { set_int(row, i, 0); }, "8000000000000000"},
        {i, [&] { set_int(row, i, -1); }, "7fffffffffffffff"},
        {i, [&] { set_int(row, i, INT32_MIN); }, "7fffffff80000000"},
        {b, [&] { set_bigint(row, b, 258); }, "8000000000000102"},
        {b, [&] { set_bigint(row, b, INT64_MIN); }, "0000000000000000"},
        {f, [&] { set_float(row, f, 1.0f); }, "bf80000000000000"},
        {f, [&] { set_float(row, f, -1.0f); }, "407fffff00000000"},
        {d, [&] { set_double(row, d, 2.0); }, "c000000000000000"},
        {d, [&] { set_double(row, d, -2.0); }, "3fffffffffffffff"},
        {m, [&] { set_double(row, m, 0.5); }, "bfe0000000000000"},
    };
    // Each case resets the row first, so no earlier value leaks into the next key.
    for (const Case& c : cases) {
        row.reset(8);
        c.set();
        IndexKey key = index_key_of(c.field, row);
        EXPECT_EQ(key_hex(key), c.hex);
        // Numeric keys carry no text hash, and every byte past the first 8 stays zero.
        EXPECT_EQ(key.text_hash, 0u);
        EXPECT_TRUE(std::all_of(key.bytes.begin() + 8, key.bytes.end(), [](uint8_t v) { return v == 0; }));
    }
}

// Neighbouring values must compare in the same order as their keys, across signs, zero, the
// smallest magnitudes and the full int range.
TEST(SqlIndexKeyTest, KeyOrderIsValueOrder) {
    FieldDef d = field("d", FieldType::Double, 8);
    FieldDef i = field("i", FieldType::Int, 4);
    std::vector<double> doubles = {-1e300, -2.5, -1.0, -1e-300, 0.0, 1e-300, 0.75, 1.0, 3e10};
    std::vector<int32_t> ints = {INT32_MIN, -70000, -1, 0, 1, 255, 256, INT32_MAX};
    RowImage row(8);
    for (size_t k = 1; k < doubles.size(); ++k) {
        set_double(row, d, doubles[k - 1]);
        IndexKey a = index_key_of(d, row);
        set_double(row, d, doubles[k]);
        EXPECT_LT(compare_keys(a.bytes, index_key_of(d, row).bytes), 0) << doubles[k];
    }
    for (size_t k = 1; k < ints.size(); ++k) {
        set_int(row, i, ints[k - 1]);
        IndexKey a = index_key_of(i, row);
        set_int(row, i, ints[k]);
        EXPECT_LT(compare_keys(a.bytes, index_key_of(i, row).bytes), 0) << ints[k];
    }
}

// A 40-byte text keeps only its first 32 bytes in the key, so a change at position 39 leaves the
// key bytes equal while the hash over the whole text differs.
TEST(SqlIndexKeyTest, TextsKeepThirtyTwoBytesAndHashTheWholeText) {
    FieldDef s = field("s", FieldType::String, 61);
    RowImage row(61);
    std::string long_text(40, 'q');
    set_text(row, s, long_text);
    IndexKey key = index_key_of(s, row);
    EXPECT_EQ(std::string(key.bytes.begin(), key.bytes.end()), long_text.substr(0, 32));
    long_text[39] = 'r';
    set_text(row, s, long_text);
    IndexKey other = index_key_of(s, row);
    EXPECT_EQ(other.bytes, key.bytes);
    EXPECT_NE(other.text_hash, key.text_hash);
    // FNV over the bytes from 0x14650FB0739D0383, then the length mixed in.
    EXPECT_EQ(index_text_hash(""), 0x44bd2bd473ccf799ull);
    EXPECT_EQ(index_text_hash("a"), 0x9babee00c65b06e5ull);
    // A reset row holds the empty text, whose key has the same hash as index_text_hash(""), and it
    // counts as an empty text key.
    row.reset(61);
    EXPECT_EQ(index_key_of(s, row).text_hash, 0x44bd2bd473ccf799ull);
    EXPECT_TRUE(is_empty_text_key(index_key_of(s, row)));
}

// The field name "n~s" joins two fields: the Int part fills the first 16 bytes and the text "xy"
// (78 79) starts the second half.
TEST(SqlIndexKeyTest, CompositeKeysJoinHalvesAndMixTheHashes) {
    TableSchema schema;
    schema.name = "t";
    schema.fields = {field("n", FieldType::Int, 4), field("s", FieldType::String, 21)};
    ASSERT_TRUE(pack_fields(schema).ok());
    RowImage row(schema.row_size);
    set_int(row, schema.fields[0], 7);
    set_text(row, schema.fields[1], "xy");
    std::optional<IndexKey> key = index_key_for(schema, "n~s", row);
    ASSERT_TRUE(key);
    EXPECT_EQ(key_hex(*key, 32), "8000000000000007000000000000000078790000000000000000000000000000");
    // The composite hash is the text field's hash plus a fixed constant, and composite_text_hash
    // of two zero hashes stays zero.
    EXPECT_EQ(key->text_hash, 0xba4a595188a94e1eull + 0x9E3779B97F4A7C15ull);
    EXPECT_EQ(composite_text_hash(0, 0), 0u);
    // A composite naming an unknown field gives no key at all.
    EXPECT_FALSE(index_key_for(schema, "n~missing", row));
}

// The manifest is "MIDX", a fixed word 3, next_id, the segment count and one little-endian word
// per segment id: 24 bytes for two segments.
TEST(SqlIndexKeyTest, ManifestBytesAndHostileManifests) {
    IndexManifest m;
    m.next_id = 5;
    m.segments = {1, 4};
    std::string bytes = encode_manifest(m);
    EXPECT_EQ(bytes, "MIDX" + u32le(3) + u32le(5) + u32le(2) + u32le(1) + u32le(4));
    EXPECT_TRUE(decode_manifest(bytes));
    // Decoding refuses a manifest one byte short, a different word after the tag, and a segment
    // count too large for the bytes that follow.
    EXPECT_FALSE(decode_manifest(bytes.substr(0, 23)));
    EXPECT_FALSE(decode_manifest("MIDX" + u32le(2) + u32le(5) + u32le(0)));
    EXPECT_FALSE(decode_manifest("MIDX" + u32le(3) + u32le(5) + u32le(0xFFFFFFFF)));
}

// A table "t" (a INT, s STRING(60), body TEXT) in database "db" with rows
// written through insert batches as INSERT writes them.
class SqlIndexTest : public SqlDataDirTest {
protected:
    // The table is created on disk before each test so batches, index builds and lookups all find
    // its files.
    void SetUp() override {
        SqlDataDirTest::SetUp();
        schema_.name = "t";
        schema_.fields = {field("a", FieldType::Int, 4), field("s", FieldType::String, 61),
                          field("body", FieldType::Text, 65536)};
        ASSERT_TRUE(pack_fields(schema_).ok());
        ASSERT_TRUE(create_table_files("db", "t", schema_, TableDefaults{}).ok());
    }
    // Ends any index batch a test left open before the base class tears the data directory down.
    void TearDown() override {
        finish_index_batch(false);
        SqlDataDirTest::TearDown();
    }

    // The body text holds the number, so every row carries some text content.
    RowImage make_row(int32_t a, const std::string& s = "") const {
        RowImage row(schema_.row_size);
        set_int(row, schema_.fields[0], a);
        set_text(row, schema_.fields[1], s);
        set_text(row, schema_.fields[2], "body " + std::to_string(a));
        return row;
    }

    // Appends rows and records their deltas; the row ids.
    std::vector<uint64_t> insert(const std::vector<RowImage>& rows) {
        // Every row is appended and its index deltas are recorded with no old row, as an insert;
        // the deltas stay pending until the batch of index changes ends.
        Result<InsertBatch> batch = InsertBatch::open("db", "t", schema_);
        EXPECT_TRUE(batch.ok()) << batch.message();
        std::vector<uint64_t> ids;
        for (const RowImage& row : rows) {
            Result<AppendedRow> appended = batch->append(row);
            EXPECT_TRUE(appended.ok());
            ids.push_back(appended->row_id);
            EXPECT_TRUE(add_index_deltas("db", "t", schema_, nullptr, &row, appended->row_id, appended->stamp, 0).ok());
        }
        EXPECT_TRUE(batch->finish().ok());
        return ids;
    }

    // Rewrites one row (or deletes it) in place of a statement's rewrite:
    // a new record, its t.off entry, and the deltas.
    void update(uint64_t row_id, const RowImage& old_row, const RowImage* new_row) {
        // The new record goes to t.data (large text into t.lob) and its offset into a fresh t.off
        // entry under a new stamp; a delete writes only a deleted entry.
        platform::File off = platform::File::open(table_file(std::string("t.off")).string(), platform::FileMode::ReadWrite);
        OffEntry entry;
        entry.stamp = next_row_stamp();
        if (new_row) {
            platform::File data = platform::File::open(table_file("t.data").string(), platform::FileMode::ReadWrite);
            LobAppender lob(table_file("t.lob").string());
            Result<uint64_t> at = append_row(data, kFormatVarV2, schema_, *new_row, &lob);
            ASSERT_TRUE(at.ok());
            entry.offset = *at;
        } else {
            entry.deleted = true;
        }
        // Index changes are prepared before the t.off entry is overwritten, and the deltas for the
        // old and new row are added after it.
        ASSERT_TRUE(prepare_index_changes("db", "t", schema_).ok());
        ASSERT_TRUE(write_off_entry(off, row_id, entry).ok());
        ASSERT_TRUE(add_index_deltas("db", "t", schema_, &old_row, new_row, row_id, entry.stamp, 1).ok());
    }

    // A cap of 0 returns every hit; the key comes from the same row shape a query would use.
    std::vector<uint64_t> lookup(const std::string& field, const RowImage& row, size_t cap = 0) {
        std::optional<IndexKey> key = index_key_for(schema_, field, row);
        Result<std::vector<IndexHit>> hits = index_lookup("db", "t", field, *key, cap);
        EXPECT_TRUE(hits.ok()) << hits.message();
        std::vector<uint64_t> ids;
        if (hits.ok())
            for (const IndexHit& hit : *hits) ids.push_back(hit.row_id);
        return ids;
    }

    // The callback returns true to keep the scan going, so the whole index is read.
    std::vector<uint64_t> scan(const std::string& field, bool descending) {
        std::vector<uint64_t> ids;
        Status s = scan_index_in_order("db", "t", field, descending, [&](const IndexHit& hit) {
            ids.push_back(hit.row_id);
            return true;
        });
        EXPECT_TRUE(s.ok()) << s.message();
        return ids;
    }

    // A missing or unreadable manifest fails the expectation and yields an empty manifest so the
    // test can go on.
    IndexManifest manifest(const std::string& field) {
        Result<std::optional<IndexManifest>> m = read_manifest(table_file("t_" + field + ".idx").string());
        EXPECT_TRUE(m.ok() && m.value());
        return m.ok() && m.value() ? *m.value() : IndexManifest{};
    }

    // Sorted names of every file of table t starting with "t_", which covers manifests, segments,
    // unique markers and the stale marker.
    std::vector<std::string> index_file_names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_ / "db"))
            if (e.path().filename().string().starts_with("t_")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TableSchema schema_;
};

// Rows hold 30, -5 and 12, so the segment must list them by key as rows 2, 3 and 1.
TEST_F(SqlIndexTest, BuildOfThreeRowsWritesTheManifestAndOneSortedSegment) {
    insert({make_row(30), make_row(-5), make_row(12)});
    ASSERT_TRUE(build_index("db", "t", "a", schema_).ok());
    EXPECT_EQ(read_bytes(table_file("t_a.idx")), "MIDX" + u32le(3) + u32le(2) + u32le(1) + u32le(1));
    std::string segment = read_bytes(table_file("t_a.idx.seg000001"));
    // Each entry is 57 bytes: 32 key bytes, the text hash at 32, the row id at 40, the stamp at 48
    // and a tombstone flag at 56; three rows give 171 bytes.
    ASSERT_EQ(segment.size(), 171u);
    // -5, 12, 30: rows 2, 3, 1; hash 0, stamps of the rows, no tombstones.
    std::vector<uint64_t> rows;
    for (size_t at = 0; at < 171; at += 57) {
        rows.push_back(u64_at(segment, at + 40));
        EXPECT_EQ(u64_at(segment, at + 32), 0u);
        EXPECT_EQ(segment[at + 56], 0);
        EXPECT_EQ(u64_at(segment, at + 48), read_off_entry("db", "t", rows.back()).value()->stamp);
    }
    EXPECT_EQ(rows, (std::vector<uint64_t>{2, 3, 1}));
    // The first key is -5 sign-flipped: 7f, then ff bytes, ending in fb.
    EXPECT_EQ(segment.substr(0, 8), std::string("\x7f\xff\xff\xff\xff\xff\xff\xfb", 8));
    EXPECT_EQ(index_file_names(), (std::vector<std::string>{"t_a.idx", "t_a.idx.seg000001"}));
    // A table that lost its t.off gets it back from t.data first; the
    // rebuild takes the next id and removes the old segment.
    ASSERT_TRUE(fs::remove(table_file("t.off")));
    ASSERT_TRUE(build_index("db", "t", "a", schema_).ok());
    // Three t.off entries of 24 bytes each are rebuilt from t.data before the index.
    EXPECT_EQ(fs::file_size(table_file("t.off")), 3 * 24u);
    // The manifest now has next_id 3 and segment 2 only, and the file of segment 1 is removed.
    EXPECT_EQ(read_bytes(table_file("t_a.idx")), "MIDX" + u32le(3) + u32le(3) + u32le(1) + u32le(2));
    EXPECT_EQ(lookup("a", make_row(12)), std::vector<uint64_t>{3});
    EXPECT_EQ(index_file_names(), (std::vector<std::string>{"t_a.idx", "t_a.idx.seg000002"}));
}

TEST_F(SqlIndexTest, DeltasOfABatchBecomeOneSegmentAndTheNewestEntryDecides) {
    std::vector<uint64_t> ids = insert({make_row(1), make_row(2)});
    ASSERT_TRUE(build_index("db", "t", "a", schema_).ok());
    std::vector<uint64_t> more = insert({make_row(3), make_row(2)});
    // Pending deltas already answer lookups.
    EXPECT_EQ(lookup("a", make_row(2)), (std::vector<uint64_t>{2, 4}));
    // The stale marker exists only while deltas are pending and goes when the batch is finished
    // with true.
    EXPECT_TRUE(fs::exists(table_file("t_~stale.idx")));
    finish_index_batch(true);
    EXPECT_FALSE(fs::exists(table_file("t_~stale.idx")));
    IndexManifest m = manifest("a");
    EXPECT_EQ(m.next_id, 3u);
    EXPECT_EQ(m.segments, (std::vector<uint32_t>{1, 2}));
    // The batch wrote rows 3 and 4 as segment 2, two entries.
    EXPECT_EQ(fs::file_size(table_file("t_a.idx.seg000002")), 2 * 57u);

    // An update: a tombstone for the old key and an entry for the new one
    // in one delta segment; then a delete.
    RowImage five = make_row(5);
    update(ids[1], make_row(2), &five);
    update(more[0], make_row(3), nullptr);
    finish_index_batch(true);
    std::string delta = read_bytes(table_file("t_a.idx.seg000003"));
    // The update writes a tombstone for key 2 and an entry for key 5, the delete a tombstone for
    // key 3: three entries, sorted by key.
    ASSERT_EQ(delta.size(), 3 * 57u);
    // Keys 2 (tombstone, row 2), 3 (tombstone, row 3), 5 (row 2).
    EXPECT_EQ(delta[56], 1);
    EXPECT_EQ(u64_at(delta, 40), 2u);
    EXPECT_EQ(delta[57 + 56], 1);
    EXPECT_EQ(delta[114 + 56], 0);
    // Row 2's newer tombstone hides its older entry under key 2, so only row 4 is left there.
    EXPECT_EQ(lookup("a", make_row(2)), (std::vector<uint64_t>{4}));
    EXPECT_EQ(lookup("a", make_row(5)), (std::vector<uint64_t>{2}));
    EXPECT_TRUE(lookup("a", make_row(3)).empty());
    EXPECT_EQ(lookup("a", make_row(1)), (std::vector<uint64_t>{1}));
    // Current values are row 1 = 1, row 4 = 2, row 2 = 5; the descending scan reverses that.
    EXPECT_EQ(scan("a", false), (std::vector<uint64_t>{1, 4, 2}));
    EXPECT_EQ(scan("a", true), (std::vector<uint64_t>{2, 4, 1}));
}

TEST_F(SqlIndexTest, AKeyOfManyRowsIsSeenWhole) {
    ASSERT_TRUE(build_index("db", "t", "a", schema_).ok());
    std::vector<RowImage> rows(1500, make_row(7));
    rows.push_back(make_row(8));
    // The index is built on the empty table first, so all 1501 rows arrive as deltas.
    insert(rows);
    finish_index_batch(true);
    // 1024 rows per list write a segment on the way.
    EXPECT_EQ(manifest("a").segments.size(), 3u);
    EXPECT_EQ(lookup("a", make_row(7)).size(), 1500u);
    // With a cap of 64 the hits are the first 64 rows in id order, so the last is row 64.
    EXPECT_EQ(lookup("a", make_row(7), 64).size(), 64u);
    EXPECT_EQ(lookup("a", make_row(7), 64).back(), 64u);
    std::optional<IndexKey> key = index_key_for(schema_, "a", make_row(7));
    Result<uint64_t> count = index_count("db", "t", "a", *key);
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(*count, 1500u);
}

TEST_F(SqlIndexTest, OrderedScanMergesSegmentsWithTombstonesAndDeletedRows) {
    // Keys of rows 1..12 and what happens to them over four batches.
    std::map<uint64_t, int32_t> model;
    std::vector<RowImage> first;
    // Keys of rows 1 to 6 are (k * 7) % 5: 2, 4, 1, 3, 0, 2.
    for (int32_t k = 1; k <= 6; ++k) first.push_back(make_row((k * 7) % 5));
    std::vector<uint64_t> ids = insert(first);
    for (size_t i = 0; i < ids.size(); ++i) model[ids[i]] = (static_cast<int32_t>(i + 1) * 7) % 5;
    ASSERT_TRUE(build_index("db", "t", "a", schema_).ok());
    // Each round adds rows with keys round and 10 - round, moves row 1 + round up by 20, and
    // finishes its batch, adding one segment per round.
    for (int round = 0; round < 3; ++round) {
        std::vector<RowImage> rows = {make_row(round), make_row(10 - round)};
        std::vector<uint64_t> added = insert(rows);
        model[added[0]] = round;
        model[added[1]] = 10 - round;
        uint64_t changed = 1 + round;
        RowImage moved = make_row(model[changed] + 20);
        update(changed, make_row(model[changed]), &moved);
        model[changed] += 20;
        finish_index_batch(true);
    }
    // Row 5 is deleted without finishing the batch, so the scans must honour a pending tombstone
    // too.
    update(5, make_row(model[5]), nullptr);
    model.erase(5);
    // Left pending: the scan reads it with the segments.
    std::vector<std::pair<int32_t, uint64_t>> expected;
    for (auto [row, key] : model) expected.emplace_back(key, row);
    std::sort(expected.begin(), expected.end());
    std::vector<uint64_t> ascending;
    for (auto [key, row] : expected) ascending.push_back(row);
    EXPECT_EQ(scan("a", false), ascending);
    // The stable sort on keys alone keeps rows with equal keys in ascending id order, so the
    // descending scan is expected to do the same.
    std::stable_sort(expected.begin(), expected.end(), [](auto x, auto y) { return x.first > y.first; });
    std::vector<uint64_t> descending;
    for (auto [key, row] : expected) descending.push_back(row);
    EXPECT_EQ(scan("a", true), descending);
    EXPECT_EQ(manifest("a").segments.size(), 4u);
}

TEST_F(SqlIndexTest, CompactionSupersedesCoveredSegmentsAndKeepsLaterRows) {
    // Rows 1 and 2 hold 100 and 101; each of the nine rounds adds one row (ids 3 to 11) as its own
    // segment, and round k = 3 also moves row 1 to 50.
    insert({make_row(100), make_row(101)});
    ASSERT_TRUE(build_index("db", "t", "a", schema_).ok());
    std::map<uint64_t, int32_t> model = {{1, 100}, {2, 101}};
    for (int32_t k = 0; k < 9; ++k) {
        uint64_t id = insert({make_row(k)})[0];
        model[id] = k;
        if (k == 3) {
            RowImage moved = make_row(50);
            update(1, make_row(100), &moved);
            model[1] = 50;
        }
        finish_index_batch(true);
    }
    ASSERT_EQ(manifest("a").segments.size(), 10u);
    // A build that saw the rows up to 7: segments with rows 8..11 stay,
    // holding only those rows.
    ASSERT_TRUE(compact_index("db", "t", "a", schema_, 7).ok());
    IndexManifest m = manifest("a");
    EXPECT_EQ(m.segments.size(), 5u);
    EXPECT_EQ(m.segments.back(), 11u);
    EXPECT_EQ(m.next_id, 16u);
    EXPECT_EQ(fs::file_size(table_file("t_a.idx.seg000011")), 7 * 57u);
    // Every row is found under its current key only; row 1's old key 100 is gone.
    for (auto [row, key] : model) EXPECT_EQ(lookup("a", make_row(key)), std::vector<uint64_t>{row}) << key;
    EXPECT_TRUE(lookup("a", make_row(100)).empty());
    // Ten segment files were replaced by five.
    EXPECT_EQ(index_file_names().size(), 1u + 5u);
    // Fewer than eight segments: nothing to do.
    ASSERT_TRUE(compact_index("db", "t", "a", schema_).ok());
    EXPECT_EQ(manifest("a").segments.size(), 5u);
}

TEST_F(SqlIndexTest, BuildsInRunsGiveTheSameSegmentAndLeaveNoTemporaryFiles) {
    std::vector<RowImage> rows;
    // Texts repeat every 97 rows, so many of the 2000 entries share a key.
    for (int32_t k = 0; k < 2000; ++k) rows.push_back(make_row((k * 7919) % 613, "s" + std::to_string(k % 97)));
    insert(rows);
    finish_index_batch(true);
    ASSERT_TRUE(build_index("db", "t", "s", schema_).ok());
    std::string in_memory = read_bytes(table_file("t_s.idx.seg000001"));
    BuildOptions options;
    // A limit of 150 entries in memory makes the build work in runs; the segment it writes must
    // match the single in-memory build byte for byte.
    options.max_entries_in_memory = 150;
    Result<BuildOutcome> built = install_index_build("db", "t", "s", schema_, options);
    ASSERT_TRUE(built.ok()) << built.message();
    EXPECT_EQ(built->entries, 2000u);
    EXPECT_EQ(read_bytes(table_file("t_s.idx.seg000002")), in_memory);
    // No run files remain, and segment 2 replaced segment 1.
    EXPECT_EQ(index_file_names(), (std::vector<std::string>{"t_s.idx", "t_s.idx.seg000002"}));
    // A unique build over the duplicates refuses and changes nothing.
    options.refuse_duplicates = true;
    built = install_index_build("db", "t", "s", schema_, options);
    ASSERT_TRUE(built.ok());
    EXPECT_TRUE(built->duplicate);
    EXPECT_EQ(index_file_names(), (std::vector<std::string>{"t_s.idx", "t_s.idx.seg000002"}));
}

TEST_F(SqlIndexTest, UniqueChecks) {
    ASSERT_EQ(create_index_files("db", "t", "a", schema_, true), CreateIndexResult::Created);
    ASSERT_EQ(create_index_files("db", "t", "s", schema_, true), CreateIndexResult::Created);
    // The two 40-byte texts differ only at position 35, past the 32 key bytes, so only the text
    // hash tells them apart.
    std::string forty(40, 'x');
    std::string other_forty = forty;
    other_forty[35] = 'y';
    insert({make_row(0, forty), make_row(1, "")});
    auto check = [&](const RowImage& row, const RowImage* old_row = nullptr) {
        Result<std::optional<std::string>> r = unique_check("db", "t", schema_, old_row, row);
        EXPECT_TRUE(r.ok()) << r.message();
        // The check gives the name of the first field with a clashing value, or an empty string
        // when there is none.
        return r.ok() && r.value() ? *r.value() : std::string();
    };
    // Pending deltas count: nothing was written yet.
    EXPECT_EQ(manifest("a").segments.size(), 1u);
    EXPECT_EQ(check(make_row(0, "z")), "a");
    // other_forty shares forty's key bytes but not its hash, so it is no duplicate.
    EXPECT_EQ(check(make_row(2, other_forty)), "");
    EXPECT_EQ(check(make_row(2, forty)), "s");
    // Row 2 already holds the empty text, yet a new empty text is no duplicate.
    EXPECT_EQ(check(make_row(2, "")), "");
    // The row itself, unchanged, is no duplicate of itself.
    EXPECT_EQ(check(make_row(0, forty)), "a");
    RowImage same = make_row(0, forty);
    // Passing the row as its own old row excludes it from the check.
    EXPECT_EQ(check(same, &same), "");
    finish_index_batch(true);
    EXPECT_EQ(check(make_row(2, forty)), "s");
    EXPECT_EQ(check(make_row(1, "w")), "a");
    // A duplicate already in the table refuses the unique index.
    insert({make_row(1, "w")});
    finish_index_batch(true);
    // Two rows now hold a = 1, so the unique index cannot be created.
    EXPECT_EQ(create_index_files("db", "t", "a", schema_, true), CreateIndexResult::DuplicateValues);
}

TEST_F(SqlIndexTest, AMarkerLeftByAKilledBatchRebuildsTheIndexesWhenTheTableIsOpened) {
    ASSERT_TRUE(build_index("db", "t", "a", schema_).ok());
    ASSERT_TRUE(build_index("db", "t", "a~s", schema_).ok());
    insert({make_row(4, "four"), make_row(9, "nine")});
    // The process dies with its deltas pending: only the marker is left.
    discard_index_deltas("db", "t");
    ASSERT_TRUE(fs::exists(table_file("t_~stale.idx")));
    // While the marker is present, lookups fail rather than answer from an index that misses rows.
    EXPECT_FALSE(index_lookup("db", "t", "a", *index_key_for(schema_, "a", make_row(4)), 0).ok());
    // Loading the schema rebuilds every index of the table and removes the marker.
    Result<std::optional<TableSchema>> loaded = load_schema("db", "t");
    ASSERT_TRUE(loaded.ok() && loaded.value());
    EXPECT_FALSE(fs::exists(table_file("t_~stale.idx")));
    EXPECT_EQ(lookup("a", make_row(9)), std::vector<uint64_t>{2});
    EXPECT_EQ(lookup("a~s", make_row(4, "four")), std::vector<uint64_t>{1});
    // Index a was rebuilt into segment 2.
    EXPECT_EQ(manifest("a").segments, std::vector<uint32_t>{2});
    // Dropping the table takes the marker and the index files with it.
    insert({make_row(5)});
    ASSERT_TRUE(drop_table_files("db", "t", &schema_).ok());
    discard_index_deltas("db", "t");
    EXPECT_TRUE(index_file_names().empty());
}

TEST_F(SqlIndexTest, DeltasOfAnIndexThatIsGoneAreDropped) {
    ASSERT_TRUE(build_index("db", "t", "a", schema_).ok());
    insert({make_row(1)});
    // Only the manifest is removed; finishing the batch drops the deltas for index a and leaves
    // the old segment file as it was.
    ASSERT_TRUE(fs::remove(table_file("t_a.idx")));
    finish_index_batch(true);
    EXPECT_EQ(index_file_names(), std::vector<std::string>{"t_a.idx.seg000001"});
}

TEST_F(SqlIndexTest, WithoutBatchingEveryRowWritesItsDeltasAtOnceAndTraces) {
    ASSERT_TRUE(build_index("db", "t", "a", schema_).ok());
    EngineConfig config = engine_config();
    config.index_delta_batch = false;
    config.idx_trace = true;
    install_engine_config(config);
    ::testing::internal::CaptureStderr();
    insert({make_row(1), make_row(2)});
    std::string trace = ::testing::internal::GetCapturedStderr();
    // Without batching, each row's deltas become a segment at once: 2 and 3 after the build's 1.
    EXPECT_EQ(manifest("a").segments, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(trace,
              "idx-trace mode=delta-write field=a seg=2 count=1 row=1..1\n"
              "idx-trace mode=delta-write field=a seg=3 count=1 row=2..2\n");
}

TEST_F(SqlIndexTest, EverySixtyFourthChangeQueuesTheIndexForCompactionAfterTheBatch) {
    ASSERT_TRUE(build_index("db", "t", "a", schema_).ok());
    EngineConfig config = engine_config();
    config.index_delta_batch = false;
    install_engine_config(config);
    std::vector<RowImage> rows;
    // Sixty-four single-row delta segments plus the built one make 65, and the sixty-fourth change
    // queues "db.t.a".
    for (int32_t k = 0; k < 64; ++k) rows.push_back(make_row(k));
    insert(rows);
    EXPECT_EQ(queued_compactions(), std::vector<std::string>{"db.t.a"});
    EXPECT_EQ(manifest("a").segments.size(), 65u);
    finish_index_batch(true);
    EXPECT_TRUE(queued_compactions().empty());
    // Finishing the batch runs the queued compaction, which merges all 65 into segment 66; the
    // value 40 is in row 41.
    EXPECT_EQ(manifest("a").segments, std::vector<uint32_t>{66});
    EXPECT_EQ(lookup("a", make_row(40)), std::vector<uint64_t>{41});
}

TEST(SqlIndexSettingsTest, SettingsAreReadLikeTheOthers) {
    // Settings come from a fake environment lookup and the text of an env file.
    auto read = [](std::map<std::string, std::string> env, std::string file = "") {
        ConfigSources sources;
        sources.environment = [env](std::string_view name) -> std::optional<std::string> {
            auto it = env.find(std::string(name));
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        sources.env_file_text = std::move(file);
        return read_engine_config(sources, nullptr);
    };
    EngineConfig defaults = read({});
    EXPECT_TRUE(defaults.index_delta_batch);
    EXPECT_FALSE(defaults.idx_trace);
    EXPECT_EQ(defaults.idx_build_mem_mb, 64);
    EXPECT_EQ(defaults.idx_scan_mem_mb, 64);
    EngineConfig set = read({{"QXDB_INDEX_DELTA_BATCH", "0"}, {"QXDB_IDX_TRACE", "1"}, {"QXDB_IDX_BUILD_MEM_MB", "8"}},
                            "QXDB_IDX_SCAN_MEM_MB = 16\n");
    EXPECT_FALSE(set.index_delta_batch);
    EXPECT_TRUE(set.idx_trace);
    EXPECT_EQ(set.idx_build_mem_mb, 8);
    EXPECT_EQ(set.idx_scan_mem_mb, 16);
    // "off" is not read as a switch, so delta batching keeps its default; a build memory of 0 also
    // falls back to 64.
    EngineConfig odd = read({{"QXDB_INDEX_DELTA_BATCH", "off"}, {"QXDB_IDX_TRACE", "0"}, {"QXDB_IDX_BUILD_MEM_MB", "0"}});
    EXPECT_TRUE(odd.index_delta_batch);
    EXPECT_FALSE(odd.idx_trace);
    EXPECT_EQ(odd.idx_build_mem_mb, 64);
}

// Statements through the engine, over rows written by insert batches.
TEST_F(SqlIndexTest, Statements) {
    // Rows hold a = 3, 1, 3 and s = "c", "a", "b": a has a duplicate, s has none.
    insert({make_row(3, "c"), make_row(1, "a"), make_row(3, "b")});
    finish_index_batch(true);
    std::unique_ptr<DbEngine> engine = db_open(dir_.string());
    auto run = [&](const std::string& sql) {
        std::string text;
        ExecRequest request;
        request.database = "db";
        request.text = &text;
        db_execute(engine.get(), request, sql);
        return text;
    };
    // The refused unique index leaves no manifest behind.
    EXPECT_EQ(run("CREATE UNIQUE INDEX ux ON t(a)"), "ERROR: duplicate values exist, cannot create unique index\n");
    EXPECT_FALSE(fs::exists(table_file("t_a.idx")));
    // The field name is matched regardless of case, and a unique index writes a ".uq" file holding
    // "1".
    EXPECT_EQ(run("CREATE UNIQUE INDEX ux ON t(S)"), "OK\n");
    EXPECT_EQ(read_bytes(table_file("t_s.idx.uq")), "1");
    EXPECT_EQ(run("CREATE INDEX ON t(a, s)"), "OK\n");
    EXPECT_TRUE(fs::exists(table_file("t_a~s.idx")));
    EXPECT_EQ(run("SHOW INDEX FROM t"),
              "---------------------------------------------------------------------------------------------------------------\n"
              "| table                           | field                                    | unique | segments |    entries |\n"
              "---------------------------------------------------------------------------------------------------------------\n"
              "| t                               | a,s                                      | no     |        1 |          3 |\n"
              "| t                               | s                                        | yes    |        1 |          3 |\n"
              "---------------------------------------------------------------------------------------------------------------\n");
    // Rebuilding s alone and then every index gives s segment 3.
    EXPECT_EQ(run("REBUILD INDEX ON t(s); REBUILD INDEX"), "OK\nOK\n");
    EXPECT_EQ(manifest("s").segments, std::vector<uint32_t>{3});
    EXPECT_TRUE(fs::exists(table_file("t_s.idx.uq")));
    EXPECT_EQ(run("TRUNCATE TABLE t"), "OK\n");
    // TRUNCATE writes segment 4 as an empty file and keeps the unique marker.
    EXPECT_EQ(fs::file_size(table_file("t_s.idx.seg000004")), 0u);
    EXPECT_TRUE(fs::exists(table_file("t_s.idx.uq")));
    // The first drop removes the composite index, so the second finds nothing.
    EXPECT_EQ(run("DROP INDEX ix ON t(a,s); DROP INDEX ON t(a, s)"), "OK\nERROR: index not found\n");
    EXPECT_EQ(run("CREATE TABLE u (n INT, tag STRING(8), UNIQUE INDEX(Tag), KEY (n))"), "OK\n");
    EXPECT_TRUE(fs::exists(table_file("u_tag.idx.uq")));
    // Inline index names also match regardless of case, and the KEY on n writes a manifest with
    // next_id 2 and segment 1.
    EXPECT_EQ(read_bytes(dir_ / "db" / "u_n.idx"), "MIDX" + u32le(3) + u32le(2) + u32le(1) + u32le(1));
    // An inline index naming an unknown field refuses the whole statement, and no table file is
    // written.
    EXPECT_EQ(run("CREATE TABLE v (n INT, INDEX(m))"), "ERROR: field not found in inline index\n");
    EXPECT_FALSE(fs::exists(table_file("v.struct")));
    EXPECT_EQ(run("DROP TABLE u"), "OK\n");
    EXPECT_FALSE(fs::exists(table_file("u_tag.idx.uq")));
    EXPECT_FALSE(fs::exists(table_file("u_n.idx.seg000001")));
}

}  // namespace
}  // namespace vok::sql::test
