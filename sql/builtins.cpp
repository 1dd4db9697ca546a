// 库打开, 库执行, 库关闭: scripts reach the embedded engine through handles.
#include <charconv>
#include <memory>
#include <string>

#include "core/builtins.h"
#include "core/run_state.h"
#include "core/value.h"
#include "lib/handles.h"
#include "sql/engine.h"
#include "sql/limits.h"
#include "sql/sql_builtins.h"
#include "sql/statement_text.h"

namespace vok {

namespace {

// Tag value stored in every DatabaseRecord; database_record and b_close compare handle_tag against
// it before treating a handle as a database.
constexpr uint32_t kDatabaseTag = 0x454D4442;  // EMDB

constexpr const char* kOpenUsage = "库打开 需要 1~3 个参数：目录[, 用户[, 库名]]";
constexpr const char* kOpenFailed = "打不开 vokDB 数据目录：%s";
constexpr const char* kHandlesFull = "数据库句柄已达上限（%d 个）";
constexpr const char* kExecuteUsage = "库执行 需要 2 个参数：编号, SQL 字符串";
constexpr const char* kBadHandle = "数据库编号 %lld 无效（可能已经关闭）";
constexpr const char* kClosed = "数据库已经关闭";
constexpr const char* kExecuteFailed = "库执行失败：%s";
constexpr const char* kUnknownError = "未知错误";
constexpr const char* kCloseUsage = "库关闭 需要 1 个整数参数";
// A handle's user when the script names none. It is an account name like
// any other: with no account files it is refused, and 库打开(目录, "")
// opens for a single user without account checks.
constexpr std::string_view kDefaultUser = "vok";

// What a database handle owns: the engine, plus the user and database name sent with every
// statement, both cut to the engine's byte limits when set.
struct DatabaseRecord {
    static constexpr uint32_t kTag = kDatabaseTag;
    uint32_t tag = kTag;
    std::unique_ptr<sql::DbEngine> engine;
    std::string user;
    std::string database;

    // Destroying the record hands its engine to db_close, so the engine is closed however the
    // record goes away.
    ~DatabaseRecord() { sql::db_close(std::move(engine)); }
};

// Keeps at most `bytes` bytes: cut("warehouse", 4) gives "ware", and a shorter text comes back
// whole.
std::string cut(std::string_view text, size_t bytes) { return std::string(text.substr(0, std::min(text.size(), bytes))); }

// A user or database argument that is not a string falls back to the default user or an empty
// name. The engine is opened before a handle is taken. A failed open or a full handle table raises
// a script error; otherwise the new handle number is returned.
Value* b_open(RunState& rs, BuiltinArgs args) {
    if (args.size() < 1 || args.size() > 3 || args[0]->kind != Kind::String) raise_script_error(rs, 0, 0, "%s", kOpenUsage);
    std::string directory(args[0]->as.s, static_cast<size_t>(args[0]->count));
    auto text_or = [&](size_t i, std::string_view fallback) {
        if (args.size() > i && args[i]->kind == Kind::String)
            return std::string(args[i]->as.s, static_cast<size_t>(args[i]->count));
        return std::string(fallback);
    };
    auto record = std::make_unique<DatabaseRecord>();
    record->engine = sql::db_open(directory);
    if (!record->engine) raise_script_error(rs, 0, 0, kOpenFailed, directory.c_str());
    record->user = cut(text_or(1, kDefaultUser), sql::kMaxUserBytes);
    record->database = cut(text_or(2, ""), sql::kMaxDatabaseBytes);
    int handle = add_record(rs, std::move(record));
    if (handle == 0) raise_script_error(rs, 0, 0, kHandlesFull, kMaxHandles);
    return new_int(rs, handle);
}

// A text that begins (after blanks) with USE and a blank names the
// handle's database from then on; nothing else changes it.
void apply_use_prefix(DatabaseRecord& record, std::string_view sql) {
    // Example: "  use shop; select 1" skips two blanks, matches USE and sets the database to
    // "shop"; "user x" or a bare "use" leaves it unchanged.
    size_t i = 0;
    while (i < sql.size() && (sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r' || sql[i] == ' ')) ++i;
    std::string_view rest = sql.substr(i);
    if (rest.size() < 4 || !sql::starts_with_ignoring_case(rest, "use") || (rest[3] != ' ' && rest[3] != '\t')) return;
    rest.remove_prefix(3);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // The name ends at a semicolon or blank; if there is none, npos takes the rest of the text.
    size_t end = rest.find_first_of(";\t\n\r ");
    record.database = cut(rest.substr(0, end), sql::kMaxDatabaseBytes);
}

// A cell as the script sees it: 空 for NULL, a number for a number column
// whose text is wholly a number, the text otherwise.
Value* typed_cell(RunState& rs, const sql::ResultCollector& results, const sql::ResultCollector::Row& row,
                  size_t column) {
    // A column past the row's cells, or one flagged in nulls, comes back as the null value.
    if (column >= row.cells.size() || (column < row.nulls.size() && row.nulls[column])) return null_value();
    const std::string& text = row.cells[column];
    sql::ColumnKind kind = column < results.kinds.size() ? results.kinds[column] : sql::ColumnKind::Text;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // The whole text must parse: "42" becomes the integer 42, while "42x", "+42" or an empty cell
    // stays text.
    if (kind == sql::ColumnKind::Integer) {
        int64_t i = 0;
        auto [end, error] = std::from_chars(first, last, i);
        if (error == std::errc() && end == last && !text.empty()) return new_int(rs, i);
    } else if (kind == sql::ColumnKind::Real) {
        double d = 0;
        auto [end, error] = std::from_chars(first, last, d);
        if (error == std::errc() && end == last && !text.empty()) return new_float(rs, d);
    }
    return new_string(rs, text);
}

// Builds the dict a script receives: 列 holds the column names, 行 a list of per-row dicts keyed by
// column name, 行数 the row count and 输出 the engine's text output.
Value* result_dict(RunState& rs, const sql::ResultCollector& results, const std::string& text) {
    Value* columns = new_list(rs);
    for (const std::string& name : results.columns) list_append(rs, columns, new_string(rs, name));
    Value* rows = new_list(rs);
    for (const sql::ResultCollector::Row& row : results.rows) {
        Value* cells = new_dict(rs);
        for (size_t c = 0; c < results.columns.size(); ++c)
            dict_set(rs, cells, results.columns[c].c_str(), typed_cell(rs, results, row, c));
        list_append(rs, rows, cells);
    }
    Value* d = new_dict(rs);
    dict_set(rs, d, "列", columns);
    dict_set(rs, d, "行", rows);
    dict_set(rs, d, "行数", new_int(rs, static_cast<int64_t>(results.rows.size())));
    dict_set(rs, d, "输出", new_string(rs, text));
    return d;
}

DatabaseRecord* database_record(RunState& rs, int64_t number) {
    // Only a handle whose tag is kDatabaseTag is cast; any other raises with the number.
    if (handle_tag(rs, number) != kDatabaseTag) raise_script_error(rs, 0, 0, kBadHandle, static_cast<long long>(number));
    return static_cast<DatabaseRecord*>(get_handle(rs, number));
}

Value* b_execute(RunState& rs, BuiltinArgs args) {
    if (args.size() != 2 || args[0]->kind != Kind::Int || args[1]->kind != Kind::String)
        raise_script_error(rs, 0, 0, "%s", kExecuteUsage);
    DatabaseRecord* record = database_record(rs, args[0]->as.i);
    // A record without an engine raises rather than reaching db_execute.
    if (!record->engine) raise_script_error(rs, 0, 0, "%s", kClosed);
    std::string_view sql(args[1]->as.s, static_cast<size_t>(args[1]->count));
    // A leading USE updates the handle's database before the request copies it, so the statement
    // runs against the new name.
    apply_use_prefix(*record, sql);
    std::string text;
    sql::ResultCollector results;
    sql::ExecRequest request;
    request.user = record->user;
    request.database = record->database;
    request.text = &text;
    request.collector = &results;
    // A nonzero result is a failure. The message prefers the request's error text, then the
    // engine's last error, then the generic unknown-error text.
    if (sql::db_execute(record->engine.get(), request, sql) != 0) {
        std::string reason = request.error_text.empty() ? record->engine->last_error() : request.error_text;
        if (reason.empty()) reason = kUnknownError;
        raise_script_error(rs, 0, 0, kExecuteFailed, reason.c_str());
    }
    return result_dict(rs, results, text);
}

Value* b_close(RunState& rs, BuiltinArgs args) {
    if (args.size() != 1 || args[0]->kind != Kind::Int) raise_script_error(rs, 0, 0, "%s", kCloseUsage);
    // Only a database handle is closed here; any other entry is left alone.
    if (handle_tag(rs, args[0]->as.i) != kDatabaseTag) return new_int(rs, 0);
    // Returns 1 once the handle is released.
    release_handle(rs, args[0]->as.i);
    return new_int(rs, 1);
}

}  // namespace

// Makes 库打开, 库执行 and 库关闭 callable from scripts.
void register_database_builtins(RunState& rs) {
    register_builtin(rs, "库打开", b_open);
    register_builtin(rs, "库执行", b_execute);
    register_builtin(rs, "库关闭", b_close);
}

}  // namespace vok
