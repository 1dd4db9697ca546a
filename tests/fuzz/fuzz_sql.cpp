// Random statement text against a scratch data directory: the engine must
// never crash, and every answer must be one of the protocol's forms.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "sql/config.h"
#include "sql/engine.h"

namespace {

// The directory is emptied every so often, so that what earlier inputs
// created neither fills the disk nor slows every later run.
constexpr int kRunsPerDirectory = 2000;

bool is_protocol_text(std::string_view text) {
    if (text.empty()) return true;
    for (std::string_view form : {"OK", "ERROR", "WARN: ", "BYE\n", "-"})
        if (text.starts_with(form)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("vok-fuzz-sql-" + std::to_string(std::random_device{}()));
    static std::unique_ptr<vok::sql::DbEngine> engine;
    static int runs = 0;
    if (runs++ % kRunsPerDirectory == 0) {
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory / "fuzz");
        engine = vok::sql::db_open(directory.string());
        // Nothing here needs to reach the disk, and syncing every file
        // would slow each run a hundredfold.
        vok::sql::EngineConfig config = vok::sql::engine_config();
        config.sync_mode = vok::sql::SyncMode::Off;
        vok::sql::install_engine_config(config);
    }
    std::string text;
    vok::sql::ResultCollector results;
    vok::sql::ExecRequest request;
    request.database = "fuzz";
    request.text = &text;
    request.collector = &results;
    int status = vok::sql::db_execute(engine.get(), request,
                                      std::string_view(reinterpret_cast<const char*>(data), size));
    if (!is_protocol_text(text)) std::abort();
    if (status != 0 && !request.error_text.starts_with("ERROR")) std::abort();
    return 0;
}
