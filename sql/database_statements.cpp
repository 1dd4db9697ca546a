// CREATE DATABASE, DROP DATABASE, USE and SHOW DATABASES: a database is a
// directory of the data directory.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/filesystem.h"
#include "sql/config.h"
#include "sql/engine_log.h"
#include "sql/limits.h"
#include "sql/names.h"
#include "sql/secondary_index.h"
#include "sql/statement_text.h"
#include "sql/statements.h"

namespace vok::sql {

namespace {

// Fixed error lines sent to the client; each ends in a newline.
constexpr std::string_view kPlainError = "ERROR\n";
constexpr std::string_view kInvalidName = "ERROR: invalid database name\n";
constexpr std::string_view kExists = "ERROR: database already exists\n";
constexpr std::string_view kMissing = "ERROR: database does not exist\n";
constexpr std::string_view kInvalidUse = "ERROR: invalid use statement\n";
constexpr std::string_view kPathTooLong = "ERROR: database path too long\n";
// Number of dashes in the rule line drawn above and below the SHOW DATABASES header and again
// after the last row.
constexpr size_t kDatabaseRule = 58;

// Directories of the data directory that hold the engine's own files.
constexpr std::string_view kEngineDirectories[] = {"audit", "_auth", "_txn", "repl"};

// The match is exact and case-sensitive, so only these four names are hidden from SHOW DATABASES.
bool is_engine_directory(std::string_view name) {
    return std::find(std::begin(kEngineDirectories), std::end(kEngineDirectories), name) !=
           std::end(kEngineDirectories);
}

// The name of CREATE / DROP DATABASE: the third word, or the word after
// IF [NOT] EXISTS. Empty when there is none.
struct DatabaseTarget {
    // Cut to kMaxDatabaseBytes bytes; also left empty when an IF clause is malformed.
    std::string name;
    // Set by IF NOT EXISTS (create) or IF EXISTS (drop); it turns an existing or missing database
    // into a plain OK.
    bool conditional = false;
};

// Words 0 and 1 are the statement keywords, so the name or IF sits at index 2. For "DROP DATABASE
// IF EXISTS shop" the loop checks "exists" at index 3 and the name is word 4. For "CREATE DATABASE
// IF NOT shop" word 4 is not "exists", so the empty target makes the caller send the plain error.
DatabaseTarget database_target(std::string_view text, bool creating) {
    std::vector<std::string_view> words = split_words(text);
    DatabaseTarget target;
    size_t at = 2;
    if (words.size() > at && equals_ignoring_case(words[at], "if")) {
        std::vector<std::string_view> expected = creating ? std::vector<std::string_view>{"not", "exists"}
                                                          : std::vector<std::string_view>{"exists"};
        for (std::string_view word : expected)
            if (words.size() <= ++at || !equals_ignoring_case(words[at], word)) return {};
        ++at;
        target.conditional = true;
    }
    if (words.size() > at) target.name = words[at].substr(0, std::min(words[at].size(), kMaxDatabaseBytes));
    return target;
}

// A symbolic link to a directory does not count, so USE, DROP and IF NOT EXISTS treat a linked
// database as absent. A path that cannot be examined is also false.
bool is_directory(const std::string& path) {
    std::optional<platform::PathInfo> info = platform::examine_path(path);
    return info && info->is_directory && !info->is_link;
}

struct DirectoryTotals {
    int tables = 0;
    int64_t bytes = 0;
};

// Looks only at the directory's own files: subdirectories and links are skipped, not descended
// into. Every file adds its size to bytes. Only names ending in ".struct" with at least one
// character before the suffix count as tables. So a.struct of 10 bytes plus a.rows of 90 bytes
// gives tables=1, bytes=100. A file whose size cannot be read adds nothing.
DirectoryTotals count_directory(const std::string& path) {
    DirectoryTotals totals;
    platform::DirectoryReader reader(path);
    platform::DirectoryEntry entry;
    while (reader.next(entry)) {
        if (entry.is_directory || entry.is_link) continue;
        if (entry.name.size() > 7 && entry.name.ends_with(".struct")) totals.tables += 1;
        if (std::optional<platform::PathInfo> info = platform::examine_path(path + "/" + entry.name))
            totals.bytes += info->size;
    }
    return totals;
}

// Shared across the whole recursion; each file or directory removed, or failing to be removed,
// adds one.
struct RemovalCount {
    int removed = 0;
    int failed = 0;
};

// Removes a directory tree, files first, then directories, depth first. A
// symbolic link is removed as itself: what it points to is never touched.
void remove_tree(const std::string& path, RemovalCount& count) {
    // Every entry is read and the reader closed before anything is removed, so no removal runs
    // while this directory is being listed.
    std::vector<platform::DirectoryEntry> entries;
    {
        platform::DirectoryReader reader(path);
        platform::DirectoryEntry entry;
        while (reader.next(entry)) entries.push_back(entry);
    }
    for (const platform::DirectoryEntry& entry : entries) {
        std::string child = path + "/" + entry.name;
        // Real subdirectories are emptied recursively; links to directories fall through and are
        // unlinked like files.
        if (entry.is_directory && !entry.is_link) {
            remove_tree(child, count);
            continue;
        }
        if (platform::remove_file(child)) {
            count.removed += 1;
        } else {
            // A failure is logged and counted but does not stop the walk, so as much as possible
            // is removed.
            count.failed += 1;
            log_engine_text("remove_directory_tree: unlink failed path=" + child + "");
        }
    }
    // The directory itself goes last, after all its children.
    if (platform::remove_directory(path)) {
        count.removed += 1;
    } else {
        count.failed += 1;
        log_engine_text("remove_directory_tree: unlink failed path=" + path + "");
    }
}

// The int and int64 counts arrive as long long through the parameters, which is what %lld expects.
// Output longer than the 512-byte buffer is cut.
std::string format_line(const char* format, const char* a, long long b, long long c) {
    char line[512];
    std::snprintf(line, sizeof line, format, a, b, c);
    return line;
}

}  // namespace

// The result of create_directory itself decides between created and existing, so no separate
// existence test runs before it.
void create_database(SqlSession& session, const Statement& s) {
    DatabaseTarget target = database_target(s.text, true);
    if (target.name.empty()) return void(send_error(session, kPlainError));
    if (!is_valid_database_name(target.name)) {
        log_error(session, s.text, "invalid database name");
        return void(send_error(session, kInvalidName));
    }
    std::string path = data_directory() + "/" + target.name;
    switch (platform::create_directory(path)) {
    case platform::CreateResult::Created: send_ok(session); return;
    case platform::CreateResult::Exists:
        // IF NOT EXISTS is satisfied only by a real directory; a file or link of that name still
        // gives the exists error.
        if (target.conditional && is_directory(path)) return void(send_ok(session));
        log_engine_text("create-database-exists db=" + target.name + " note=no-if-not-exists");
        log_error(session, s.text, "database already exists");
        send_error(session, kExists);
        return;
    case platform::CreateResult::Failed:
        log_error(session, s.text, "create database failed ");
        send_error(session, kPlainError);
        return;
    }
}

// Checks run in order: target parsed, name valid, real directory present, then the CONFIRM rule.
// Only after all of them are files removed.
void drop_database(SqlSession& session, const Statement& s) {
    DatabaseTarget target = database_target(s.text, false);
    if (target.name.empty()) return void(send_error(session, kPlainError));
    if (!is_valid_database_name(target.name)) {
        log_error(session, s.text, "invalid database name");
        return void(send_error(session, kInvalidName));
    }
    std::string path = data_directory() + "/" + target.name;
    if (!is_directory(path)) {
        if (target.conditional) return void(send_ok(session));
        log_engine_text("drop-database-missing db=" + target.name);
        log_error(session, s.text, "database does not exist");
        return void(send_error(session, kMissing));
    }
    // With drop_confirm set, a database holding any table or any byte needs the word CONFIRM in
    // the statement. An empty directory is dropped without it.
    if (session.drop_confirm && !contains_word(s.text, "confirm")) {
        DirectoryTotals totals = count_directory(path);
        if (totals.tables != 0 || totals.bytes != 0) {
            std::string counts = " tables=" + std::to_string(totals.tables) + " bytes=" + std::to_string(totals.bytes);
            log_engine_text("drop-database-need-confirm db=" + target.name + counts + " user=" + session.user);
            log_error(session, s.text, "drop database needs confirm");
            send_error(session, "ERROR: database '" + target.name + "' is not empty (tables=" +
                                    std::to_string(totals.tables) + ", bytes=" + std::to_string(totals.bytes) +
                                    "); re-run DROP DATABASE " + target.name + " CONFIRM to drop it\n");
            return;
        }
    }
    // Called for the database, with an empty table name, before any of its files are removed.
    discard_index_deltas(target.name, "");
    RemovalCount count;
    remove_tree(path, count);
    // Any failed removal turns the answer into an error that reports both counts; whatever was
    // removed stays removed.
    if (count.failed == 0) return void(send_ok(session));
    log_error(session, s.text, "drop database incomplete");
    send_error(session, "ERROR: drop database " + target.name + " incomplete removed=" +
                            std::to_string(count.removed) + " failed=" + std::to_string(count.failed) +
                            " (see err.log)\n");
}

// session.database changes only after every check passes, so a failed USE leaves the previous
// database selected.
void use_database(SqlSession& session, const Statement& s) {
    std::vector<std::string_view> words = split_words(s.text);
    // A bare "use" reaches here through its exact route and has only one word.
    if (words.size() < 2) {
        log_error(session, s.text, "invalid use statement");
        return void(send_error(session, kInvalidUse));
    }
    std::string name(words[1].substr(0, std::min(words[1].size(), kMaxDatabaseBytes)));
    if (!is_valid_database_name(name)) {
        log_error(session, s.text, "invalid database name");
        return void(send_error(session, kInvalidName));
    }
    std::string path = data_directory() + "/" + name;
    // Checked before the directory is examined, so an over-long path gets its own error rather
    // than not-found.
    if (!platform::path_fits(path)) {
        log_error(session, s.text, "database path too long");
        return void(send_error(session, kPathTooLong));
    }
    if (!is_directory(path)) {
        log_engine_text("use-database-missing db=" + name + " user=" + session.user);
        log_error(session, s.text, "database not found");
        return void(send_error(session, "ERROR: database not found: " + name + "\n"));
    }
    // The directory must also open for listing; one that exists but cannot be read is refused
    // here.
    if (!platform::DirectoryReader(path).is_open()) {
        log_engine_text("use-database-opendir-failed db=" + name + " user=" + session.user);
        log_error(session, s.text, "database directory not accessible");
        return void(send_error(session, "ERROR: database directory not accessible: " + name + "\n"));
    }
    session.database = name;
    send_ok(session);
}

// Lists the real subdirectories of the data directory, minus the engine's own, each with the table
// count and byte total from count_directory.
void show_databases(SqlSession& session, const Statement&) {
    std::string data_dir = data_directory();
    std::vector<std::string> names;
    {
        platform::DirectoryReader reader(data_dir);
        platform::DirectoryEntry entry;
        while (reader.next(entry))
            if (entry.is_directory && !entry.is_link && !is_engine_directory(entry.name)) names.push_back(entry.name);
    }
    // Listed by name, so the same data shows the same way everywhere.
    std::sort(names.begin(), names.end());
    std::string rule(kDatabaseRule, '-');
    rule += '\n';
    char header[128];
    std::snprintf(header, sizeof header, "| %-24s | %8s | %14s |\n", "database", "tables", "bytes");
    std::string out = rule + header + rule;
    for (const std::string& name : names) {
        DirectoryTotals totals = count_directory(data_dir + "/" + name);
        out += format_line("| %-24s | %8lld | %14lld |\n", name.c_str(), totals.tables, totals.bytes);
    }
    // An empty listing still prints one placeholder row between the rules.
    if (names.empty()) {
        char none[128];
        std::snprintf(none, sizeof none, "| %-24s | %8s | %14s |\n", "(no database)", "-", "-");
        out += none;
    }
    out += rule;
    send_text(session, out);
}

}  // namespace vok::sql
