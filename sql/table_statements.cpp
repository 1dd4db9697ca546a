// CREATE / DROP / TRUNCATE TABLE, SHOW TABLES, DESCRIBE and SHOW CREATE
// TABLE: a table is a family of files in its database's directory.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/filesystem.h"
#include "platform/platform.h"
#include "sql/append_only.h"
#include "sql/config.h"
#include "sql/engine_log.h"
#include "sql/file_commit.h"
#include "sql/limits.h"
#include "sql/names.h"
#include "sql/secondary_index.h"
#include "sql/statement_text.h"
#include "sql/statements.h"
#include "sql/table_definition.h"
#include "sql/table_files.h"
#include "sql/table_paths.h"
#include "sql/where.h"

namespace vok::sql {

namespace {

// The bare answer sent when no database is selected by CREATE, DROP, SHOW TABLES and the
// DESCRIBE-like listings; DROP also sends it for a missing name, while TRUNCATE answers
// kNoDatabase instead.
constexpr std::string_view kPlainError = "ERROR\n";
constexpr std::string_view kNoDatabase = "ERROR: no database selected\n";
constexpr std::string_view kInvalidName = "ERROR: invalid table name\n";
constexpr std::string_view kExists = "ERROR: table already exists\n";
constexpr std::string_view kNotFound = "ERROR: table not found\n";
constexpr std::string_view kStructInvalid = "ERROR: table struct invalid\n";
// Width of the SHOW TABLES rule: "| " plus a 26-wide column plus " |" is 2 + 26 + 2 = 30 dashes,
// so the rule spans a row whose name fits the column.
constexpr size_t kTablesRule = 30;
constexpr size_t kDescribeRule = 149;
// The header form prints all nine columns as text; the row form below differs only in printing the
// last two columns, offset and size, as unsigned numbers. Widths are minimums, so a longer value
// widens its cell.
constexpr const char* kDescribeFormat = "| %-20s | %-14s | %-4s | %-6s | %-12s | %-20s | %-40s | %-8s | %-8s |\n";
constexpr const char* kDescribeRowFormat = "| %-20s | %-14s | %-4s | %-6s | %-12s | %-20s | %-40s | %-8u | %-8u |\n";

// A table counts as present if either its struct file or its data file exists, so DROP and
// TRUNCATE still find a table whose schema file is gone. CREATE checks the struct file alone.
bool table_exists(std::string_view database, std::string_view table) {
    return path_exists(table_file_path(database, table, kStructExt)) ||
           path_exists(table_file_path(database, table, kDataExt));
}

// The word after the statement's leading words and an optional
// IF [NOT] EXISTS; `rest` gets what follows it.
std::string_view name_after(std::string_view text, size_t leading_words, bool& conditional, bool creating,
                            std::string_view& rest) {
    // Example with leading_words 2: "DROP TABLE IF EXISTS t1" splits into five words, words[2] is
    // "if", "exists" matches at 3, at becomes 4 and the name is "t1". "DROP TABLE IF x" does not
    // match, so at stays 2 and "IF" is taken as the name.
    std::vector<std::string_view> words = split_words(text);
    size_t at = leading_words;
    conditional = false;
    // "if" counts as the start of a condition only when at least one word follows it, so "DROP
    // TABLE if" names a table called "if".
    if (words.size() > at + 1 && equals_ignoring_case(words[at], "if")) {
        std::vector<std::string_view> expected = creating ? std::vector<std::string_view>{"not", "exists"}
                                                          : std::vector<std::string_view>{"exists"};
        size_t k = at + 1;
        bool matched = true;
        // Each expected word must be present and match in order. k only advances past words that
        // exist, so a short statement leaves matched false.
        for (std::string_view word : expected)
            if (words.size() <= k || !equals_ignoring_case(words[k++], word)) matched = false;
        if (matched) {
            conditional = true;
            at = k;
        }
    }
    // No word left after the leading words and condition: empty name and empty rest, which callers
    // refuse.
    if (words.size() <= at) {
        rest = {};
        return {};
    }
    std::string_view name = words[at];
    // rest is found from the name's position inside text. This needs split_words to return views
    // into text, and it starts right after the full, untruncated word.
    rest = text.substr(static_cast<size_t>(name.data() + name.size() - text.data()));
    // The returned name is cut to kMaxDatabaseBytes bytes. rest is unaffected.
    return name.substr(0, std::min(name.size(), kMaxDatabaseBytes));
}

// Turns both a failed load and an absent schema into nullopt. Callers cannot tell them apart and
// answer "not found" or "struct invalid".
std::optional<TableSchema> readable_schema(std::string_view database, std::string_view table) {
    Result<std::optional<TableSchema>> loaded = load_schema(database, table);
    if (!loaded.ok() || !loaded.value()) return std::nullopt;
    return *loaded.value();
}

// The format must take exactly one string. Output past 511 bytes is cut by snprintf, which always
// terminates the buffer.
std::string padded_row(const char* format, const char* text) {
    char line[512];
    std::snprintf(line, sizeof line, format, text);
    return line;
}

}  // namespace

void create_table(SqlSession& session, const Statement& s) {
    if (session.database.empty()) return void(send_error(session, kPlainError));
    // Skips as many bytes as "create table" has, 12, then trims. The name and the definition list
    // are read from what remains.
    std::string_view rest = trim_blanks(s.text.substr(std::string_view("create table").size()));
    bool conditional = false;
    // Both tests cover "if not exists", 13 bytes long, followed by a blank or "(". The substr
    // drops just those 13 bytes.
    if (starts_with_ignoring_case(rest, "if not exists ") || starts_with_ignoring_case(rest, "if not exists(")) {
        conditional = true;
        rest = trim_blanks(rest.substr(13));
    }
    // The name runs to the first blank or "(", so "t1(a int)" yields "t1".
    size_t name_end = 0;
    while (name_end < rest.size() && !is_blank(rest[name_end]) && rest[name_end] != '(') ++name_end;
    // Truncated to kMaxDatabaseBytes before validation, the same cap name_after applies.
    std::string name(rest.substr(0, std::min(name_end, kMaxDatabaseBytes)));
    if (name.empty()) return refuse(session, s, "CREATE TABLE missing table name", "ERROR: missing table name\n");
    if (!is_valid_table_name(name)) {
        // Reserved device names get their own answer naming the word. Every other invalid name
        // gets kInvalidName.
        if (is_reserved_device_name(name))
            return refuse(session, s, "CREATE TABLE reserved device name",
                          "ERROR: reserved device name '" + name +
                              "' (CON/PRN/AUX/NUL/COM1-9/LPT1-9) cannot be a table name\n");
        return refuse(session, s, "CREATE TABLE invalid table name", kInvalidName);
    }
    // A .vdef file means a view already holds this name. It is refused with the same "already
    // exists" answer as a table, even with IF NOT EXISTS.
    if (path_exists(table_file_path(session.database, name, ".vdef")))
        return refuse(session, s, "CREATE TABLE name conflicts with view", kExists);
    // A table exists once its schema does; files without one are what a
    // crash or an unfinished DROP left, and the new table replaces them.
    if (path_exists(table_file_path(session.database, name, kStructExt))) {
        // IF NOT EXISTS on an existing table answers OK and leaves its files untouched.
        if (conditional) return void(send_ok(session));
        return refuse(session, s, "CREATE TABLE table already exists", kExists);
    }
    size_t open = rest.find('(');
    // With no "(" open is npos, and close stays npos too. A "(" without its matching ")" also
    // gives npos, so both cases reach the one refusal.
    size_t close = open == std::string_view::npos ? open : matching_parenthesis(rest, open);
    if (close == std::string_view::npos)
        return refuse(session, s, "CREATE TABLE missing field definition list",
                      "ERROR: missing field definition list\n");
    // The text between the parentheses is the field list. What follows the ")" goes to the parser
    // separately, as the table's trailing options.
    std::string_view list = rest.substr(open + 1, close - open - 1);
    if (list.size() > kMaxDefinitionBytes)
        return refuse(session, s, "CREATE TABLE field definition too long", "ERROR: field definition too long\n");
    TableDefinition definition;
    DefinitionError error;
    // On failure the parser fills error: reason is the logged text and line is the answer the
    // client gets.
    if (!parse_table_definition(list, rest.substr(close + 1), definition, error))
        return refuse(session, s, error.reason, error.line);
    // Inline indexes name fields of the table; checked before anything is
    // written, so that a refusal leaves nothing behind.
    for (InlineIndex& index : definition.indexes) {
        std::optional<size_t> at = definition.schema.find_field(index.field);
        for (size_t i = 0; !at && i < definition.schema.fields.size(); ++i)
            if (equals_ignoring_case(definition.schema.fields[i].name, index.field)) at = i;
        if (!at)
            return refuse(session, s, "CREATE TABLE inline index field not found",
                          "ERROR: field not found in inline index\n");
        index.field = definition.schema.fields[*at].name;
    }
    // The schema takes the name from the statement text, after every check above passed.
    definition.schema.name = name;
    if (Status created = create_table_files(session.database, name, definition.schema, definition.defaults);
        !created.ok())
        return refuse(session, s, "CREATE TABLE write struct failed: " + created.message(),
                      "ERROR: create table write failed\n");
    // Indexes are built only after the table files exist. On the first failure, pending index
    // deltas are discarded and the whole table is dropped, ignoring the drop's own status, so no
    // half-made table stays.
    for (const InlineIndex& index : definition.indexes) {
        CreateIndexResult made =
            create_index_files(session.database, name, index.field, definition.schema, index.unique);
        if (made == CreateIndexResult::Created) continue;
        // A table is made whole or not at all.
        discard_index_deltas(session.database, name);
        (void)drop_table_files(session.database, name, &definition.schema);
        // A failed unique marker gets its own answer. Every other build failure gets the generic
        // one.
        if (made == CreateIndexResult::MarkerFailed)
            return refuse(session, s, "CREATE TABLE inline unique flag failed", "ERROR: inline unique index failed\n");
        return refuse(session, s, "CREATE TABLE inline index build failed", "ERROR: inline index build failed\n");
    }
    send_ok(session);
}

void drop_table(SqlSession& session, const Statement& s) {
    if (session.database.empty()) return void(send_error(session, kPlainError));
    bool conditional = false;
    std::string_view rest;
    // Two leading words, DROP TABLE, with "IF EXISTS" as the optional condition. rest is not used
    // here.
    std::string name(name_after(s.text, 2, conditional, false, rest));
    if (name.empty()) return void(send_error(session, kPlainError));
    if (!is_valid_table_name(name)) return refuse(session, s, "DROP TABLE invalid table name", kInvalidName);
    // IF EXISTS turns a missing table into OK. Without it the answer is kNotFound.
    if (!table_exists(session.database, name)) {
        if (conditional) return void(send_ok(session));
        return refuse(session, s, "DROP TABLE table not found", kNotFound);
    }
    // The schema may be unreadable. The drop then gets nullptr and still removes the files.
    std::optional<TableSchema> schema = readable_schema(session.database, name);
    // The cached LOB handle is closed and index deltas discarded before the files go, so neither
    // refers to removed files.
    close_cached_lob_handle();
    discard_index_deltas(session.database, name);
    if (Status dropped = drop_table_files(session.database, name, schema ? &*schema : nullptr); !dropped.ok())
        return refuse(session, s, "DROP TABLE cleanup failed: " + dropped.message(),
                      "ERROR: drop table cleanup failed\n");
    send_ok(session);
}

void truncate_table(SqlSession& session, const Statement& s) {
    std::vector<std::string_view> words = split_words(s.text);
    // The TABLE keyword is optional: "TRUNCATE t" puts the name at word 1, "TRUNCATE TABLE t" at
    // word 2.
    size_t at = words.size() > 1 && equals_ignoring_case(words[1], "table") ? 2 : 1;
    // Any word after the name is refused. For example, "TRUNCATE TABLE t x" has 4 words, more than
    // at + 1 = 3.
    if (words.size() > at + 1)
        return refuse(session, s, "TRUNCATE unexpected trailing text",
                      "ERROR: invalid TRUNCATE statement (unexpected trailing text)\n");
    // Trailing text is reported before a missing database. The append-only refusal comes before
    // the existence check.
    if (session.database.empty()) return refuse(session, s, "TRUNCATE no database selected", kNoDatabase);
    std::string name = words.size() > at ? std::string(words[at]) : std::string();
    if (!is_valid_table_name(name)) return refuse(session, s, "TRUNCATE invalid table name", kInvalidName);
    if (is_append_only(session.database, name))
        return refuse(session, s, "TRUNCATE append-only table", append_only_refusal(session, name, "TRUNCATE"));
    if (!table_exists(session.database, name)) return refuse(session, s, "TRUNCATE table not found", kNotFound);
    std::optional<TableSchema> schema = readable_schema(session.database, name);
    // An unreadable schema is refused before anything is touched, because the index rebuild below
    // needs it.
    if (!schema) return refuse(session, s, "TRUNCATE struct invalid", kStructInvalid);
    // The indexes are noted before the rows go and rebuilt empty after.
    std::vector<std::string> indexes = table_indexes(session.database, name, *schema);
    discard_index_deltas(session.database, name);
    close_cached_lob_handle();
    // The chain stops at the first failure: emptying the files, then each index in turn. Any
    // failure gives one logged cleanup error.
    bool emptied = truncate_table_files(session.database, name).ok();
    for (size_t i = 0; emptied && i < indexes.size(); ++i)
        emptied = build_index(session.database, name, indexes[i], *schema).ok();
    if (!emptied) {
        engine_log("do_truncate_table: cleanup failed db=%s tbl=%s", session.database.c_str(), name.c_str());
        return refuse(session, s, "TRUNCATE cleanup failed", "ERROR: truncate cleanup failed\n");
    }
    send_ok(session);
}

void show_tables(SqlSession& session, const Statement& s) {
    if (session.database.empty()) return void(send_error(session, kPlainError));
    std::string pattern;
    bool filtered = false;
    // " like" is 5 bytes. Its offset in the lowered text is reused on the original text, which
    // needs both to share byte positions.
    size_t like = s.lowered.find(" like");
    if (like != std::string_view::npos) {
        filtered = true;
        std::string_view rest = trim_blanks(s.text.substr(like + 5));
        // The pattern must be wrapped in matching single or double quotes, so at least 2 bytes.
        // "''" gives an empty pattern.
        if (rest.size() < 2 || (rest[0] != '\'' && rest[0] != '"') || rest.back() != rest[0])
            return refuse(session, s, "SHOW TABLES missing LIKE pattern", "ERROR: missing LIKE pattern\n");
        pattern = rest.substr(1, rest.size() - 2);
    }
    std::vector<std::string> names;
    {
        // The reader lives in its own block, so the directory is closed before the listing is
        // formatted.
        platform::DirectoryReader reader(database_path(data_directory(), session.database));
        platform::DirectoryEntry entry;
        while (reader.next(entry)) {
            // Only non-directory entries ending in the struct extension count, and an entry that
            // is the bare extension has no table name.
            if (entry.is_directory || !entry.name.ends_with(kStructExt) || entry.name.size() == kStructExt.size())
                continue;
            std::string name = entry.name.substr(0, entry.name.size() - kStructExt.size());
            // Names longer than kMaxNameBytes are left out rather than cut.
            if (name.size() > kMaxNameBytes) continue;
            if (filtered && !like_match(name, pattern, 0)) continue;
            names.push_back(name);
        }
    }
    // Names are sorted bytewise, so upper-case names come before lower-case ones.
    std::sort(names.begin(), names.end());
    std::string rule = std::string(kTablesRule, '-') + "\n";
    std::string out = rule + padded_row("| %-26s |\n", "table") + rule;
    for (const std::string& name : names) out += padded_row("| %-26s |\n", name.c_str());
    // An empty listing still prints one "(no table)" row between the rules.
    if (names.empty()) out += padded_row("| %-26s |\n", "(no table)");
    out += rule;
    send_text(session, out);
}

namespace {

// The table a DESCRIBE-like statement names: the word after DESCRIBE or
// DESC, or after FROM / IN of SHOW [FULL] COLUMNS, or after SHOW CREATE
// TABLE.
std::string described_table(const Statement& s) {
    // DESCRIBE t and DESC t take word 1. For SHOW, the scan takes the word after the first FROM,
    // IN or TABLE that has a word after it: "SHOW COLUMNS FROM t" and "SHOW CREATE TABLE t" both
    // yield "t".
    std::vector<std::string_view> words = split_words(s.text);
    size_t at = 1;
    if (starts_with_word(s.lowered, "show")) {
        at = words.size();
        for (size_t i = 1; i + 1 < words.size(); ++i) {
            if (equals_ignoring_case(words[i], "from") || equals_ignoring_case(words[i], "in") ||
                equals_ignoring_case(words[i], "table")) {
                at = i + 1;
                break;
            }
        }
    }
    // No such word leaves at at words.size(), giving an empty name that listed_table answers as
    // not found.
    if (at >= words.size()) return {};
    return std::string(strip_backticks(words[at]));
}

// The schema and defaults of the table a listing names, or false after
// answering the error.
bool listed_table(SqlSession& session, const Statement& s, TableSchema& schema, TableDefaults& defaults) {
    if (session.database.empty()) {
        send_error(session, kPlainError);
        return false;
    }
    std::string name = described_table(s);
    std::optional<TableSchema> loaded;
    // An invalid name is never loaded, so it gets the same not-found answer as a missing table.
    if (is_valid_table_name(name)) loaded = readable_schema(session.database, name);
    if (!loaded) {
        refuse(session, s, "table not found", kNotFound);
        return false;
    }
    schema = std::move(*loaded);
    // Defaults are optional: on a failed load they keep their default values.
    Result<TableDefaults> extras = load_defaults(session.database, name, schema);
    if (extras.ok()) defaults = std::move(extras.value());
    // The resize gives every schema field a defaults entry, so describe_table can index
    // defaults.fields[i] for each field.
    defaults.fields.resize(schema.fields.size());
    return true;
}

}  // namespace

void describe_table(SqlSession& session, const Statement& s) {
    TableSchema schema;
    TableDefaults defaults;
    if (!listed_table(session, s, schema, defaults)) return;
    std::string rule = std::string(kDescribeRule, '-') + "\n";
    char line[1024];
    std::snprintf(line, sizeof line, kDescribeFormat, "Field", "Type", "Null", "Key", "Default", "Extra", "Comment",
                  "offset", "size");
    std::string out = rule + line + rule;
    for (size_t i = 0; i < schema.fields.size(); ++i) {
        const FieldDef& field = schema.fields[i];
        std::string shown_default = defaults.fields[i].default_clause;
        // A field without a default clause but with auto_snowflake shows AUTO_SNOWFLAKE in the
        // Default column.
        if (shown_default.empty() && field.auto_snowflake) shown_default = "AUTO_SNOWFLAKE";
        // The Null column is "YES" for every field, and Key and Extra are printed empty.
        std::snprintf(line, sizeof line, kDescribeRowFormat, field.name.c_str(), type_display_name(field).c_str(), "YES",
                      "", shown_default.c_str(), "", defaults.fields[i].comment.c_str(), field.offset, field.size);
        out += line;
    }
    out += rule;
    // The table comment follows the closing rule, only when one is set.
    if (!defaults.table_comment.empty()) out += "table comment: " + defaults.table_comment + "\n";
    send_text(session, out);
}

void show_create_table(SqlSession& session, const Statement& s) {
    TableSchema schema;
    TableDefaults defaults;
    if (!listed_table(session, s, schema, defaults)) return;
    // The CREATE text is rebuilt from the loaded schema and defaults, not taken from the stored
    // statement.
    send_text(session, table_definition_text(schema, defaults));
}

}  // namespace vok::sql
