// The file-system side of the path builtins where a script alone cannot
// build the fixture: symbolic links met by 遍历目录 and the examining
// builtins, exact write times, and moves between two file systems.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "app/all_builtins.h"
#include "core/run_state.h"

namespace vok {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh run state with every builtin registered, plus a scratch directory named
// after the test that is emptied before the test and removed after it.
class PathBuiltinsTest : public ::testing::Test {
protected:
    void SetUp() override {
        rs_ = new_run_state();
        // A raised error then unwinds as ScriptUnwind, which call catches and reports, instead of
        // ending the process.
        rs_->protected_active = true;
        register_all_builtins(*rs_);
        dir_ = fs::temp_directory_path() / ("vok_paths_test_" + std::string(test_name()));
        // Clearing first drops anything an interrupted earlier run of the same test left behind.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static const char* test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

    // The builtin's result; a raised error fails the test.
    Value* call(const char* name, std::vector<Value*> args) {
        // The returned value's count indexes rs_->builtins, so the builtin's function is called
        // directly with the argument vector and no script is parsed.
        Value* b = lookup_builtin(*rs_, name);
        if (!b) {
            ADD_FAILURE() << "no builtin " << name;
            // A missing builtin or a raised error still hands the caller a value, so the test goes
            // on and its later expectations report the mismatch.
            return null_value();
        }
        try {
            return rs_->builtins[b->count].fn(*rs_, args);
        } catch (const ScriptUnwind&) {
            ADD_FAILURE() << name << ": " << rs_->error_text;
            return null_value();
        }
    }
    Value* call(const char* name, const fs::path& p) { return call(name, {text(p.string())}); }
    Value* text(const std::string& s) { return new_string(*rs_, s); }

    // The display form, as 打印 shows nested values.
    std::string shown(const Value* v) {
        std::string out;
        append_display(*rs_, out, v);
        return out;
    }

    // Binary mode writes the bytes unchanged; the temporary stream closes, and so flushes, at the
    // end of the statement.
    static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

    RunStatePtr rs_;
    fs::path dir_;
};

TEST_F(PathBuiltinsTest, WalkListsLinkedDirectoriesWithoutEnteringThem) {
    fs::create_directories(dir_ / "root" / "sub");
    write(dir_ / "root" / "sub" / "f", "x");
    fs::create_directories(dir_ / "outside" / "deep");
    write(dir_ / "outside" / "deep" / "hidden", "x");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "root" / "to outside");
    // A relative ".." link makes sub/loop point back at root, a cycle a walk that entered links
    // would never leave.
    fs::create_directory_symlink("..", dir_ / "root" / "sub" / "loop");
    fs::create_symlink(dir_ / "outside" / "deep" / "hidden", dir_ / "root" / "to file");
    fs::create_symlink(dir_ / "nothing", dir_ / "root" / "dangling");

    Value* r = call("遍历目录", dir_ / "root");
    ASSERT_EQ(r->kind, Kind::Dict);
    std::vector<std::string> files, dirs;
    for (Value* v : std::span(dict_get(r, "文件")->as.items, dict_get(r, "文件")->count))
        files.emplace_back(text_view(v));
    for (Value* v : std::span(dict_get(r, "目录")->as.items, dict_get(r, "目录")->count))
        dirs.emplace_back(text_view(v));
    // Both lists are sorted so the comparison does not depend on the order the walk returns
    // entries in.
    std::sort(files.begin(), files.end());
    std::sort(dirs.begin(), dirs.end());
    // Links are listed by the kind they name, and a dangling one counts as a file; nothing under
    // "to outside" or "sub/loop" appears, so deep/hidden and any path through the loop are never
    // reached.
    EXPECT_EQ(files, (std::vector<std::string>{"dangling", "sub/f", "to file"}));
    EXPECT_EQ(dirs, (std::vector<std::string>{"sub", "sub/loop", "to outside"}));
}

TEST_F(PathBuiltinsTest, ExaminingFollowsLinks) {
    write(dir_ / "file", "12345");
    fs::create_directory(dir_ / "dir");
    fs::create_symlink(dir_ / "file", dir_ / "to file");
    fs::create_directory_symlink(dir_ / "dir", dir_ / "to dir");
    fs::create_symlink(dir_ / "nothing", dir_ / "dangling");
    struct Case {
        const char* name;
        const char* exists;
        const char* dir_exists;
        const char* size;
        const char* info_size;
    };
    // A link to a file reports the file's 5 bytes; a link to a directory is not a file, so 文件大小
    // gives -1 while 文件信息 gives size 0; a dangling link fails every check.
    const Case cases[] = {
        {"to file", "真", "假", "5", "5"},
        {"to dir", "假", "真", "-1", "0"},
        {"dangling", "假", "假", "-1", "空"},
    };
    for (const Case& c : cases) {
        fs::path p = dir_ / c.name;
        EXPECT_EQ(shown(call("文件存在", p)), c.exists) << c.name;
        EXPECT_EQ(shown(call("目录存在", p)), c.dir_exists) << c.name;
        EXPECT_EQ(shown(call("文件大小", p)), c.size) << c.name;
        Value* info = call("文件信息", p);
        // 文件信息 is shown whole when it is not a dict, which is how the dangling case's 空 is
        // compared.
        EXPECT_EQ(shown(info->kind == Kind::Dict ? dict_get(info, "大小") : info), c.info_size) << c.name;
    }
    // Removing a link removes the link, never what it names.
    EXPECT_EQ(shown(call("删目录", dir_ / "to dir")), "假");
    EXPECT_EQ(shown(call("删文件", dir_ / "to dir")), "真");
    EXPECT_TRUE(fs::is_directory(dir_ / "dir"));
}

// Worked: 0 s gives 116444736000000000, the 11644473600 seconds from 1601 to 1970 times 10^7;
// 123456789 ns adds 1234567 steps, and 99 ns truncates to none.
TEST_F(PathBuiltinsTest, WriteTimeCountsHundredNanosecondStepsSince1601) {
    using namespace std::chrono;
    struct Case {
        int64_t seconds;
        int64_t nanoseconds;
        int64_t ticks;
    };
    const Case cases[] = {
        {0, 0, 116444736000000000},
        {1700000000, 123456789, 133444736001234567},
        {1700000000, 99, 133444736000000000},
        {1, 999999999, 116444736019999999},
    };
    fs::path p = dir_ / "f";
    write(p, "");
    for (const Case& c : cases) {
        sys_time<nanoseconds> when(seconds(c.seconds) + nanoseconds(c.nanoseconds));
        // last_write_time takes a file_clock time, so the system time is converted first.
        fs::last_write_time(p, file_clock::from_sys(when));
        Value* info = call("文件信息", p);
        ASSERT_EQ(info->kind, Kind::Dict);
        EXPECT_EQ(dict_get(info, "修改时间")->as.i, c.ticks) << c.seconds << "s " << c.nanoseconds << "ns";
    }
}

TEST_F(PathBuiltinsTest, MoveAcrossFileSystemsCopiesThenRemovesTheSource) {
    fs::path shm = "/dev/shm";
    // Renaming across file systems fails, so only this path makes the builtin copy the bytes and
    // remove the source.
    if (!fs::is_directory(shm)) GTEST_SKIP() << "no second file system at /dev/shm";
    // The random seed keeps names apart between runs, since files here are outside dir_ and
    // TearDown does not remove them.
    std::string seed = std::to_string(::testing::UnitTest::GetInstance()->random_seed());
    fs::path source = shm / ("vok_paths_test_move_" + seed);
    std::string bytes(200000, 'v');
    write(source, bytes);
    fs::path target = dir_ / "moved";
    EXPECT_EQ(shown(call("移动文件", {text(source.string()), text(target.string())})), "真");
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(fs::file_size(target), bytes.size());
    // A directory is renamed or left where it is: it is never copied.
    fs::path source_dir = shm / ("vok_paths_test_dir_" + seed);
    fs::create_directory(source_dir);
    write(source_dir / "f", "x");
    std::string moved = shown(call("移动文件", {text(source_dir.string()), text((dir_ / "dir").string())}));
    // Whichever result 移动文件 gives, the directory must be in exactly one place, matching that
    // result.
    EXPECT_EQ(fs::exists(source_dir), moved == "假");
    EXPECT_EQ(fs::exists(dir_ / "dir" / "f"), moved == "真");
    fs::remove_all(source_dir);
}

}  // namespace
}  // namespace vok
