// The engine behind the script builtins: an engine per handle, and one
// call that runs SQL text in a fresh session and hands back its text and
// its rows.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sql/session.h"

namespace vok::sql {

struct ExecRequest;

class DbEngine {
public:
    bool is_open() const;
    // A copy of the last error text; empty when the last call succeeded.
    std::string last_error() const;

private:
    friend std::unique_ptr<DbEngine> db_open(std::string_view directory);
    friend int db_execute(DbEngine* engine, ExecRequest& request, std::string_view sql);
    friend void db_close(std::unique_ptr<DbEngine> engine);

    mutable std::mutex lock_;
    bool open_ = false;
    int32_t last_error_code_ = 0;
    std::string last_error_text_;
};

// What a caller hands db_execute and gets back.
struct ExecRequest {
    std::string user;
    std::string database;  // in: the starting database; out: the session's at the end
    OutputWriter writer = nullptr;  // when null, the text goes to `text`
    void* writer_context = nullptr;
    std::string* text = nullptr;
    ResultCollector* collector = nullptr;
    int32_t error_code = 0;  // out
    std::string error_text;  // out
};

// Opens an engine: reloads the engine settings and, when `directory` is
// not empty, makes it the process-wide data directory (a relative path is
// taken from the program's directory). Null only when memory runs out.
std::unique_ptr<DbEngine> db_open(std::string_view directory);
// Runs the text in a fresh session: 0, or -1 when the batch stopped at an
// error (request.error_text says which) or the engine is not open.
int db_execute(DbEngine* engine, ExecRequest& request, std::string_view sql);
void db_close(std::unique_ptr<DbEngine> engine);

}  // namespace vok::sql
