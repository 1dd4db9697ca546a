/*
 * Opens, runs and closes engines. db_execute gives each call a fresh SqlSession wired to the
 * caller's writer, string or collector. It runs the batch through run_batch, logs it when slow,
 * and copies the session's error into both the engine and the request. Each engine's lock_ guards
 * only its open flag and last error, and it is not held while a batch runs. The process-wide
 * engine_lock covers the reconfiguration in db_open and the read-cache reset in db_close. Calls go
 * db_open, any number of db_execute, then db_close.
 */
#include "sql/engine.h"

#include "sql/accounts.h"
#include "sql/config.h"
#include "platform/process.h"
#include "sql/dispatcher.h"
#include "sql/engine_log.h"
#include "sql/limits.h"
#include "sql/read_cache.h"

namespace vok::sql {

bool DbEngine::is_open() const {
    std::lock_guard<std::mutex> hold(lock_);
    return open_;
}

std::string DbEngine::last_error() const {
    std::lock_guard<std::mutex> hold(lock_);
    return last_error_text_;
}

std::unique_ptr<DbEngine> db_open(std::string_view directory) {
    auto engine = std::make_unique<DbEngine>();
    engine->open_ = true;
    std::lock_guard<std::mutex> hold(engine_lock());
    std::string before = data_directory();
    reload_engine_config();
    if (!directory.empty()) use_data_directory(directory);
    // Compared against the directory from before the reload and the override, so accounts are
    // dropped only when either of them actually moved the data directory, not on every open.
    if (data_directory() != before) forget_accounts();
    return engine;
}

int db_execute(DbEngine* engine, ExecRequest& request, std::string_view sql) {
    if (!engine) return -1;
    {
        std::lock_guard<std::mutex> hold(engine->lock_);
        if (!engine->open_) return -1;
        engine->last_error_code_ = 0;
        engine->last_error_text_.clear();
    }
    SqlSession session;
    // Both outputs are emptied before anything runs, so text or rows from an earlier call never
    // mix with this batch's.
    if (request.text) request.text->clear();
    if (request.collector) request.collector->clear();
    if (request.writer) {
        session.writer = request.writer;
        session.writer_context = request.writer_context;
    } else if (request.text) {
        session.writer = append_to_string;
        session.writer_context = request.text;
    } else if (request.collector) {
        // With only a collector, the text is thrown away while rows still reach the collector set
        // below; with no output at all the session's writer is left as it was.
        session.writer = discard_output;
    }
    session.collector = request.collector;
    session.user = request.user.substr(0, std::min(request.user.size(), kMaxUserBytes));
    session.database = request.database.substr(0, std::min(request.database.size(), kMaxDatabaseBytes));
    int64_t started = platform::tick_milliseconds();
    run_batch(session, sql);
    int64_t elapsed = platform::tick_milliseconds() - started;
    int64_t slow = engine_config().slow_sql_ms;
    // A setting of 0 or below turns the slow log off; with 500, a batch taking exactly 500 ms is
    // logged.
    if (slow > 0 && elapsed >= slow)
        engine_log("slow-sql ms=%lld user=%s db=%s sql=%s", static_cast<long long>(elapsed), session.user.c_str(),
                   session.database.c_str(), loggable_statement(sql).c_str());
    {
        std::lock_guard<std::mutex> hold(engine->lock_);
        engine->last_error_code_ = session.error_code;
        engine->last_error_text_ = session.error_text.substr(0, kErrorTextBytes - 1);
    }
    request.error_code = session.error_code;
    request.error_text = session.error_text.substr(0, std::min(session.error_text.size(), kErrorTextBytes - 1));
    request.database = session.database;
    return session.error_code == kSessionOk ? 0 : -1;
}

void db_close(std::unique_ptr<DbEngine> engine) {
    if (!engine) return;
    {
        std::lock_guard<std::mutex> hold(engine->lock_);
        engine->open_ = false;
    }
    {
        // Its files are not held open after it.
        std::lock_guard<std::mutex> hold(engine_lock());
        invalidate_read_cache();
    }
    // The engine goes with the pointer, its lock released.
}

}  // namespace vok::sql
