/*
 * Helpers every statement uses to answer through a SqlSession and to record how it ended. The send
 * functions set the session's error_code and error_text first, then pass the bytes to send_text.
 * send_text calls the session's writer with its context, and a missing or failing writer
 * overwrites that record with the writer error. log_error writes a line made of user, database,
 * reason and a masked statement to the engine log; the caller then sends the line the user sees.
 * The variable helpers keep name/value lists in first-set order and look names up one by one.
 */
#include "sql/session.h"

#include <cstdio>

#include "sql/engine_log.h"
#include "sql/limits.h"
#include "sql/statement_text.h"

namespace vok::sql {

namespace {

constexpr std::string_view kNoWriter = "output writer is not configured";
constexpr std::string_view kWriteFailed = "output write failed";
constexpr std::string_view kPlainError = "ERROR\n";

}  // namespace

void ResultCollector::start(std::vector<std::string> names, std::vector<ColumnKind> column_kinds) {
    clear();
    columns = std::move(names);
    kinds = std::move(column_kinds);
}

// Without a string this returns -1, so send_text records a writer failure; otherwise every byte is
// reported as written.
int64_t append_to_string(void* context, std::string_view bytes) {
    if (!context) return -1;
    static_cast<std::string*>(context)->append(bytes);
    return static_cast<int64_t>(bytes.size());
}

int64_t discard_output(void*, std::string_view bytes) { return static_cast<int64_t>(bytes.size()); }

void set_variable(std::vector<std::pair<std::string, std::string>>& list, std::string_view name,
                  std::string_view value) {
    // Names are compared exactly and case-sensitively, so "Foo" and "foo" are separate entries; a
    // repeated name only replaces the value.
    for (auto& [key, held] : list) {
        if (key == name) {
            held = value;
            return;
        }
    }
    list.emplace_back(name, value);
}

const std::string* find_variable(const std::vector<std::pair<std::string, std::string>>& list,
                                 std::string_view name) {
    for (const auto& [key, held] : list)
        if (key == name) return &held;
    return nullptr;
}

int send_text(SqlSession& session, std::string_view bytes) {
    if (!session.writer) {
        session.error_code = kSessionWriterFailed;
        session.error_text = kNoWriter;
        return -1;
    }
    // Only a negative return counts as failure; a writer that reports 0 bytes for a 5-byte write
    // is still taken as success.
    if (session.writer(session.writer_context, bytes) < 0) {
        session.error_code = kSessionWriterFailed;
        session.error_text = kWriteFailed;
        return -1;
    }
    return 0;
}

int send_ok(SqlSession& session) {
    session.error_code = kSessionOk;
    session.error_text.clear();
    return send_text(session, "OK\n");
}

int send_error(SqlSession& session, std::string_view line) {
    // error_text takes the substituted line too, so the record never ends empty.
    if (line.empty()) line = kPlainError;
    session.error_code = kSessionStatementFailed;
    session.error_text = line;
    return send_text(session, line);
}

int send_refusal(SqlSession& session, std::string_view line) { return send_text(session, line); }

std::string loggable_statement(std::string_view statement) {
    // The cut comes first, so a password past kLoggedSqlBytes is dropped with the rest, and a
    // quoted value cut mid-way is masked up to the end.
    std::string shown(statement.substr(0, std::min(statement.size(), kLoggedSqlBytes)));
    // A password never reaches a log: the quoted text or word after
    // PASSWORD is replaced.
    std::string lowered = lower_ascii(shown);
    // Searching the lowered copy finds PASSWORD in any case; each next search starts 8 bytes on,
    // past the keyword just handled.
    for (size_t at = lowered.find("password"); at != std::string::npos; at = lowered.find("password", at + 8)) {
        size_t i = at + 8;
        while (i < shown.size() && (is_blank(shown[i]) || shown[i] == '=')) ++i;
        size_t end = i;
        if (i < shown.size() && (shown[i] == '\'' || shown[i] == '"')) {
            char quote = shown[i];
            end = i + 1;
            while (end < shown.size() && shown[end] != quote) end += shown[end] == '\\' ? 2 : 1;
            // A backslash skips the byte after it, which can step end past the text; the clamp
            // keeps end inside while still taking the closing quote, so PASSWORD='a\'b' masks
            // 'a\'b' with both quotes.
            end = std::min(end + 1, shown.size());
        } else {
            while (end < shown.size() && !is_blank(shown[end]) && shown[end] != ',') ++end;
        }
        if (end > i) {
            // Both copies get the same replacement so their offsets stay equal, because later
            // finds on lowered give positions used in shown. Example: "password=secret, x" becomes
            // "password=***, x".
            shown.replace(i, end - i, "***");
            lowered.replace(i, end - i, "***");
        }
    }
    // Bytes below 0x20 and DEL become '?', so a newline in the statement cannot split the log
    // line.
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return shown;
}

void log_error(SqlSession& session, std::string_view statement, std::string_view reason) {
    // Placeholders stand in for an empty user or database, so every field of the line has text.
    std::string line = "user=" + (session.user.empty() ? std::string("(anonymous)") : session.user) +
                       " db=" + (session.database.empty() ? std::string("(none)") : session.database) +
                       " err=" + std::string(reason) + " sql=" + loggable_statement(statement);
    log_engine_text(line);
    // The reason becomes error_text; a send_error that follows replaces it with the line the user
    // sees.
    session.error_code = kSessionStatementFailed;
    session.error_text = reason;
}

}  // namespace vok::sql
