// Shared pieces of the storage-layer tests: a fresh data directory per
// test, installed as the engine's configuration, and little-endian readers
// and writers for checking file bytes by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "sql/config.h"
#include "sql/table_files.h"
#include "../sql_fields.h"

namespace vok::sql::test {

namespace fs = std::filesystem;

inline std::string u32le(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

inline std::string u64le(uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

inline uint32_t u32_at(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return v;
}

inline uint64_t u64_at(const std::string& bytes, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return v;
}

inline std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// id INT, name STRING(10), body TEXT.
inline TableSchema notes_schema() {
    TableSchema s;
    s.name = "notes";
    s.fields = {field("id", FieldType::Int, 4), field("name", FieldType::String, 11),
                field("body", FieldType::Text, 65536)};
    EXPECT_TRUE(pack_fields(s).ok());
    return s;
}

// A test with its own data directory D (installed in the configuration,
// sync mode full) holding one database directory D/db.
class SqlDataDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        dir_ = fs::temp_directory_path() / ("vok_sql_" + std::to_string(random()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "db");
        EngineConfig config;
        config.data_dir = dir_.string();
        config.sync_mode = SyncMode::Full;
        install_engine_config(config);
    }
    void TearDown() override {
        close_cached_lob_handle();
        fs::remove_all(dir_);
    }

    // A file of database "db".
    fs::path table_file(const std::string& name) const { return dir_ / "db" / name; }
    std::string err_log() const { return read_bytes(dir_ / "err.log"); }

    fs::path dir_;
};

}  // namespace vok::sql::test
