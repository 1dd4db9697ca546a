// Row rewrites of both storage kinds, checked byte by byte: row ids stay,
// changed rows of a versioned table become appended records, deletions
// become marked entries, unchanged rows keep their entries, a fixed-v1
// table is compacted; and the rebuild of a missing t.off with the recovery
// of what a killed rewrite or rebuild left.
#include "sql/table_rewrite.h"

#include <gtest/gtest.h>

#include <map>

#include "sql/insert_batch.h"
#include "sql/off_rebuild.h"
#include "sql/table_recovery.h"
#include "sql_test_support.h"

namespace vok::sql::test {
namespace {

// n INT, tag STRING(7): 12-byte rows.
TableSchema fixed_schema() {
    TableSchema s;
    s.name = "fixed";
    s.fields = {field("n", FieldType::Int, 4), field("tag", FieldType::String, 8)};
    EXPECT_TRUE(pack_fields(s).ok());
    return s;
}

RowImage note(const TableSchema& s, int32_t id, std::string_view name, std::string_view body) {
    RowImage row(s.row_size);
    set_int(row, s.fields[0], id);
    set_text(row, s.fields[1], name);
    set_text(row, s.fields[2], body);
    return row;
}

RowImage tagged(const TableSchema& s, int32_t n, std::string_view tag) {
    RowImage row(s.row_size);
    set_int(row, s.fields[0], n);
    set_text(row, s.fields[1], tag);
    return row;
}

std::string entry_bytes(uint64_t offset, uint64_t stamp, bool deleted) {
    return u64le(offset) + u64le(stamp) + std::string(1, deleted ? '\1' : '\0') + std::string(7, '\0');
}

// A rewriter that answers from a table of row ids (Skip for the others)
// and writes the new image for Update; it records what `written` saw.
struct Scripted {
    std::map<uint64_t, RowAction> actions;
    std::map<uint64_t, RowImage> images;
    std::vector<uint64_t> asked;
    std::vector<std::pair<uint64_t, OffEntry>> written;

    RowRewriter rewriter() {
        RowRewriter r;
        r.decide = [this](const VisitedRow& v, RowImage& out) -> Result<RowAction> {
            asked.push_back(v.row_id);
            auto found = actions.find(v.row_id);
            if (found == actions.end()) return RowAction::Skip;
            if (found->second == RowAction::Update) out = images.count(v.row_id) ? images[v.row_id] : v.row;
            return found->second;
        };
        r.written = [this](const VisitedRow& v, const OffEntry& e, const RowImage*) {
            written.emplace_back(v.row_id, e);
            return Status::success();
        };
        return r;
    }
};

class SqlTableRewriteTest : public SqlDataDirTest {
protected:
    // The notes table with four rows; row 2 has a long body in t.lob.
    void create_notes() {
        TableSchema s = notes_schema();
        ASSERT_TRUE(create_table_files("db", "notes", s, TableDefaults{}).ok());
        Result<InsertBatch> batch = InsertBatch::open("db", "notes", s);
        ASSERT_TRUE(batch.ok());
        ASSERT_TRUE(batch->append(note(s, 1, "one", "a")).ok());
        ASSERT_TRUE(batch->append(note(s, 2, "two", std::string(300, 'b'))).ok());
        ASSERT_TRUE(batch->append(note(s, 3, "three", "c")).ok());
        ASSERT_TRUE(batch->append(note(s, 4, "four", "d")).ok());
        ASSERT_TRUE(batch->finish().ok());
    }

    // The fixed table: t.struct and three raw rows, no t.off.
    void create_fixed() {
        TableSchema s = fixed_schema();
        ASSERT_TRUE(save_schema("db", "fixed", s).ok());
        std::string rows;
        for (int n = 1; n <= 3; ++n) rows += tagged(s, n, "r" + std::to_string(n)).bytes();
        write_bytes(table_file("fixed.data"), rows);
    }

    RowImage read_back(const std::string& table, const TableSchema& s, uint64_t row_id) {
        Result<std::optional<OffEntry>> entry = read_off_entry("db", table, row_id);
        EXPECT_TRUE(entry.ok() && entry->has_value() && !(*entry)->deleted) << "row id " << row_id;
        platform::File data = platform::File::open(table_file(table + ".data").string(), platform::FileMode::Read);
        LobReader lob(table_file(table + ".lob").string());
        RowImage row;
        if (entry.ok() && entry->has_value()) {
            EXPECT_TRUE(read_row(data, storage_format(data), (*entry)->offset, s, row, &lob).ok());
        }
        return row;
    }

    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        for (const char* name : {"notes.off.tmp", "notes.data.tmp", "notes.vac", "fixed.off.tmp", "fixed.data.tmp",
                                 "fixed.vac", "notes.attr", "fixed.attr"})
            if (fs::exists(table_file(name))) found.push_back(name);
        return found;
    }
};

TEST_F(SqlTableRewriteTest, VarRewriteActsPerRowAndKeepsRowIds) {
    create_notes();
    TableSchema s = notes_schema();
    std::string old_off = read_bytes(table_file("notes.off"));
    std::string old_data = read_bytes(table_file("notes.data"));
    std::string old_lob = read_bytes(table_file("notes.lob"));
    write_bytes(table_file("notes.attr"), "derived from the old rows");
    uint64_t old_stamp = u64_at(old_off, 8);

    Scripted script;
    const std::string long_body(400, 'L');
    script.actions = {{1, RowAction::Update}, {2, RowAction::Delete}, {3, RowAction::Update}};
    script.images[1] = note(s, 10, "one", long_body);  // changed
    // Row 3 is "updated" to the very image it has.
    Result<RewriteCounts> counts = rewrite_table_var_storage("db", "notes", s, script.rewriter());
    ASSERT_TRUE(counts.ok()) << counts.message();
    EXPECT_EQ(*counts, (RewriteCounts{3, 1, 1}));
    EXPECT_EQ(script.asked, (std::vector<uint64_t>{1, 2, 3, 4}));

    // t.data only grew: the old bytes, then one record for row 1.
    std::string data = read_bytes(table_file("notes.data"));
    ASSERT_GT(data.size(), old_data.size());
    EXPECT_EQ(data.substr(0, old_data.size()), old_data);
    // The long text went to the end of t.lob.
    EXPECT_EQ(read_bytes(table_file("notes.lob")), old_lob + long_body);

    const struct {
        uint64_t row_id;
        const char* what;
    } cases[] = {{1, "appended"}, {2, "deleted"}, {3, "kept"}, {4, "kept"}};
    std::string off = read_bytes(table_file("notes.off"));
    ASSERT_EQ(off.size(), old_off.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row_id);
        std::string now = off.substr((c.row_id - 1) * 24, 24);
        std::string before = old_off.substr((c.row_id - 1) * 24, 24);
        if (std::string(c.what) == "kept") {
            EXPECT_EQ(now, before);
        } else if (std::string(c.what) == "deleted") {
            EXPECT_EQ(u64_at(now, 0), 0u);
            EXPECT_GT(u64_at(now, 8), old_stamp);
            EXPECT_EQ(now.substr(16), std::string(1, '\1') + std::string(7, '\0'));
        } else {
            EXPECT_EQ(u64_at(now, 0), old_data.size());
            EXPECT_GT(u64_at(now, 8), old_stamp);
            EXPECT_EQ(now.substr(16), std::string(8, '\0'));
        }
    }
    EXPECT_EQ(read_back("notes", s, 1), note(s, 10, "one", long_body));
    EXPECT_EQ(read_back("notes", s, 3), note(s, 3, "three", "c"));
    // The caller was told of the changed and the deleted row with their
    // new entries.
    ASSERT_EQ(script.written.size(), 2u);
    EXPECT_EQ(script.written[0].first, 1u);
    EXPECT_EQ(script.written[0].second.offset, old_data.size());
    EXPECT_EQ(script.written[1].first, 2u);
    EXPECT_TRUE(script.written[1].second.deleted);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    // A deleted row is not visited again, and its entry is copied as it is.
    Scripted again;
    again.actions = {{4, RowAction::Delete}};
    ASSERT_TRUE(rewrite_table_var_storage("db", "notes", s, again.rewriter()).ok());
    EXPECT_EQ(again.asked, (std::vector<uint64_t>{1, 3, 4}));
    std::string after = read_bytes(table_file("notes.off"));
    EXPECT_EQ(after.substr(0, 72), off.substr(0, 72));
    EXPECT_EQ(after[24 * 3 + 16], '\1');
}

TEST_F(SqlTableRewriteTest, VarRewriteWithoutChangesOrWithAFailureCommitsNothing) {
    create_notes();
    TableSchema s = notes_schema();
    std::string old_off = read_bytes(table_file("notes.off"));
    std::string old_data = read_bytes(table_file("notes.data"));

    // Nothing matched, or matched rows left as they were: no write at all.
    for (RowAction action : {RowAction::Skip, RowAction::Update}) {
        Scripted script;
        for (uint64_t id = 1; id <= 4; ++id) script.actions[id] = action;
        Result<RewriteCounts> counts = rewrite_table_var_storage("db", "notes", s, script.rewriter());
        ASSERT_TRUE(counts.ok());
        EXPECT_EQ(counts->changed + counts->deleted, 0u);
        EXPECT_EQ(read_bytes(table_file("notes.off")), old_off);
        EXPECT_EQ(read_bytes(table_file("notes.data")), old_data);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }

    // A row changed, then the caller fails on a later one: the appended
    // record stays behind as dead space, but no entry points at it.
    RowRewriter failing;
    failing.decide = [&](const VisitedRow& v, RowImage& out) -> Result<RowAction> {
        if (v.row_id == 3) return Status::failure("duplicate value");
        out = note(s, 99, "x", "y");
        return RowAction::Update;
    };
    Result<RewriteCounts> failed = rewrite_table_var_storage("db", "notes", s, failing);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.message(), "duplicate value");
    EXPECT_EQ(read_bytes(table_file("notes.off")), old_off);
    EXPECT_GT(read_bytes(table_file("notes.data")).size(), old_data.size());
    EXPECT_EQ(read_back("notes", s, 1), note(s, 1, "one", "a"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    // An image of the wrong size is refused the same way.
    RowRewriter wrong_size;
    wrong_size.decide = [](const VisitedRow&, RowImage& out) -> Result<RowAction> {
        out = RowImage(3);
        return RowAction::Update;
    };
    EXPECT_FALSE(rewrite_table_var_storage("db", "notes", s, wrong_size).ok());
    EXPECT_EQ(read_bytes(table_file("notes.off")), old_off);
}

TEST_F(SqlTableRewriteTest, StopLeavesTheRestUnmatched) {
    create_notes();
    TableSchema s = notes_schema();
    Scripted script;
    script.actions = {{1, RowAction::Delete}, {2, RowAction::Stop}, {3, RowAction::Delete}};
    Result<RewriteCounts> counts = rewrite_table_var_storage("db", "notes", s, script.rewriter());
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(*counts, (RewriteCounts{1, 0, 1}));
    EXPECT_EQ(script.asked, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(read_back("notes", s, 3), note(s, 3, "three", "c"));
}

TEST_F(SqlTableRewriteTest, ReadErrorOnTheOldOffsetsIsLogged) {
    create_notes();
    TableSchema s = notes_schema();
    // Reading this process's memory at offset 0 fails with an I/O error.
    fs::remove(table_file("notes.off"));
    fs::create_symlink("/proc/self/mem", table_file("notes.off"));
    Scripted script;
    EXPECT_FALSE(rewrite_table_var_storage("db", "notes", s, script.rewriter()).ok());
    EXPECT_NE(err_log().find("rewrite_table_var_storage: ferror on off_src db=db tbl=notes\n"), std::string::npos)
        << err_log();
    EXPECT_FALSE(fs::exists(table_file("notes.off.tmp")));
}

TEST_F(SqlTableRewriteTest, FixedRewriteCompactsDataAndMarksDeletions) {
    create_fixed();
    TableSchema s = fixed_schema();
    const uint32_t rs = s.row_size;
    Scripted script;
    script.actions = {{1, RowAction::Delete}, {2, RowAction::Update}};
    script.images[2] = tagged(s, 20, "twenty");
    Result<RewriteCounts> counts = rewrite_table_fixed_storage("db", "fixed", s, script.rewriter());
    ASSERT_TRUE(counts.ok()) << counts.message();
    EXPECT_EQ(*counts, (RewriteCounts{2, 1, 1}));

    // The missing t.off was rebuilt first (one stamp for all three rows),
    // then row 1 left t.data and the others moved up.
    EXPECT_NE(err_log().find("rebuild_off: rebuilt t.off db=db tbl=fixed format=fixed-v1 rows=3"), std::string::npos);
    EXPECT_EQ(read_bytes(table_file("fixed.data")),
              std::string(tagged(s, 20, "twenty").bytes()) + std::string(tagged(s, 3, "r3").bytes()));
    std::string off = read_bytes(table_file("fixed.off"));
    ASSERT_EQ(off.size(), 72u);
    uint64_t rebuilt = u64_at(off, 56);
    uint64_t deleted_stamp = u64_at(off, 8);
    EXPECT_GT(deleted_stamp, rebuilt);
    EXPECT_EQ(off.substr(0, 24), entry_bytes(0, deleted_stamp, true));
    EXPECT_EQ(u64_at(off, 24), 0u);
    EXPECT_GT(u64_at(off, 32), rebuilt);
    EXPECT_EQ(off.substr(48, 24), entry_bytes(rs, rebuilt, false));
    EXPECT_EQ(read_back("fixed", s, 3), tagged(s, 3, "r3"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    // A second rewrite copies the deleted entry and moves nothing that
    // is kept: rows at offset 0 are live here.
    Scripted again;
    again.actions = {{3, RowAction::Update}};
    again.images[3] = tagged(s, 30, "thirty");
    ASSERT_TRUE(rewrite_table_fixed_storage("db", "fixed", s, again.rewriter()).ok());
    EXPECT_EQ(again.asked, (std::vector<uint64_t>{2, 3}));
    std::string off2 = read_bytes(table_file("fixed.off"));
    EXPECT_EQ(off2.substr(0, 48), off.substr(0, 48));
    EXPECT_EQ(u64_at(off2, 48), rs);
    EXPECT_EQ(read_back("fixed", s, 3), tagged(s, 30, "thirty"));
    EXPECT_EQ(read_back("fixed", s, 2), tagged(s, 20, "twenty"));

    // The versioned rewrite refuses fixed-v1 storage and the other way round.
    EXPECT_FALSE(rewrite_table_var_storage("db", "fixed", s, again.rewriter()).ok());
    create_notes();
    EXPECT_FALSE(rewrite_table_fixed_storage("db", "notes", notes_schema(), again.rewriter()).ok());
}

TEST_F(SqlTableRewriteTest, MissingOffIsRebuiltFromData) {
    TableSchema notes = notes_schema();
    TableSchema fixed = fixed_schema();
    RowImage a = note(notes, 1, "a", "x");
    RowImage b = note(notes, 2, "bb", "yy");
    auto v2_record = [&](const RowImage& row) {
        std::string body;
        EXPECT_TRUE(encode_var_v2(notes, row, nullptr, body).ok());
        return u32le(static_cast<uint32_t>(body.size())) + body;
    };
    std::string ra = v2_record(a);
    std::string rb = v2_record(b);
    std::string trimmed = std::string(encode_trimmed(a));
    std::string fixed_rows = std::string(tagged(fixed, 1, "p").bytes()) + std::string(tagged(fixed, 2, "q").bytes());
    const struct {
        const char* what;
        bool fixed;
        std::string data;
        std::vector<uint64_t> offsets;
        std::string logged;  // a piece of the engine log, or empty
    } cases[] = {
        {"var-v2 records", false, data_header(2) + ra + rb, {8, 8 + ra.size()}, ""},
        {"header only", false, data_header(2), {}, ""},
        {"record cut short at the end", false, data_header(2) + ra + rb.substr(0, rb.size() - 1), {8},
         "rebuild_off: stopped at a record that does not decode db=db tbl=t offset=" + std::to_string(8 + ra.size())},
        {"count cut short", false, data_header(2) + ra + "\x01", {8}, "stopped at a record"},
        // Nothing after a damaged record is trusted, good records included.
        {"damaged record in the middle", false, data_header(2) + u32le(2) + "zz" + ra, {}, "rows=0"},
        {"format 1", false, data_header(1) + u32le(static_cast<uint32_t>(trimmed.size())) + trimmed, {8}, ""},
        {"fixed-v1 rows", true, fixed_rows, {0, fixed.row_size}, ""},
        {"fixed-v1 partial row", true, fixed_rows + "xyz", {0, fixed.row_size},
         "rebuild_off: partial row at the end left out db=db tbl=t bytes=3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir_ / "err.log");
        const TableSchema& s = c.fixed ? fixed : notes;
        ASSERT_TRUE(save_schema("db", "t", s).ok());
        write_bytes(table_file("t.data"), c.data);
        fs::remove(table_file("t.off"));
        write_bytes(table_file("t.attr"), "old");
        ASSERT_TRUE(ensure_off_file("db", "t", s).ok());
        std::string off = read_bytes(table_file("t.off"));
        ASSERT_EQ(off.size(), c.offsets.size() * 24);
        for (size_t i = 0; i < c.offsets.size(); ++i)
            EXPECT_EQ(off.substr(i * 24, 24), entry_bytes(c.offsets[i], u64_at(off, 8), false)) << i;
        if (!c.logged.empty()) {
            EXPECT_NE(err_log().find(c.logged), std::string::npos) << err_log();
        }
        EXPECT_FALSE(fs::exists(table_file("t.vac")));
        EXPECT_FALSE(fs::exists(table_file("t.attr")));
        // With a t.off there, nothing is rebuilt.
        write_bytes(table_file("t.off"), "");
        ASSERT_TRUE(ensure_off_file("db", "t", s).ok());
        EXPECT_EQ(read_bytes(table_file("t.off")), "");
    }

    // An insert into a table without t.off continues after the rows t.data
    // holds.
    write_bytes(table_file("t.data"), data_header(2) + ra + rb);
    ASSERT_TRUE(save_schema("db", "t", notes).ok());
    fs::remove(table_file("t.off"));
    Result<InsertBatch> batch = InsertBatch::open("db", "t", notes);
    ASSERT_TRUE(batch.ok());
    EXPECT_EQ(batch->next_row_id(), 3u);
}

TEST_F(SqlTableRewriteTest, MarkersLeftByAKilledProcessAreSettledWhenTheTableIsOpened) {
    TableSchema s = fixed_schema();
    const std::string old_data = "old rows....";
    const std::string new_data = "new rows....";
    const std::string old_off = entry_bytes(0, 5, false);
    const std::string new_off = entry_bytes(0, 6, false);
    const struct {
        const char* what;
        const char* marker;  // t.vac, or none
        bool data_tmp;       // t.data.tmp (new_data) is still there
        bool off_tmp;        // t.off.tmp (new_off) is still there
        bool data_renamed;   // t.data holds new_data already
        bool off_present;
        std::string data_after;
        std::string off_after;  // "" for no t.off
        bool marker_after;
    } cases[] = {
        {"killed before either rename", "fixed-commit\n", true, true, false, true, new_data, new_off, false},
        {"killed between the renames", "fixed-commit\n", false, true, true, true, new_data, new_off, false},
        {"killed before removing the marker", "fixed-commit\n", false, false, true, true, new_data, old_off, false},
        // Without the marker the temporary files were never whole.
        {"killed while writing the new files", nullptr, true, true, false, true, old_data, old_off, false},
        {"rebuild finished", "off-rebuild\n", false, false, false, true, old_data, old_off, false},
        // The rebuild itself is redone when t.off is needed.
        {"rebuild cut short", "off-rebuild\n", false, false, false, false, old_data, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* name : {"t.vac", "t.data.tmp", "t.off.tmp", "t.off"}) fs::remove(table_file(name));
        ASSERT_TRUE(save_schema("db", "t", s).ok());
        if (c.marker) write_bytes(table_file("t.vac"), c.marker);
        write_bytes(table_file("t.data"), c.data_renamed ? new_data : old_data);
        if (c.off_present) write_bytes(table_file("t.off"), old_off);
        if (c.data_tmp) write_bytes(table_file("t.data.tmp"), new_data);
        if (c.off_tmp) write_bytes(table_file("t.off.tmp"), new_off);

        Result<std::optional<TableSchema>> loaded = load_schema("db", "t");
        ASSERT_TRUE(loaded.ok() && loaded->has_value()) << loaded.message();
        EXPECT_EQ(read_bytes(table_file("t.data")), c.data_after);
        EXPECT_EQ(fs::exists(table_file("t.off")), !c.off_after.empty());
        if (!c.off_after.empty()) {
            EXPECT_EQ(read_bytes(table_file("t.off")), c.off_after);
        }
        EXPECT_EQ(fs::exists(table_file("t.vac")), c.marker_after);
    }
    // The cut-short rebuild is redone, and its marker goes with it.
    ASSERT_TRUE(ensure_off_file("db", "t", s).ok());
    EXPECT_EQ(read_bytes(table_file("t.off")).size(), 24u);
    EXPECT_FALSE(fs::exists(table_file("t.vac")));
}

}  // namespace
}  // namespace vok::sql::test
