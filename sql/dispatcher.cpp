/*
 * Runs a batch of SQL text against the embedded engine and routes each statement to its handler.
 * run_batch holds the process-wide engine lock for the whole batch, except for a process listing.
 * It then takes the read path, using the read cache where allowed, or the write path, which clears
 * the cache, sets a dirty flag, flushes index deltas and writes an audit line. run_statements
 * strips comments, refuses unclosed quotes, splits and cleans the statements, and stops at the
 * first one that leaves an error in the session. dispatch finishes a pending INSERT before any
 * other statement, checks the account, then tries transaction words, goodbye words and the route
 * table in turn.
 */
#include "sql/dispatcher.h"

#include <string>

#include "sql/accounts.h"
#include "sql/engine_log.h"
#include "sql/limits.h"
#include "sql/read_cache.h"
#include "sql/secondary_index.h"
#include "sql/side_files.h"
#include "sql/statement_text.h"
#include "sql/statements.h"
#include "sql/table_files.h"

namespace vok::sql {

namespace {

constexpr std::string_view kNullStatement = "ERROR: invalid null statement\n";
constexpr std::string_view kEmptyStatement = "ERROR: empty statement\n";
constexpr std::string_view kTooLong = "ERROR: command too long (per-statement limit is 12 MiB)\n";
constexpr std::string_view kAccountNotFound = "ERROR: permission denied (account not found)\n";
constexpr std::string_view kAdminRequired = "ERROR: permission denied (admin required)\n";
constexpr std::string_view kReadOnlyAccount = "ERROR: permission denied (read-only account)\n";
constexpr std::string_view kPermissionDenied = "ERROR: permission denied\n";
constexpr std::string_view kUnsupported = "ERROR: unsupported sql\n";
constexpr std::string_view kUnclosedQuote = "ERROR: syntax error, unterminated quoted text\n";

// Statements only the admin account may run: prefixes, then exact texts.
constexpr std::string_view kAdminPrefixes[] = {
    "create user", "drop user",  "alter user",      "grant ",       "revoke ",    "show column grants",
    "backup ",     "restore ",   "create database", "drop database", "set admin",
};
constexpr std::string_view kAdminExact[] = {
    "show users", "show user", "show processlist", "shutdown", "shutdown server", "show admin", "show admin user",
};

// Takes the lower-cased statement. Prefixes match at the start only, so "create database" also
// covers its IF NOT EXISTS form. Exact texts need the whole statement to match.
bool is_admin_only(std::string_view lowered) {
    for (std::string_view prefix : kAdminPrefixes)
        if (lowered.starts_with(prefix)) return true;
    for (std::string_view exact : kAdminExact)
        if (lowered == exact) return true;
    return false;
}

// The account check. False when the statement was refused (the refusal is
// sent without recording an error, so the batch goes on).
bool account_allows(SqlSession& session, const Statement& s) {
    // An empty user name skips every account check, so any statement may run.
    if (session.user.empty()) return true;
    int role = role_of(session.user);
    if (role < 0) {
        send_refusal(session, kAccountNotFound);
        return false;
    }
    // Roles compare as numbers: anything below kRoleAdmin is refused the admin-only statements.
    if (role < kRoleAdmin && is_admin_only(s.lowered)) {
        send_refusal(session, kAdminRequired);
        return false;
    }
    // A read account may still run whatever is_read_only_batch accepts, plus "set @" user
    // variables.
    if (role == kRoleRead && !is_read_only_batch(s.text) && !s.lowered.starts_with("set @")) {
        send_refusal(session, kReadOnlyAccount);
        return false;
    }
    return true;
}

// Only the admin account named by admin_account_name gets the OK; any other user, or none, gets
// permission denied.
void answer_shutdown(SqlSession& session, const Statement&) {
    // The embedded engine has no server to stop: the admin is answered as
    // the server would answer.
    if (!session.user.empty() && role_of(session.user) == kRoleAdmin && session.user == admin_account_name()) {
        log_engine_text("shutdown requested user=" + session.user + " db=" + session.database);
        send_text(session, "OK: server shutting down\n");
        return;
    }
    send_error(session, kPermissionDenied);
}

using Handler = void (*)(SqlSession&, const Statement&);

// A const char* template argument needs an object with linkage, which is why the kinds below are
// named arrays rather than string literals.
template <const char* Kind>
void not_yet(SqlSession& session, const Statement& s) {
    answer_not_supported_yet(session, s, Kind);
}

constexpr char kAlterKind[] = "ALTER TABLE";
constexpr char kTransactionKind[] = "TRANSACTION";
constexpr char kAccountKind[] = "USER";
constexpr char kGrantKind[] = "GRANT";
constexpr char kViewKind[] = "VIEW";
constexpr char kDictionaryKind[] = "DICT";

// With exact set, test must equal the whole lower-cased statement; otherwise test is a prefix.
struct Route {
    std::string_view test;
    bool exact;
    Handler handler;
};

// In test order: the first route whose test matches the lower-cased
// statement runs.
constexpr Route kRoutes[] = {
    {"shutdown", true, answer_shutdown},
    {"shutdown server", true, answer_shutdown},
    {"create user", false, not_yet<kAccountKind>},
    {"drop user", false, not_yet<kAccountKind>},
    {"alter user", false, not_yet<kAccountKind>},
    {"grant ", false, not_yet<kGrantKind>},
    {"revoke ", false, not_yet<kGrantKind>},
    {"show column grants", false, not_yet<kGrantKind>},
    {"show row grants", false, not_yet<kGrantKind>},
    {"show users", true, not_yet<kAccountKind>},
    {"create database", false, create_database},
    {"drop database", false, drop_database},
    {"use ", false, use_database},
    {"use", true, use_database},
    {"show admin", false, not_yet<kAccountKind>},
    {"show databases", false, show_databases},
    {"show tables", false, show_tables},
    {"show create table", false, show_create_table},
    {"describe ", false, describe_table},
    {"desc ", false, describe_table},
    {"show full columns ", false, describe_table},
    {"show columns ", false, describe_table},
    {"show dict", false, not_yet<kDictionaryKind>},
    {"drop dict word", false, not_yet<kDictionaryKind>},
    {"add dict word", false, not_yet<kDictionaryKind>},
    {"reload dict", false, not_yet<kDictionaryKind>},
    {"set sql_safe_updates", false, set_safe_updates},
    {"set safe_updates", false, set_safe_updates},
    {"set admin user", false, not_yet<kAccountKind>},
    {"set admin username", false, not_yet<kAccountKind>},
    {"set ", false, set_variables},
    {"set", true, set_variables},
    {"create unique index", false, create_index},
    {"create index", false, create_index},
    {"drop index", false, drop_index_statement},
    {"rebuild index", false, rebuild_index},
    {"show index", false, show_index},
    {"create view", false, not_yet<kViewKind>},
    {"create or replace view", false, not_yet<kViewKind>},
    {"drop view", false, not_yet<kViewKind>},
    {"show views", false, not_yet<kViewKind>},
    {"create table", false, create_table},
    {"alter table", false, not_yet<kAlterKind>},
    {"drop table", false, drop_table},
    {"truncate table", false, truncate_table},
    {"truncate ", false, truncate_table},
    {"insert into", false, insert_rows},
    {"replace into", false, insert_rows},
    {"select ", false, select_rows},
    {"update ", false, update_rows},
    {"delete from", false, delete_rows},
};

// Transaction control, matched on the whole lower-cased statement.
constexpr std::string_view kTransactionStatements[] = {
    "begin", "begin transaction", "begin work", "start transaction", "commit", "commit work",
    "commit transaction", "rollback", "rollback work", "rollback transaction", "savepoint", "release",
};

// Checked before the routes, so "rollback", which no route covers, and "savepoint x" get the
// TRANSACTION not-supported answer.
bool is_transaction_statement(std::string_view lowered) {
    for (std::string_view exact : kTransactionStatements)
        if (lowered == exact) return true;
    return lowered.starts_with("savepoint ") || lowered.starts_with("rollback to") ||
           lowered.starts_with("release ");
}

// Blanks are trimmed before comparing, so " quit " also ends with BYE.
bool is_goodbye(std::string_view lowered) {
    std::string_view word = trim_blanks(lowered);
    return word == "exit" || word == "quit" || word == "bye" || word == "logout";
}

}  // namespace

// The shared refusal for handlers: the reason goes to the error log with the statement, and the
// line goes to the client.
void refuse(SqlSession& session, const Statement& s, std::string_view reason, std::string_view line) {
    log_error(session, s.text, reason);
    send_error(session, line);
}

void answer_not_supported_yet(SqlSession& session, const Statement& s, std::string_view kind) {
    std::string line = "ERROR: " + std::string(kind) + " is not supported yet\n";
    log_error(session, s.text, std::string(kind) + " not supported yet");
    send_error(session, line);
}

// One mutex for the whole process, built on first use; a function-local static is initialized once
// even when threads race to it.
std::mutex& engine_lock() {
    static std::mutex lock;
    return lock;
}

void dispatch(SqlSession& session, const Statement& s) {
    // Any statement other than INSERT INTO first writes out the INSERT rows the session still
    // holds, REPLACE INTO included. If that fails, the statement does not run.
    if (session.pending_insert && !s.lowered.starts_with("insert into")) {
        finish_pending_insert(session);
        if (session.error_code != kSessionOk) return;
    }
    // Account checks come first, so even BYE and the transaction words need a known account.
    if (!account_allows(session, s)) return;
    if (is_transaction_statement(s.lowered)) return not_yet<kTransactionKind>(session, s);
    if (is_goodbye(s.lowered)) {
        send_text(session, "BYE\n");
        return;
    }
    // The first match wins, so specific prefixes must sit before broad ones. "set admin user x"
    // reaches the USER answer before "set " can claim it, and "set sql_safe_updates" reaches
    // set_safe_updates instead of set_variables.
    for (const Route& route : kRoutes) {
        if (route.exact ? s.lowered == route.test : s.lowered.starts_with(route.test)) {
            route.handler(session, s);
            return;
        }
    }
    // No route matched, so the statement is logged as unknown sql and answered unsupported.
    log_error(session, s.text, "unknown sql");
    send_error(session, kUnsupported);
}

namespace {

// Runs the statements of the batch; the caller holds the engine lock.
void run_statements(SqlSession& session, std::string_view text) {
    // strip_comments runs only when a comment marker appears somewhere in the batch; otherwise the
    // text is copied unchanged.
    std::string cleaned = text.find("--") != std::string_view::npos || text.find("/*") != std::string_view::npos
                              ? strip_comments(text)
                              : std::string(text);
    // A quote that never closes would swallow every statement after it.
    if (has_unclosed_quote(cleaned)) {
        // Only the first kLoggedSqlBytes of the batch go to the error log.
        log_error(session, text.substr(0, std::min(text.size(), kLoggedSqlBytes)), "unterminated quote");
        send_error(session, kUnclosedQuote);
        return;
    }
    bool any = false;
    for (const std::string& piece : split_statements(cleaned)) {
        any = true;
        std::string unqualified = strip_database_qualifiers(piece, session.database);
        // Error state is reset before each statement, so the break below sees only this
        // statement's outcome.
        session.error_code = kSessionOk;
        session.error_text.clear();
        std::string_view statement = trim_blanks(unqualified);
        // Trailing semicolons and blanks are removed in any mix, so "select 1 ; ;" becomes "select
        // 1".
        while (!statement.empty() && (statement.back() == ';' || is_blank(statement.back())))
            statement.remove_suffix(1);
        // The limit applies after trimming. An oversize statement is logged with its first 48
        // bytes and answered too long, and that error ends the batch.
        if (statement.size() > kMaxStatementBytes) {
            log_engine_text("sql-length-rejected len=" + std::to_string(statement.size()) +
                             " limit=" + std::to_string(kMaxStatementBytes) +
                             " head=" + loggable_statement(statement.substr(0, 48)));
            log_error(session, statement.substr(0, kLoggedSqlBytes), "SQL text exceeds per-statement limit");
            send_error(session, kTooLong);
        } else {
            // Routing compares the lower-cased copy; handlers get both it and the text as written.
            std::string lowered = lower_ascii(statement);
            dispatch(session, Statement{statement, lowered});
        }
        if (session.error_code != kSessionOk) break;
    }
    // Rows of the batch's INSERT statements are on disk before it answers.
    if (session.pending_insert) {
        // An earlier statement's error is saved and restored after the flush. If the flush itself
        // fails, its error replaces the saved one.
        int32_t code = session.error_code;
        std::string text = session.error_text;
        finish_pending_insert(session);
        if (session.error_code == kSessionOk) {
            session.error_code = code;
            session.error_text = std::move(text);
        }
    }
    // When splitting gave no piece at all, the batch is answered empty statement.
    if (!any) send_error(session, kEmptyStatement);
}

}  // namespace

// Returns 0 when the last statement run left no error, -1 otherwise. A view with no data is
// refused before anything else.
int run_batch(SqlSession& session, std::string_view text) {
    if (text.data() == nullptr) {
        send_error(session, kNullStatement);
        return -1;
    }
    // Runs without the engine lock, the breadcrumb or the LOB handle cleanup.
    if (is_process_listing(text)) {
        // Listing the running statements must not wait for them.
        run_statements(session, text);
        return session.error_code == kSessionOk ? 0 : -1;
    }
    write_breadcrumb("stmt-begin", loggable_statement(text));
    // Reading batches still take the lock, so they never overlap a writing batch.
    if (is_read_only_batch(text)) {
        std::lock_guard<std::mutex> hold(engine_lock());
        // ReadCacheScope spans the batch only when batch_may_use_read_cache allows it.
        if (batch_may_use_read_cache(text)) {
            ReadCacheScope cached;
            run_statements(session, text);
        } else {
            run_statements(session, text);
        }
        // Called with false here and with true for a writing batch, in both cases while the lock
        // is still held.
        finish_index_batch(false);
    } else {
        {
            // The flag is there exactly while the batch may be writing.
            std::lock_guard<std::mutex> hold(engine_lock());
            // What reading batches kept may be about to change.
            invalidate_read_cache();
            // Lives to the end of the block, so the index flush below also runs with the flag set.
            DirtyFlag dirty(session.database, loggable_statement(text));
            run_statements(session, text);
            // The batch's index deltas reach their files before the lock
            // is released.
            finish_index_batch(true);
        }
        // Written after the lock is released, for every writing batch, whether or not it
        // succeeded.
        write_audit_line(session, loggable_statement(text));
    }
    // Runs after either path, outside the lock.
    close_cached_lob_handle();
    return session.error_code == kSessionOk ? 0 : -1;
}

}  // namespace vok::sql
