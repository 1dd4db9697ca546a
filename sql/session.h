// One run of SQL text: the session a batch runs in, and where its answers
// go. Every statement answers through the session's writer in the text
// protocol ("OK", "ERROR: …", tables ending in "[END]"); result sets are
// also gathered, cell by cell, into the session's collector.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vok::sql {

// How a script sees a result column: the column type decides it.
enum class ColumnKind : int32_t { Text = 0, Integer = 1, Real = 2, DateTime = 4 };

// The rows of the last result set a batch sent.
struct ResultCollector {
    struct Row {
        std::vector<std::string> cells;
        std::vector<uint8_t> nulls;  // parallel to cells; empty when no cell is null
    };
    std::vector<std::string> columns;
    std::vector<ColumnKind> kinds;  // parallel to columns
    std::vector<Row> rows;
    bool ended = false;  // the result set's closing "[END]" was sent

    void clear() { *this = ResultCollector{}; }
    // A new result set: forgets the rows of the one before.
    void start(std::vector<std::string> names, std::vector<ColumnKind> column_kinds);
};

// Sets a variable of a list, keeping the place of one set before.
void set_variable(std::vector<std::pair<std::string, std::string>>& list, std::string_view name,
                  std::string_view value);
// The value of a variable of a list; null when it was never set.
const std::string* find_variable(const std::vector<std::pair<std::string, std::string>>& list,
                                 std::string_view name);

// Receives the protocol text; a negative result is a failure.
using OutputWriter = int64_t (*)(void* context, std::string_view bytes);

// Appends to the std::string given as context.
int64_t append_to_string(void* context, std::string_view bytes);
// Takes the bytes and keeps nothing.
int64_t discard_output(void* context, std::string_view bytes);

// Error codes a session records.
inline constexpr int32_t kSessionOk = 0;
inline constexpr int32_t kSessionWriterFailed = 3;
inline constexpr int32_t kSessionStatementFailed = 4;

// An insert batch INSERT statements leave open for the next ones of the
// same batch (statements.h).
struct PendingInsert;

struct SqlSession {
    std::string user;
    std::string database;  // current database; empty when none
    OutputWriter writer = nullptr;
    void* writer_context = nullptr;
    ResultCollector* collector = nullptr;
    int32_t error_code = kSessionOk;
    std::string error_text;
    bool autocommit = true;
    // 0 off, 1 on; negative: the engine setting decides.
    int32_t safe_updates = 0;
    bool drop_confirm = false;
    bool transaction_active = false;
    // Rows the last INSERT wrote or the last UPDATE or DELETE matched.
    uint64_t affected_rows = 0;
    std::shared_ptr<PendingInsert> pending_insert;
    // Session variables and user variables (@name, kept without the "@"),
    // each in the order they were first set.
    std::vector<std::pair<std::string, std::string>> variables;
    std::vector<std::pair<std::string, std::string>> user_variables;
};

// Sends bytes through the session's writer: 0, or -1 after recording
// error 3 when there is no writer or it failed.
int send_text(SqlSession& session, std::string_view bytes);
// Records success and sends "OK\n".
int send_ok(SqlSession& session);
// Records error 4 with the line as its text and sends it; an empty text
// sends "ERROR\n".
int send_error(SqlSession& session, std::string_view line);
// Sends a refusal that does not stop the batch (no error is recorded).
int send_refusal(SqlSession& session, std::string_view line);
// Writes "user=%s db=%s err=%s sql=%s" to the engine log and records error
// 4 with the reason; the caller then sends the line the user sees.
void log_error(SqlSession& session, std::string_view statement, std::string_view reason);

// The statement as engine log lines show it: cut to kLoggedSqlBytes,
// control bytes made printable, and the text of a PASSWORD clause hidden.
std::string loggable_statement(std::string_view statement);

}  // namespace vok::sql
