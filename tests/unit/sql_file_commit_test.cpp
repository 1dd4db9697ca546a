// Atomic replacement of files: the new content arrives whole, a failure
// leaves the old file, and sync mode off still replaces.
#include "sql/file_commit.h"

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "sql_test_support.h"

namespace vok::sql::test {
namespace {

using SqlFileCommitTest = SqlDataDirTest;

// Replacing a longer file with a shorter one shows the file is swapped whole rather than
// overwritten in place, where the tail of the old bytes would survive; the sibling named with
// ".tmp" appended must be gone once the call succeeds.
TEST_F(SqlFileCommitTest, ReplacesTheFileAndLeavesNoTemporary) {
    fs::path final_path = dir_ / "admin.conf";
    write_bytes(final_path, "old content that is longer");
    ASSERT_TRUE(replace_file_atomically(final_path.string(), "new").ok());
    EXPECT_EQ(read_bytes(final_path), "new");
    EXPECT_FALSE(fs::exists(dir_ / "admin.conf.tmp"));

    // A file that did not exist before is created, and empty content is
    // content too.
    ASSERT_TRUE(replace_file_atomically((dir_ / "empty").string(), "").ok());
    // Existence alone is not enough here: the size check proves the empty content was written as a
    // real zero-length file.
    EXPECT_TRUE(fs::exists(dir_ / "empty"));
    EXPECT_EQ(fs::file_size(dir_ / "empty"), 0u);
}

// A directory sitting on the temporary name makes the open of the temporary fail before anything
// touches the final file.
TEST_F(SqlFileCommitTest, OldFileStaysWhenTheTemporaryCannotBeWritten) {
    fs::path final_path = dir_ / "users.conf";
    write_bytes(final_path, "old");
    fs::create_directory(dir_ / "users.conf.tmp");
    EXPECT_FALSE(replace_file_atomically(final_path.string(), "new").ok());
    EXPECT_EQ(read_bytes(final_path), "old");
    // The log line names the temporary path, which is the final path with ".tmp" appended.
    EXPECT_NE(err_log().find("replace_file_atomically: open failed tmp=" + final_path.string() + ".tmp"),
              std::string::npos);
}

TEST_F(SqlFileCommitTest, FailedRenameLeavesBothFilesAndIsLogged) {
    // The final name is a directory with something in it: it cannot be
    // replaced by a file.
    fs::path final_path = dir_ / "busy";
    // A non-empty directory at the final name cannot be replaced by a file, so the rename step
    // itself is what fails here.
    fs::create_directories(final_path / "inside");
    std::string tmp_path = tmp_path_for(final_path.string());
    platform::File tmp = platform::File::open(tmp_path, platform::FileMode::CreateTruncate);
    ASSERT_TRUE(tmp.write_at(0, "new"));
    // commit_tmp_file is driven directly with an already written temporary, so only the rename
    // path is exercised.
    EXPECT_FALSE(commit_tmp_file(tmp, tmp_path, final_path.string()));
    EXPECT_TRUE(fs::is_directory(final_path / "inside"));
    // The temporary keeps its bytes after the failed rename, so nothing written is lost.
    EXPECT_EQ(read_bytes(tmp_path), "new");
    EXPECT_NE(err_log().find("commit_tmp_file: rename failed tmp=" + tmp_path + " -> " + final_path.string() +
                             " errno="),
              std::string::npos)
        << err_log();
}

TEST_F(SqlFileCommitTest, MissingFileIsRefusedAndLogged) {
    // A default-constructed File holds no open file and is reported as NULL in the log.
    platform::File none;
    fs::path final_path = dir_ / "x";
    EXPECT_FALSE(commit_tmp_file(none, tmp_path_for(final_path.string()), final_path.string()));
    EXPECT_NE(err_log().find("commit_tmp_file: f is NULL path=" + final_path.string() + "\n"), std::string::npos);
}

TEST_F(SqlFileCommitTest, EverySyncModeReplaces) {
    for (SyncMode mode : {SyncMode::Off, SyncMode::Normal, SyncMode::Full}) {
        EngineConfig config = engine_config();
        config.sync_mode = mode;
        // sync_full_every is set in every round so Normal and Full run with the same setting; the
        // replacement must succeed whatever the mode.
        config.sync_full_every = 3;
        install_engine_config(config);
        fs::path final_path = dir_ / "dict.txt";
        write_bytes(final_path, "old");
        // The content names the mode, so a round that left the previous round's file would be
        // caught.
        std::string content = "mode " + std::to_string(static_cast<int>(mode));
        ASSERT_TRUE(replace_file_atomically(final_path.string(), content).ok());
        EXPECT_EQ(read_bytes(final_path), content);
        EXPECT_FALSE(fs::exists(dir_ / "dict.txt.tmp"));
    }
}

TEST_F(SqlFileCommitTest, CopiesWholeFilesOfAnySize) {
    // Sizes around the piece the copy reads at a time (1 MiB).
    for (size_t size : {size_t{0}, size_t{5}, size_t{1} << 20, (size_t{5} << 19) + 3}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        // The pattern shifts every 4096 bytes, so a piece copied to the wrong place or repeated
        // would not compare equal.
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
        write_bytes(dir_ / "from", bytes);
        write_bytes(dir_ / "to", "old");
        Result<bool> copied = copy_file_atomically((dir_ / "from").string(), (dir_ / "to").string());
        ASSERT_TRUE(copied.ok() && *copied);
        EXPECT_TRUE(read_bytes(dir_ / "to") == bytes);
        EXPECT_FALSE(fs::exists(dir_ / "to.tmp"));
    }
    // A missing source is no failure, and the target stays as it is.
    Result<bool> missing = copy_file_atomically((dir_ / "none").string(), (dir_ / "to").string());
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(*missing);
    EXPECT_TRUE(fs::exists(dir_ / "to"));
}

TEST(SqlFileCommitPathsTest, ParentDirectory) {
    EXPECT_EQ(parent_directory("/a/b/c.struct"), "/a/b");
    // A backslash counts as a separator just as a slash does.
    EXPECT_EQ(parent_directory("a\\b.off"), "a");
    // The parent of a name directly under the root is the root itself, and a bare name has "." as
    // its parent.
    EXPECT_EQ(parent_directory("/x"), "/");
    EXPECT_EQ(parent_directory("x"), ".");
    EXPECT_EQ(tmp_path_for("/a/t.off"), "/a/t.off.tmp");
}

// With sync mode Off nothing is synced, so even a closed file reports success; Normal and Full
// must fail on it.
TEST(SqlFileCommitPathsTest, SyncStreamOnAClosedFile) {
    platform::File closed;
    EXPECT_TRUE(sync_stream(closed, SyncMode::Off, 1));
    EXPECT_FALSE(sync_stream(closed, SyncMode::Normal, 1));
    EXPECT_FALSE(sync_stream(closed, SyncMode::Full, 1));
}

TEST(SqlFileCommitPathsTest, DirectorySyncWorksOnARealDirectory) {
    // sync_directory returns 0 on success and a nonzero value for a path that does not exist.
    EXPECT_EQ(platform::sync_directory(fs::temp_directory_path().string()), 0);
    EXPECT_NE(platform::sync_directory("/no/such/directory/here"), 0);
}

}  // namespace
}  // namespace vok::sql::test
