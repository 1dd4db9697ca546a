// Random statement text against a scratch data directory: the engine must
// never crash, and every answer must be one of the protocol's forms.
//
// Every input also drives a grammar of row statements against a table
// with a field of every type: an INSERT of a few rows of random literals
// (numbers in and out of range, quoted texts with escapes, NULL, value
// functions, junk) and an UPDATE with random assignments. An INSERT that
// is refused must leave the row count as it was, one that answers OK must
// add every row; an UPDATE that is refused must leave every row as it was.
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
// The scratch table is emptied when it holds more rows than this, so that
// the before-and-after comparisons stay cheap.
constexpr int kMaxScratchRows = 24;

constexpr std::string_view kScratchTable =
    "CREATE TABLE IF NOT EXISTS every (i INT, f FLOAT, d DOUBLE, s STRING(12), tx TEXT, lt LONGTEXT, "
    "dt DATE, tm TIME, dtm DATETIME, b BIGINT, m DECIMAL(10,2))";
constexpr std::string_view kFields[] = {"i", "f", "d", "s", "tx", "lt", "dt", "tm", "dtm", "b", "m"};
constexpr size_t kFieldCount = std::size(kFields);

bool is_protocol_text(std::string_view text) {
    if (text.empty()) return true;
    // Text tables begin with a rule of "-", aggregate boxes with "+".
    for (std::string_view form : {"OK", "ERROR", "WARN: ", "BYE\n", "-", "+"})
        if (text.starts_with(form)) return true;
    return false;
}

// The input read as a stream of choices; past its end every choice is 0.
class Choices {
public:
    Choices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    unsigned next(unsigned range) { return range == 0 ? 0 : (at_ < size_ ? data_[at_++] : 0) % range; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Text without quotes, backslashes, parentheses, commas or ";": it never
// changes where a literal, a row or the statement ends, so the row count the grammar made is the
// count the statement holds. Escapes come from fixed literals, and the raw
// input covers quoting of every other kind.
std::string random_text(Choices& c, size_t max) {
    static constexpr std::string_view kBytes = "ab Z0n%_=\x01\xe4\xb8\xad";
    std::string text;
    for (size_t n = c.next(static_cast<unsigned>(max) + 1); n > 0; --n) text += kBytes[c.next(kBytes.size())];
    return text;
}

// A literal of one of the forms a VALUES list or a SET clause may hold.
std::string literal(Choices& c) {
    switch (c.next(14)) {
        case 0: return "NULL";
        case 1: return std::to_string(static_cast<int>(c.next(2000)) - 1000);
        case 2: return "2147483648";
        case 3: return "-9223372036854775809";
        case 4: return std::to_string(c.next(100)) + "." + std::to_string(c.next(1000)) + "e" +
                       std::to_string(static_cast<int>(c.next(80)) - 40);
        case 5: return "'" + std::to_string(c.next(100000)) + "'";
        case 6: return "\"" + std::to_string(c.next(100)) + "\"";
        case 7: return "'it''s \\' \\\\ \\n'";
        case 8: return "'" + std::string(c.next(300), 'L') + "'";
        case 9: return "append_text('" + random_text(c, 6) + "')";
        case 10: return "load_file('/nonexistent/" + random_text(c, 4) + "')";
        case 11:
            return std::string(kFields[c.next(kFieldCount)]) + (c.next(2) ? " + " : " - ") +
                   std::to_string(c.next(9));
        case 12: return "'2024-0" + std::to_string(1 + c.next(9)) + "-1" + std::to_string(c.next(10)) + "'";
        default: {
            // Junk where a value should be.
            std::string raw = random_text(c, 8);
            return raw.empty() ? "''" : raw;
        }
    }
}

std::string insert_statement(Choices& c, int& rows) {
    std::string sql = "INSERT INTO every ";
    size_t columns = kFieldCount;
    if (c.next(4) == 0) {
        columns = 1 + c.next(kFieldCount);
        sql += "(";
        for (size_t k = 0; k < columns; ++k) sql += std::string(k ? ", " : "") + std::string(kFields[k]);
        sql += ") ";
    }
    sql += "VALUES ";
    rows = 1 + static_cast<int>(c.next(4));
    for (int r = 0; r < rows; ++r) {
        size_t values = c.next(8) == 0 ? c.next(kFieldCount + 2) : columns;
        sql += r ? ", (" : "(";
        for (size_t k = 0; k < values; ++k) sql += (k ? ", " : "") + literal(c);
        sql += ")";
    }
    if (c.next(8) == 0) sql += " " + random_text(c, 3);
    return sql;
}

std::string update_statement(Choices& c) {
    std::string sql = "UPDATE every SET ";
    for (unsigned k = 0, n = 1 + c.next(3); k < n; ++k)
        sql += (k ? ", " : "") + std::string(kFields[c.next(kFieldCount)]) + " = " + literal(c);
    if (c.next(2)) sql += " WHERE i > " + std::to_string(static_cast<int>(c.next(200)) - 100);
    if (c.next(3) == 0) sql += " LIMIT " + std::to_string(c.next(4));
    return sql;
}

struct Answer {
    int status = 0;
    std::string text;
    vok::sql::ResultCollector results;
};

Answer execute(vok::sql::DbEngine* engine, std::string_view sql) {
    Answer answer;
    vok::sql::ExecRequest request;
    request.database = "fuzz";
    request.text = &answer.text;
    request.collector = &answer.results;
    answer.status = vok::sql::db_execute(engine, request, sql);
    if (!is_protocol_text(answer.text)) std::abort();
    if (answer.status != 0 && !request.error_text.starts_with("ERROR")) std::abort();
    return answer;
}

int scratch_rows(vok::sql::DbEngine* engine) {
    Answer count = execute(engine, "SELECT COUNT(*) FROM every");
    if (count.status != 0 || count.results.rows.empty() || count.results.rows[0].cells.empty()) std::abort();
    return std::atoi(count.results.rows[0].cells[0].c_str());
}

// The grammar-made INSERT and UPDATE and their checks.
void write_rows(vok::sql::DbEngine* engine, const uint8_t* data, size_t size) {
    Choices choices(data, size);
    int before = scratch_rows(engine);
    if (before > kMaxScratchRows) {
        execute(engine, "DELETE FROM every");
        before = scratch_rows(engine);
        if (before != 0) std::abort();
    }
    int rows = 0;
    Answer inserted = execute(engine, insert_statement(choices, rows));
    int after = scratch_rows(engine);
    if (after != (inserted.status == 0 ? before + rows : before)) std::abort();

    std::string table = execute(engine, "SELECT * FROM every").text;
    std::string update = update_statement(choices);
    Answer updated = execute(engine, update);
    if (updated.status != 0 && execute(engine, "SELECT * FROM every").text != table) std::abort();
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
        if (execute(engine.get(), kScratchTable).status != 0) std::abort();
    }
    execute(engine.get(), std::string_view(reinterpret_cast<const char*>(data), size));
    // The raw text may have dropped or changed the scratch table.
    if (execute(engine.get(), kScratchTable).status == 0 && scratch_rows(engine.get()) >= 0)
        write_rows(engine.get(), data, size);
    return 0;
}
