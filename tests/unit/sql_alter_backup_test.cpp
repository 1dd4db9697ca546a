// ALTER TABLE backups: making, undoing and finishing them leave exactly
// the expected files with exactly the expected bytes, an undo cut short is
// completed, and a marker left by a killed process undoes the ALTER when
// the table is next opened - but not while this process runs it.
#include "sql/alter_backup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sql_test_support.h"

namespace vok::sql::test {
namespace {

TableSchema one_int_schema(const std::string& name) {
    TableSchema s;
    s.name = name;
    FieldDef f;
    f.name = "n";
    f.type = FieldType::Int;
    f.size = 4;
    s.fields = {f};
    EXPECT_TRUE(pack_fields(s).ok());
    return s;
}

class SqlAlterBackupTest : public SqlDataDirTest {
protected:
    // t: every file with content of its own; without_defaults leaves
    // t.defaults out.
    void create_table(bool without_defaults = false) {
        ASSERT_TRUE(save_schema("db", "t", one_int_schema("t")).ok());
        before_struct_ = read_bytes(table_file("t.struct"));
        write_bytes(table_file("t.data"), "old data");
        write_bytes(table_file("t.off"), "old off");
        write_bytes(table_file("t.lob"), "lob");
        if (!without_defaults) write_bytes(table_file("t.defaults"), "n\t5\t\n");
    }

    // What an ALTER does to the files.
    void alter_files() {
        TableSchema altered = one_int_schema("t");
        altered.fields[0].name = "m";
        ASSERT_TRUE(save_schema("db", "t", altered).ok());
        write_bytes(table_file("t.data"), "new data, longer");
        write_bytes(table_file("t.off"), "new off");
        write_bytes(table_file("t.defaults"), "m\t6\t\n");
        write_bytes(table_file("t.attr"), "built from the new rows");
    }

    // The names in D/db, sorted.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_ / "db")) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    void expect_before(bool with_defaults = true) {
        EXPECT_EQ(read_bytes(table_file("t.struct")), before_struct_);
        EXPECT_EQ(read_bytes(table_file("t.data")), "old data");
        EXPECT_EQ(read_bytes(table_file("t.off")), "old off");
        EXPECT_EQ(read_bytes(table_file("t.lob")), "lob");
        if (with_defaults) {
            EXPECT_EQ(read_bytes(table_file("t.defaults")), "n\t5\t\n");
        }
    }

    const std::vector<std::string> table_files_ = {"t.data", "t.defaults", "t.lob", "t.off", "t.struct"};
    std::string before_struct_;
};

TEST_F(SqlAlterBackupTest, BackupsAndMarkerThenFinishKeepsTheAlter) {
    create_table();
    {
        Result<AlterBackup> backup = AlterBackup::make("db", "t");
        ASSERT_TRUE(backup.ok()) << backup.message();
        EXPECT_EQ(files(), (std::vector<std::string>{"t.alter.commit", "t.data", "t.data.bak", "t.defaults",
                                                     "t.defaults.bak", "t.lob", "t.off", "t.off.bak", "t.struct",
                                                     "t.struct.bak"}));
        EXPECT_EQ(read_bytes(table_file("t.alter.commit")), "tbl=t\n");
        EXPECT_EQ(read_bytes(table_file("t.data.bak")), "old data");
        EXPECT_EQ(read_bytes(table_file("t.off.bak")), "old off");
        EXPECT_EQ(read_bytes(table_file("t.struct.bak")), before_struct_);
        EXPECT_EQ(read_bytes(table_file("t.defaults.bak")), "n\t5\t\n");

        // Opening the table meanwhile is the ALTER's own business.
        alter_files();
        Result<std::optional<TableSchema>> loaded = load_schema("db", "t");
        ASSERT_TRUE(loaded.ok() && loaded->has_value());
        EXPECT_EQ((*loaded)->fields[0].name, "m");

        ASSERT_TRUE(backup->finish().ok());
        EXPECT_FALSE(backup->finish().ok());
    }
    std::vector<std::string> expected = table_files_;
    expected.insert(expected.begin(), "t.attr");
    EXPECT_EQ(files(), expected);
    EXPECT_EQ(read_bytes(table_file("t.data")), "new data, longer");
}

TEST_F(SqlAlterBackupTest, UndoPutsBackEveryFileAndRemovesWhatTheAlterCreated) {
    const struct {
        const char* what;
        bool without_defaults;
        bool by_destructor;
    } cases[] = {
        {"undo", false, false},
        {"undo of a table that had no t.defaults", true, false},
        {"an ALTER left without finishing", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : files()) fs::remove(table_file(name));
        create_table(c.without_defaults);
        {
            Result<AlterBackup> backup = AlterBackup::make("db", "t");
            ASSERT_TRUE(backup.ok());
            EXPECT_EQ(read_bytes(table_file("t.alter.commit")),
                      c.without_defaults ? "tbl=t\nabsent=.defaults\n" : "tbl=t\n");
            alter_files();
            if (!c.by_destructor) {
                ASSERT_TRUE(backup->undo().ok());
            }
        }
        expect_before(!c.without_defaults);
        std::vector<std::string> expected = table_files_;
        if (c.without_defaults) expected.erase(expected.begin() + 1);
        EXPECT_EQ(files(), expected);
    }
}

TEST_F(SqlAlterBackupTest, MarkerLeftByAKilledProcessIsUndoneWhenTheTableIsOpened) {
    create_table();
    // A dead process's ALTER: backups, marker, and an undo cut short
    // after t.data and t.off were put back (their backups are gone).
    write_bytes(table_file("t.struct.bak"), before_struct_);
    write_bytes(table_file("t.defaults.bak"), "n\t5\t\n");
    write_bytes(table_file("t.alter.commit"), "tbl=t\n");
    alter_files();
    write_bytes(table_file("t.data"), "old data");
    write_bytes(table_file("t.off"), "old off");

    Result<std::optional<TableSchema>> loaded = load_schema("db", "t");
    ASSERT_TRUE(loaded.ok() && loaded->has_value()) << loaded.message();
    EXPECT_EQ((*loaded)->fields[0].name, "n");
    expect_before();
    EXPECT_EQ(files(), table_files_);
    EXPECT_NE(err_log().find("alter-undo: restored from backups db=db tbl=t\n"), std::string::npos);
}

TEST_F(SqlAlterBackupTest, TableThatCannotBeRestoredIsNotRead) {
    create_table();
    write_bytes(table_file("t.alter.commit"), "tbl=t\n");
    write_bytes(table_file("t.data.bak"), "old data");
    // t.data cannot be replaced: a directory with something in it.
    fs::remove(table_file("t.data"));
    fs::create_directories(table_file("t.data") / "x");
    EXPECT_FALSE(load_schema("db", "t").ok());
    EXPECT_TRUE(fs::exists(table_file("t.alter.commit")));
    EXPECT_NE(err_log().find("alter-undo: failed db=db tbl=t: cannot restore"), std::string::npos) << err_log();
    // Once it can, the next open restores it.
    fs::remove_all(table_file("t.data"));
    ASSERT_TRUE(load_schema("db", "t").ok());
    expect_before();
    EXPECT_EQ(files(), table_files_);
}

TEST_F(SqlAlterBackupTest, FailedOrRefusedBackupLeavesNoBackups) {
    create_table();
    // The copy of t.off cannot be written: its temporary name is taken.
    fs::create_directory(table_file("t.off.bak.tmp"));
    EXPECT_FALSE(AlterBackup::make("db", "t").ok());
    fs::remove(table_file("t.off.bak.tmp"));
    EXPECT_EQ(files(), table_files_);
    EXPECT_NE(err_log().find("alter-backup: backup failed db=db tbl=t file="), std::string::npos) << err_log();

    // A marker that is there already guards the only copy of an older
    // state: nothing is written over.
    write_bytes(table_file("t.alter.commit"), "tbl=t\n");
    write_bytes(table_file("t.data.bak"), "older data");
    EXPECT_FALSE(AlterBackup::make("db", "t").ok());
    EXPECT_EQ(read_bytes(table_file("t.data.bak")), "older data");
}

TEST_F(SqlAlterBackupTest, StaleBackupOfAFileThatIsGoneIsNotRestored) {
    // An earlier ALTER died while backing up and left t.defaults.bak; the
    // table has no t.defaults now.
    create_table(true);
    write_bytes(table_file("t.defaults.bak"), "stale");
    Result<AlterBackup> backup = AlterBackup::make("db", "t");
    ASSERT_TRUE(backup.ok());
    EXPECT_FALSE(fs::exists(table_file("t.defaults.bak")));
    alter_files();
    ASSERT_TRUE(backup->undo().ok());
    EXPECT_FALSE(fs::exists(table_file("t.defaults")));
}

TEST_F(SqlAlterBackupTest, DroppingTheTableTakesMarkerAndBackups) {
    create_table();
    Result<AlterBackup> backup = AlterBackup::make("db", "t");
    ASSERT_TRUE(backup.ok());
    TableSchema s = one_int_schema("t");
    ASSERT_TRUE(drop_table_files("db", "t", &s).ok());
    EXPECT_EQ(files(), std::vector<std::string>{});
    // A new table of the name starts clean even beside markers a DROP cut
    // short left.
    write_bytes(table_file("t.alter.commit"), "tbl=t\n");
    write_bytes(table_file("t.vac"), "fixed-commit\n");
    ASSERT_TRUE(create_table_files("db", "t", s, TableDefaults{}).ok());
    EXPECT_EQ(files(), table_files_);
}

}  // namespace
}  // namespace vok::sql::test
