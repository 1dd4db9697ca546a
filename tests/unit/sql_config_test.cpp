// Engine settings from the environment and the env file: which source
// wins, the older WVDB_ names, ranges, malformed numbers, comments, long
// lines, and where the data directory ends up.
#include "sql/config.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace vok::sql {
namespace {

// A fake world for read_engine_config. It holds the environment variables, the env file's text,
// the program's base directory and the paths that count as existing directories.
struct Inputs {
    std::map<std::string, std::string> environment;
    std::string file;
    std::string base = "/opt/vok";
    std::set<std::string> directories;
};

using Environment = std::map<std::string, std::string>;

Inputs env(Environment environment, std::string file = "") {
    Inputs in;
    in.environment = std::move(environment);
    in.file = std::move(file);
    return in;
}

Inputs file(std::string text) { return env({}, std::move(text)); }

// Also replaces the set of paths that is_directory reports as existing.
Inputs with_base(Inputs in, std::string base, std::set<std::string> directories = {}) {
    in.base = std::move(base);
    in.directories = std::move(directories);
    return in;
}

EngineConfig read(const Inputs& in, std::string* notice = nullptr) {
    ConfigSources sources;
    // The lambdas capture in by reference, so they are only valid while the Inputs live. read()
    // finishes with them before it returns.
    sources.environment = [&](std::string_view name) -> std::optional<std::string> {
        auto it = in.environment.find(std::string(name));
        if (it == in.environment.end()) return std::nullopt;
        return it->second;
    };
    sources.env_file_text = in.file;
    sources.base_dir = in.base;
    // Only paths listed in directories exist. This is what drives the choice of the legacy data
    // directory.
    sources.is_directory = [&](std::string_view path) { return in.directories.count(std::string(path)) > 0; };
    return read_engine_config(sources, notice);
}

// One setting of a configuration as text.
std::string show(const EngineConfig& c, const std::string& setting) {
    if (setting == "DATA_DIR") return c.data_dir;
    if (setting == "SAFE_UPDATES") return c.safe_updates ? "on" : "off";
    if (setting == "SYNC_MODE")
        return c.sync_mode == SyncMode::Full ? "full" : c.sync_mode == SyncMode::Normal ? "normal" : "off";
    if (setting == "SYNC_FULL_EVERY") return std::to_string(c.sync_full_every);
    if (setting == "SNOWFLAKE_NODE_ID") return std::to_string(c.snowflake_node_id);
    if (setting == "SLOW_SQL_MS") return std::to_string(c.slow_sql_ms);
    if (setting == "ORDERBY_TOPN_THRESHOLD") return std::to_string(c.orderby_topn_threshold);
    if (setting == "ERR_LOG_MAX_BYTES") return std::to_string(c.err_log_max_bytes);
    if (setting == "ERR_LOG_KEEP") return std::to_string(c.err_log_keep);
    if (setting == "PORT") return std::to_string(c.port);
    if (setting == "CLIENT_RECV_IDLE_TIMEOUT_MS") return std::to_string(c.client_recv_idle_timeout_ms);
    if (setting == "CLIENT_LINE_TIMEOUT_MS") return std::to_string(c.client_line_timeout_ms);
    if (setting == "BANJU_DENG_MS") return std::to_string(c.banju_deng_ms);
    if (setting == "PIPE_NAME") return c.pipe_name;
    // Any unknown setting name yields "?", which matches no expected value, so a misspelt setting
    // makes the test fail.
    return "?";
}

TEST(SqlConfigTest, Defaults) {
    EngineConfig c = read(Inputs{});
    // These are the values with no environment, no file and base /opt/vok. The data directory is
    // the base joined with "./qxDB_data", left unnormalised.
    const std::pair<const char*, const char*> expected[] = {
        {"DATA_DIR", "/opt/vok/./qxDB_data"},
        {"SAFE_UPDATES", "on"},
        {"SYNC_MODE", "full"},
        {"SYNC_FULL_EVERY", "1"},
        {"SNOWFLAKE_NODE_ID", "1"},
        {"SLOW_SQL_MS", "200"},
        {"ORDERBY_TOPN_THRESHOLD", "256"},
        {"ERR_LOG_MAX_BYTES", "8388608"},
        {"ERR_LOG_KEEP", "5"},
        {"PORT", "8819"},
        {"CLIENT_RECV_IDLE_TIMEOUT_MS", "300000"},
        {"CLIENT_LINE_TIMEOUT_MS", "15000"},
        {"BANJU_DENG_MS", "1000"},
        {"PIPE_NAME", "\\\\.\\pipe\\qxdb"},
    };
    for (const auto& [setting, value] : expected) EXPECT_EQ(show(c, setting), value) << setting;
    // The log, admin and dictionary paths are all derived from the data directory.
    EXPECT_EQ(c.err_log_path, "/opt/vok/./qxDB_data/err.log");
    EXPECT_EQ(c.admin_conf_path, "/opt/vok/./qxDB_data/admin.conf");
    EXPECT_EQ(c.dict_text_path, "/opt/vok/./qxDB_data/dict.txt");
    EXPECT_EQ(c.dict_binary_path, "/opt/vok/./qxDB_data/dict.fdict");
}

TEST(SqlConfigTest, SourcesRangesAndMalformedValues) {
    // 14 + 500 = 514 characters. The line is too long, so it is skipped and the later 9010 is
    // used.
    const std::string long_line = "QXDB_PORT=9000" + std::string(500, ' ');
    // 14 + 497 = 511 characters. This line is still read, its trailing blanks are trimmed, and as
    // the first line it wins over 9010.
    const std::string line_at_limit = "QXDB_PORT=9000" + std::string(511 - 14, ' ');
    // The environment beats the file, and QXDB_ beats WVDB_. An empty variable falls through to
    // the file, yet an empty QXDB_ variable still keeps WVDB_ in the environment from being used.
    // In the file the first matching line wins, even under the older name. Blanks and CR are
    // trimmed, keys must match whole, and lines that start with # after blanks or lack = are
    // skipped. BANJU_DENG_MS is taken only from the environment.
    const struct {
        const char* what;
        Inputs in;
        const char* setting;
        std::string expected;
    } cases[] = {
        // Where a value comes from.
        {"environment", env({{"QXDB_PORT", "9000"}}), "PORT", "9000"},
        {"older name", env({{"WVDB_PORT", "9001"}}), "PORT", "9001"},
        {"new name first", env({{"QXDB_PORT", "9000"}, {"WVDB_PORT", "9001"}}), "PORT", "9000"},
        {"environment over file", env({{"QXDB_PORT", "9000"}}, "QXDB_PORT=9002\n"), "PORT", "9000"},
        {"empty variable falls to the file", env({{"QXDB_PORT", ""}}, "QXDB_PORT=9002\n"), "PORT", "9002"},
        {"set empty hides the older name", env({{"QXDB_PORT", ""}, {"WVDB_PORT", "9001"}}), "PORT", "8819"},
        {"file", file("QXDB_PORT=9002\n"), "PORT", "9002"},
        {"file, older name", file("WVDB_PORT=9003\n"), "PORT", "9003"},
        {"file, first line wins", file("WVDB_PORT=9003\nQXDB_PORT=9004\n"), "PORT", "9003"},
        {"file, blanks around", file("  QXDB_PORT   =   9005  \r\n"), "PORT", "9005"},
        {"file, other keys", file("QXDB_PORTS=1\nXQXDB_PORT=2\nQXDB_PORT=9006"), "PORT", "9006"},
        {"file, comment", file("# QXDB_PORT=9007\n"), "PORT", "8819"},
        {"file, indented comment", file("   #QXDB_PORT=9007\nQXDB_PORT=9008\n"), "PORT", "9008"},
        {"file, line without =", file("QXDB_PORT 9009\n"), "PORT", "8819"},
        {"file, line too long", file(long_line + "\nQXDB_PORT=9010\n"), "PORT", "9010"},
        {"file, line at the limit", file(line_at_limit + "\nQXDB_PORT=9010\n"), "PORT", "9000"},
        {"file only for environment settings", file("QXDB_BANJU_DENG_MS=5\n"), "BANJU_DENG_MS", "1000"},
        {"environment setting", env({{"QXDB_BANJU_DENG_MS", "5"}}), "BANJU_DENG_MS", "5"},
        // Numbers.
        {"trailing junk", env({{"QXDB_PORT", "12abc"}}), "PORT", "8819"},
        {"inner blank", env({{"QXDB_PORT", "12 3"}}), "PORT", "8819"},
        {"hex", env({{"QXDB_PORT", "0x50"}}), "PORT", "8819"},
        {"overflow", env({{"QXDB_PORT", "99999999999999999999"}}), "PORT", "8819"},
        {"below range", env({{"QXDB_PORT", "0"}}), "PORT", "8819"},
        {"negative", env({{"QXDB_SLOW_SQL_MS", "-1"}}), "SLOW_SQL_MS", "200"},
        {"plus sign", env({{"QXDB_PORT", "+80"}}), "PORT", "80"},
        {"range top", env({{"QXDB_PORT", "65535"}}), "PORT", "65535"},
        {"above range", env({{"QXDB_PORT", "65536"}}), "PORT", "8819"},
        {"zero allowed", env({{"QXDB_SLOW_SQL_MS", "0"}}), "SLOW_SQL_MS", "0"},
        {"large range top", env({{"QXDB_ERR_LOG_MAX_BYTES", "10737418240"}}), "ERR_LOG_MAX_BYTES", "10737418240"},
        {"large above range", env({{"QXDB_ERR_LOG_MAX_BYTES", "10737418241"}}), "ERR_LOG_MAX_BYTES", "8388608"},
        {"keep 0", env({{"QXDB_ERR_LOG_KEEP", "0"}}), "ERR_LOG_KEEP", "5"},
        {"keep 50", env({{"QXDB_ERR_LOG_KEEP", "50"}}), "ERR_LOG_KEEP", "50"},
        {"every 0", env({{"QXDB_SYNC_FULL_EVERY", "0"}}), "SYNC_FULL_EVERY", "1"},
        {"every top", env({{"QXDB_SYNC_FULL_EVERY", "1000000"}}), "SYNC_FULL_EVERY", "1000000"},
        {"node top", env({{"QXDB_SNOWFLAKE_NODE_ID", "1023"}}), "SNOWFLAKE_NODE_ID", "1023"},
        {"node above", env({{"QXDB_SNOWFLAKE_NODE_ID", "1024"}}), "SNOWFLAKE_NODE_ID", "1"},
        {"timeouts", env({{"QXDB_CLIENT_LINE_TIMEOUT_MS", "86400000"}}), "CLIENT_LINE_TIMEOUT_MS", "86400000"},
        {"topn", env({{"QXDB_ORDERBY_TOPN_THRESHOLD", "1000001"}}), "ORDERBY_TOPN_THRESHOLD", "256"},
        {"idle", file("QXDB_CLIENT_RECV_IDLE_TIMEOUT_MS=0"), "CLIENT_RECV_IDLE_TIMEOUT_MS", "0"},
        // Texts.
        {"sync normal", env({{"QXDB_SYNC_MODE", "normal"}}), "SYNC_MODE", "normal"},
        {"sync off", file("QXDB_SYNC_MODE=off"), "SYNC_MODE", "off"},
        {"sync mode is exact", env({{"QXDB_SYNC_MODE", "Normal"}}), "SYNC_MODE", "full"},
        {"safe 0", env({{"QXDB_SAFE_UPDATES", "0"}}), "SAFE_UPDATES", "off"},
        {"safe 0abc", env({{"QXDB_SAFE_UPDATES", "0abc"}}), "SAFE_UPDATES", "off"},
        {"safe OFF", env({{"QXDB_SAFE_UPDATES", "OFF"}}), "SAFE_UPDATES", "off"},
        {"safe False", env({{"QXDB_SAFE_UPDATES", "False"}}), "SAFE_UPDATES", "off"},
        {"safe no", file("QXDB_SAFE_UPDATES=no"), "SAFE_UPDATES", "off"},
        {"safe falsey", env({{"QXDB_SAFE_UPDATES", "falsey"}}), "SAFE_UPDATES", "on"},
        {"safe 2", env({{"QXDB_SAFE_UPDATES", "2"}}), "SAFE_UPDATES", "on"},
        {"pipe", env({{"QXDB_PIPE_NAME", "\\\\.\\pipe\\other"}}), "PIPE_NAME", "\\\\.\\pipe\\other"},
        {"long pipe is cut", env({{"QXDB_PIPE_NAME", std::string(300, 'p')}}), "PIPE_NAME", std::string(255, 'p')},
        // The data directory.
        {"relative data dir", env({{"QXDB_DATA_DIR", "data"}}), "DATA_DIR", "/opt/vok/data"},
        {"absolute data dir", env({{"QXDB_DATA_DIR", "/srv/db"}}), "DATA_DIR", "/srv/db"},
        {"drive data dir", env({{"QXDB_DATA_DIR", "D:\\db"}}), "DATA_DIR", "D:\\db"},
        {"backslash data dir", env({{"QXDB_DATA_DIR", "\\\\srv\\db"}}), "DATA_DIR", "\\\\srv\\db"},
        {"data dir from the file", file("QXDB_DATA_DIR = ../db\n"), "DATA_DIR", "/opt/vok/../db"},
        {"no base", with_base(env({{"QXDB_DATA_DIR", "data"}}), "."), "DATA_DIR", "data"},
        {"no base, default", with_base(Inputs{}, "."), "DATA_DIR", "./qxDB_data"},
    };
    // Trailing junk, inner blanks, hex, overflow and out-of-range numbers all keep the default,
    // while a leading plus sign is accepted. For example, PORT rejects 0 and 65536 and
    // ERR_LOG_MAX_BYTES allows up to 10737418240. ERR_LOG_KEEP and SYNC_FULL_EVERY reject 0, and
    // SNOWFLAKE_NODE_ID stops at 1023. SYNC_MODE is case-sensitive. SAFE_UPDATES turns off for 0,
    // 0abc, OFF, False and no, but not for falsey or 2. PIPE_NAME is cut to 255 characters. A
    // relative DATA_DIR is joined to the base unless the base is ".", while slash, backslash and
    // drive paths are kept as given.
    for (const auto& c : cases) EXPECT_EQ(show(read(c.in), c.setting), c.expected) << c.what;
}

TEST(SqlConfigTest, LegacyDataDirectoryIsUsedWhenTheNewOneWasNeverMade) {
    std::string notice;
    // The new default directory is missing and ./wvDB_data exists under the base, so the legacy
    // directory is used. The derived paths follow it, and a notice goes to the out-parameter.
    EngineConfig c = read(with_base(Inputs{}, "/opt/vok", {"/opt/vok/./wvDB_data"}), &notice);
    EXPECT_EQ(c.data_dir, "/opt/vok/./wvDB_data");
    EXPECT_EQ(c.err_log_path, "/opt/vok/./wvDB_data/err.log");
    // The notice is compared byte for byte, including its trailing newline.
    EXPECT_EQ(notice, "[qxdb] 新默认目录未建，沿用旧数据目录：/opt/vok/./wvDB_data\n");

    const struct {
        const char* what;
        Inputs in;
        const char* data_dir;
    } kept[] = {
        {"new directory exists", with_base(Inputs{}, "/opt/vok", {"/opt/vok/./wvDB_data", "/opt/vok/./qxDB_data"}),
         "/opt/vok/./qxDB_data"},
        {"no legacy directory", with_base(Inputs{}, "/opt/vok"), "/opt/vok/./qxDB_data"},
        {"directory was set",
         with_base(env({{"QXDB_DATA_DIR", "qxDB_data"}}), "/opt/vok", {"/opt/vok/wvDB_data"}),
         "/opt/vok/qxDB_data"},
    };
    // In each of these cases the data directory is not the legacy one, and the notice string stays
    // empty.
    for (const auto& k : kept) {
        std::string none;
        EXPECT_EQ(read(k.in, &none).data_dir, k.data_dir) << k.what;
        EXPECT_EQ(none, "") << k.what;
    }
}

TEST(SqlConfigTest, DirectoryNamedAtOpen) {
    const std::optional<std::string> program = "/opt/vok";
    // Paths rooted by a slash, a backslash or a drive letter (even the drive-relative c:db) are
    // kept. Other paths are joined to the program directory without normalising, and with no
    // program directory the name is returned unchanged.
    EXPECT_EQ(resolve_open_directory("/srv/db", program), "/srv/db");
    EXPECT_EQ(resolve_open_directory("\\srv\\db", program), "\\srv\\db");
    EXPECT_EQ(resolve_open_directory("C:\\db", program), "C:\\db");
    EXPECT_EQ(resolve_open_directory("c:db", program), "c:db");
    EXPECT_EQ(resolve_open_directory("db", program), "/opt/vok/db");
    EXPECT_EQ(resolve_open_directory("./db", program), "/opt/vok/./db");
    EXPECT_EQ(resolve_open_directory("db", std::nullopt), "db");

    EngineConfig config;
    config.data_dir = "/first";
    // install_engine_config sets the configuration that data_directory() and engine_config() read
    // afterwards.
    install_engine_config(config);
    // An empty name leaves the installed data directory as it is.
    use_data_directory("");
    EXPECT_EQ(data_directory(), "/first");
    // A new directory also recomputes the log, admin and dictionary paths, not just data_dir.
    use_data_directory("/second");
    EngineConfig now = engine_config();
    EXPECT_EQ(now.data_dir, "/second");
    EXPECT_EQ(now.err_log_path, "/second/err.log");
    EXPECT_EQ(now.admin_conf_path, "/second/admin.conf");
    EXPECT_EQ(now.dict_text_path, "/second/dict.txt");
    EXPECT_EQ(now.dict_binary_path, "/second/dict.fdict");
}

}  // namespace
}  // namespace vok::sql
