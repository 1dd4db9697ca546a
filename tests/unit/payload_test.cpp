// The site-payload check of packed programs: files ending in each kind of
// trailer, well formed or not, are built in a temporary directory and only
// a well-formed site trailer counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/payload.h"

namespace vok {
namespace {

namespace fs = std::filesystem;

// Little-endian order: 1 becomes the bytes 01 00 00 00.
std::string u32_le(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// The last 16 bytes of a packed site: file count, block size, magic.
std::string site_trailer(uint32_t files, uint32_t block) { return u32_le(files) + u32_le(block) + "VOKY0002"; }

// A small site block: start page, window size and one file entry.
std::string site_block() {
    std::string page = "/index.html";
    std::string window = "1200,800";
    std::string name = "index.html";
    std::string data = "<p>hi</p>";
    // Every field is preceded by its byte length as a four-byte little-endian count.
    return u32_le(page.size()) + page + u32_le(window.size()) + window + u32_le(name.size()) + name +
           u32_le(data.size()) + data;
}

class PayloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The random seed and test name keep directories of different tests and runs apart.
        dir_ = fs::temp_directory_path() /
               ("vok_payload_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& bytes) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }

    fs::path dir_;
};

TEST_F(PayloadTest, OnlyAWellFormedSiteTrailerCounts) {
    const std::string program = "\x7f" "ELF a program that runs on its own";
    const std::string block = site_block();
    const uint32_t n = static_cast<uint32_t>(block.size());
    struct Case {
        const char* name;
        std::string bytes;
        bool packed;
    };
    // The declared block must fit strictly between the file start and the trailer: n + 16 +
    // program size is the whole file, so that case fails, and 67108865 is one past 64 MiB. A
    // one-byte block with zero files still counts, so the file count is not checked against the
    // block.
    const std::vector<Case> cases = {
        {"site after a program", program + block + site_trailer(1, n), true},
        {"site block filling the file before the trailer", block + site_trailer(1, n), true},
        {"block of one byte", std::string("x").append(site_trailer(0, 1)), true},
        {"block one byte longer than the file holds", block + site_trailer(1, n + 1), false},
        {"block as long as the whole file, trailer included",
         program + block + site_trailer(1, n + 16 + static_cast<uint32_t>(program.size())), false},
        {"block size 0", program + site_trailer(0, 0), false},
        {"block size beyond 64 MiB", program + site_trailer(1, 67108865), false},
        {"block size at the top of 32 bits", program + site_trailer(1, 0xFFFFFFFFu), false},
        {"script trailer", program + "打印(1)" + "VOKY0001" + u32_le(9), false},
        {"site trailer followed by a script trailer", program + block + site_trailer(1, n) + "VOKY0001" + u32_le(0),
         false},
        {"magic not at the very end", program + block + site_trailer(1, n) + "\n", false},
        {"other magic", program + block + u32_le(1) + u32_le(n) + "VOKY0003", false},
        {"trailer alone, one byte short", site_trailer(1, 1).substr(1), false},
        {"bare magic", "VOKY0002", false},
        {"empty file", "", false},
    };
    // Each case gets its own file, named by index since the case names carry spaces.
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string name = "case";
        name += std::to_string(i);
        std::string path = write(name, cases[i].bytes);
        EXPECT_EQ(has_site_payload_in(path), cases[i].packed) << cases[i].name;
    }
}

TEST_F(PayloadTest, TheBlockLimitIsSixtyFourMebibytes) {
    // Sparse files large enough for a block at the limit and one past it.
    for (uint32_t block : {67108864u, 67108865u}) {
        fs::path p = dir_ / ("big" + std::to_string(block));
        std::ofstream(p, std::ios::binary).close();
        // Extending the empty file gives exactly block zero bytes, so the trailer appended next
        // leaves the block filling everything before it: 67108864 is accepted and 67108865
        // refused.
        fs::resize_file(p, block);
        std::ofstream(p, std::ios::binary | std::ios::app) << site_trailer(0, block);
        EXPECT_EQ(has_site_payload_in(p.string()), block == 67108864u) << block;
    }
}

// A missing path, a directory and an empty path all give false rather than an error.
TEST_F(PayloadTest, WhatIsNoReadableFileCarriesNoSite) {
    EXPECT_FALSE(has_site_payload_in((dir_ / "missing").string()));
    EXPECT_FALSE(has_site_payload_in(dir_.string()));
    EXPECT_FALSE(has_site_payload_in(""));
}

// The test binary has no trailer appended, so the no-argument form must report false.
TEST_F(PayloadTest, TheTestProgramItselfIsNotPacked) { EXPECT_FALSE(has_site_payload()); }

}  // namespace
}  // namespace vok
