// SET: the safe-updates switch, session settings and user variables.
#include <string>

#include "sql/limits.h"
#include "sql/statement_text.h"
#include "sql/statements.h"

namespace vok::sql {

namespace {

constexpr std::string_view kSafeUpdatesValues = "ERROR: SET SQL_SAFE_UPDATES accepts 0/1/on/off\n";
constexpr std::string_view kSafeUpdatesMissing = "ERROR: SET SQL_SAFE_UPDATES needs 0 or 1\n";
constexpr std::string_view kNoAssignment = "ERROR: SET requires at least one assignment\n";

// Keeps at most the first `bytes` bytes; shorter text comes back whole.
std::string_view cut(std::string_view text, size_t bytes) { return text.substr(0, std::min(text.size(), bytes)); }

// 1 for "1" or a text beginning on/true/yes, 0 for "0" or one beginning
// off/false/no, -1 for anything else.
int switch_value(std::string_view value) {
    // Matching goes by prefix after lowering, so "ON", "onx" and "True" give 1, while "none" and
    // "nope" give 0 because they begin with "no". "2" and "" give -1.
    std::string v = lower_ascii(value);
    if (v == "1" || v.starts_with("on") || v.starts_with("true") || v.starts_with("yes")) return 1;
    if (v == "0" || v.starts_with("off") || v.starts_with("false") || v.starts_with("no")) return 0;
    return -1;
}

std::string_view unquoted(std::string_view value) {
    // Only matching outer quotes come off: "'abc'" becomes abc, while "'abc"" and a lone quote
    // stay as written.
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

}  // namespace

void set_safe_updates(SqlSession& session, const Statement& s) {
    // The value is read from the lowered text after the first '=', so a statement without '='
    // counts as having no value.
    size_t eq = s.lowered.find('=');
    std::string_view value = eq == std::string_view::npos ? std::string_view() : trim_blanks(s.lowered.substr(eq + 1));
    // The cut comes before matching, so only the first kSafeUpdatesValueBytes bytes decide.
    value = cut(value, kSafeUpdatesValueBytes);
    if (value.empty()) {
        // log_error records the reason, then send_error replaces error_text with the line the user
        // is sent.
        log_error(session, s.text, "SET SQL_SAFE_UPDATES without value");
        send_error(session, kSafeUpdatesMissing);
        return;
    }
    int on = switch_value(value);
    if (on < 0) {
        log_error(session, s.text, "SET SQL_SAFE_UPDATES bad value");
        send_error(session, kSafeUpdatesValues);
        return;
    }
    session.safe_updates = on;
    send_text(session, on ? "OK: sql_safe_updates = 1\n" : "OK: sql_safe_updates = 0\n");
}

void set_variables(SqlSession& session, const Statement& s) {
    // Skips the three bytes of the SET keyword.
    std::string_view rest = trim_blanks(s.text.substr(3));
    // NAMES must be followed by the end, a blank or '='. Whatever character set it names,
    // "utf8mb4" is what gets recorded.
    if (starts_with_ignoring_case(rest, "names") &&
        (rest.size() == 5 || is_blank(rest[5]) || rest[5] == '=')) {
        set_variable(session.variables, "names", "utf8mb4");
        send_text(session, "OK: set names = utf8mb4\n");
        return;
    }
    int count = 0;
    std::string shown;
    for (std::string_view piece : split_outside_quotes(rest, ',')) {
        piece = trim_blanks(piece);
        if (piece.empty()) continue;
        std::string name;
        std::string value;
        size_t eq = piece.find('=');
        // A piece without '=', such as TRANSACTION ISOLATION LEVEL followed by any level, is
        // recorded as transaction_isolation=read-committed.
        if (eq == std::string_view::npos) {
            name = "transaction_isolation";
            value = "read-committed";
        } else {
            name = cut(trim_blanks(piece.substr(0, eq)), kSetNameBytes);
            // Quotes come off before the cut, so the limit applies to the bare value.
            value = cut(unquoted(trim_blanks(piece.substr(eq + 1))), kSetValueBytes);
        }
        if (name.empty()) continue;
        // A single '@' marks a user variable, stored without it. '@@' marks a setting whose
        // session., global. or local. prefix is dropped, so "@@session.autocommit" reaches the
        // autocommit branch.
        bool user_variable = name[0] == '@' && !name.starts_with("@@");
        std::string key = user_variable ? name.substr(1) : name;
        if (name.starts_with("@@")) {
            key = name.substr(2);
            for (std::string_view scope : {"session.", "global.", "local."})
                if (starts_with_ignoring_case(key, scope)) key.erase(0, scope.size());
        }
        std::string lowered_key = lower_ascii(key);
        if (user_variable) {
            set_variable(session.user_variables, key, value);
        } else if (lowered_key == "autocommit") {
            // Transactions arrive with their own statements; until then the
            // setting is only recorded.
            session.autocommit = switch_value(value) == 1;
            set_variable(session.variables, "autocommit", session.autocommit ? "1" : "0");
        } else if (lowered_key == "sql_safe_updates" || lowered_key == "safe_updates") {
            // This path sets only 0 or 1, never the negative engine-decides value, and the setting
            // is not added to variables.
            session.safe_updates = switch_value(value) == 1 ? 1 : 0;
        } else if (lowered_key == "drop_confirm") {
            session.drop_confirm = switch_value(value) == 1;
        } else {
            set_variable(session.variables, key, value);
        }
        // Example: "SET @a = 'x', autocommit=0" answers "OK: set 2 variable(s): @a=x,
        // autocommit=0".
        count += 1;
        if (!shown.empty()) shown += ", ";
        shown += (user_variable ? "@" : "") + key + "=" + value;
    }
    // Reached when every piece was empty or had an empty name, as in "SET ,," or "SET =5".
    if (count == 0) {
        log_error(session, s.text, "SET without assignment");
        send_error(session, kNoAssignment);
        return;
    }
    send_text(session, "OK: set " + std::to_string(count) + " variable(s): " +
                           std::string(cut(shown, kSetAnswerListBytes)) + "\n");
}

}  // namespace vok::sql
