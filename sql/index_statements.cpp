// CREATE [UNIQUE] INDEX, DROP INDEX, REBUILD INDEX and SHOW INDEX.
//
// An index is named by its table and field: "CREATE INDEX ix ON t(f)"
// accepts the name ix and forgets it. A composite index on two fields is
// the field name "a~b" (the names as the schema has them).
#include <algorithm>
#include <cstdio>

#include "platform/filesystem.h"
#include "sql/config.h"
#include "sql/file_commit.h"
#include "sql/index_files.h"
#include "sql/names.h"
#include "sql/statement_text.h"
#include "sql/statements.h"
#include "sql/table_paths.h"

namespace vok::sql {

namespace {

// Answer lines are sent as they stand, each ending in a newline. They are either passed to
// send_error or given as refuse's last argument.
constexpr std::string_view kPlainError = "ERROR\n";
constexpr std::string_view kInvalidIdentifier = "ERROR: invalid identifier\n";
constexpr std::string_view kFieldNotFound = "ERROR: field not found\n";
constexpr std::string_view kTwoColumns = "ERROR: composite index supports exactly two columns\n";
constexpr std::string_view kMalformedComposite =
    "ERROR: composite index supports exactly two columns: CREATE INDEX ix ON t(a,b)\n";
constexpr std::string_view kDuplicateColumn = "ERROR: duplicate column in composite index\n";
constexpr std::string_view kUniqueComposite = "ERROR: unique composite index is not supported\n";
constexpr std::string_view kDuplicateValues = "ERROR: duplicate values exist, cannot create unique index\n";
constexpr std::string_view kInvalidCompositeName = "ERROR: invalid composite index name\n";
constexpr std::string_view kIndexNotFound = "ERROR: index not found\n";
constexpr std::string_view kRebuildFailed = "ERROR: rebuild index failed\n";
// index_is_unique only checks that the marker file exists, so its content plays no part in
// uniqueness.
constexpr std::string_view kUniqueMarker = "1";

// "... [name] ON table(a[, b]) ..." after the statement's keywords.
struct IndexTarget {
    // has_on is false when no word "on" follows the optional name. When it is false, nothing after
    // it is parsed.
    bool has_on = false;
    std::string table;
    // Set only when both '(' and a later ')' are found. An empty "()" still yields one empty
    // column.
    bool has_columns = false;
    std::vector<std::string> columns;  // trimmed, as written
};

// Skips an optional index name of one word, then reads ON, the table up to a blank or '(', and the
// column list. For example, "ix ON t(a, b)" gives table "t" and columns {"a","b"}. Two words
// before ON leave has_on false, and text after the first ')' is ignored.
IndexTarget parse_target(std::string_view rest) {
    IndexTarget target;
    rest = trim_blanks(rest);
    // The optional index name before ON.
    if (!starts_with_word(rest, "on")) {
        size_t end = 0;
        while (end < rest.size() && !is_blank(rest[end]) && rest[end] != '(') ++end;
        rest = trim_blanks(rest.substr(end));
    }
    if (!starts_with_word(rest, "on")) return target;
    target.has_on = true;
    rest = trim_blanks(rest.substr(2));
    size_t end = 0;
    while (end < rest.size() && !is_blank(rest[end]) && rest[end] != '(') ++end;
    target.table = std::string(rest.substr(0, end));
    rest = trim_blanks(rest.substr(end));
    if (rest.empty() || rest[0] != '(') return target;
    size_t close = rest.find(')');
    if (close == std::string_view::npos) return target;
    target.has_columns = true;
    std::string_view list = rest.substr(1, close - 1);
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        // When no comma is left, comma - start is huge and substr keeps the rest of the list. So
        // "a,,b" yields {"a","","b"}, and "a," yields {"a",""}.
        target.columns.emplace_back(trim_blanks(list.substr(start, comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return target;
}

// The schema's name of a field: the exact name, else the one name that
// matches it ignoring case.
std::optional<std::string> schema_field_name(const TableSchema& schema, std::string_view name) {
    // An exact match wins. Otherwise exactly one case-insensitive match is required. With fields
    // "Name" and "NAME", "name" matches neither and is treated like an unknown field, while "NAME"
    // matches exactly.
    if (schema.find_field(name)) return std::string(name);
    std::optional<std::string> found;
    for (const FieldDef& field : schema.fields) {
        if (!equals_ignoring_case(field.name, name)) continue;
        if (found) return std::nullopt;
        found = field.name;
    }
    return found;
}

// A load error and a missing schema both give nullopt, and callers answer both as a table that
// cannot be found.
std::optional<TableSchema> readable_schema(std::string_view database, std::string_view table) {
    Result<std::optional<TableSchema>> loaded = load_schema(database, table);
    if (!loaded.ok() || !loaded.value()) return std::nullopt;
    return *loaded.value();
}

// Table names are the stems of files ending in kStructExt. A file named only kStructExt is skipped
// by the size check. The names are sorted, so REBUILD and SHOW visit tables in byte order.
std::vector<std::string> database_tables(std::string_view database) {
    std::vector<std::string> tables;
    std::string path = database_path(data_directory(), database);
    platform::DirectoryReader reader(path);
    platform::DirectoryEntry entry;
    while (reader.next(entry)) {
        std::string_view name = entry.name;
        if (!entry.is_directory && name.size() > kStructExt.size() && name.ends_with(kStructExt))
            tables.emplace_back(name.substr(0, name.size() - kStructExt.size()));
    }
    std::sort(tables.begin(), tables.end());
    return tables;
}

// Builds an index, refusing duplicates for a unique one; the answer line
// on failure (empty on success).
std::string build_for_statement(std::string_view database, std::string_view table, std::string_view field,
                                const TableSchema& schema, bool unique, std::string_view failed_line) {
    // Unlike create_index_files, this writes no unique marker. For REBUILD, an existing marker
    // carries over, and only the build rechecks duplicates.
    BuildOptions options;
    options.refuse_duplicates = unique;
    Result<BuildOutcome> built = install_index_build(database, table, field, schema, options);
    if (!built.ok()) return std::string(failed_line);
    if (built->duplicate) return std::string(kDuplicateValues);
    return {};
}

}  // namespace

// The index is built first and the marker written after. If the marker cannot be written, the new
// index is dropped, so a unique index is never left behaving as a plain one.
CreateIndexResult create_index_files(std::string_view database, std::string_view table, std::string_view index_field,
                                     const TableSchema& schema, bool unique) {
    BuildOptions options;
    options.refuse_duplicates = unique;
    Result<BuildOutcome> built = install_index_build(database, table, index_field, schema, options);
    if (!built.ok()) return CreateIndexResult::BuildFailed;
    if (built->duplicate) return CreateIndexResult::DuplicateValues;
    if (!unique) return CreateIndexResult::Created;
    IndexPaths paths = index_paths(database, table, index_field);
    if (Status s = replace_file_atomically(paths.unique_marker, kUniqueMarker); !s.ok()) {
        (void)drop_index(database, table, index_field);
        return CreateIndexResult::MarkerFailed;
    }
    // The cached index list is refreshed after the marker exists, so later lookups see the index
    // as unique.
    forget_table_indexes(database, table);
    return CreateIndexResult::Created;
}

void create_index(SqlSession& session, const Statement& s) {
    if (session.database.empty()) return void(send_error(session, kPlainError));
    // Uniqueness comes from the lowered text, while the keyword length cuts the original text, so
    // the table and column names keep their case.
    bool unique = s.lowered.starts_with("create unique index");
    size_t keywords = unique ? std::string_view("create unique index").size() : std::string_view("create index").size();
    IndexTarget target = parse_target(s.text.substr(keywords));
    if (!target.has_on || !target.has_columns || !is_valid_table_name(target.table))
        return refuse(session, s, "CREATE INDEX invalid identifier", kInvalidIdentifier);
    // One column makes a plain index, two a composite, and more are refused.
    bool composite = target.columns.size() > 1;
    if (composite && target.columns.size() != 2)
        return refuse(session, s, "CREATE INDEX composite needs two columns", kTwoColumns);
    for (const std::string& column : target.columns) {
        // An empty column is reported as a malformed composite only when there is more than one. A
        // lone empty column fails the identifier check instead. For example, "t(a,)" gives
        // {"a",""}.
        if (composite && column.empty())
            return refuse(session, s, "CREATE INDEX malformed composite", kMalformedComposite);
        if (!is_valid_table_name(column))
            return refuse(session, s, "CREATE INDEX invalid identifier", kInvalidIdentifier);
    }
    std::optional<TableSchema> schema = readable_schema(session.database, target.table);
    if (!schema) return refuse(session, s, "CREATE INDEX table not found", kPlainError);
    std::vector<std::string> names;
    for (const std::string& column : target.columns) {
        std::optional<std::string> name = schema_field_name(*schema, column);
        if (!name) return refuse(session, s, "CREATE INDEX field not found", kFieldNotFound);
        names.push_back(*name);
    }
    if (composite && names[0] == names[1])
        return refuse(session, s, "CREATE INDEX duplicate column", kDuplicateColumn);
    // The word check also catches "unique" written anywhere else in the statement, not only in the
    // leading keywords.
    if (composite && (unique || contains_word(s.lowered, "unique")))
        return refuse(session, s, "CREATE INDEX unique composite", kUniqueComposite);
    // Names are stored as the schema spells them. For fields "name" and "Id", "ON t(NAME, id)"
    // gives "name~Id".
    std::string field = composite ? names[0] + "~" + names[1] : names[0];
    // An empty manifest path means index_paths could not form a file name for this table and
    // field.
    if (index_paths(session.database, target.table, field).manifest.empty())
        return refuse(session, s, "CREATE INDEX invalid identifier", kInvalidIdentifier);
    switch (create_index_files(session.database, target.table, field, *schema, unique)) {
    case CreateIndexResult::Created:
        return void(send_ok(session));
    case CreateIndexResult::DuplicateValues:
        return refuse(session, s, "CREATE UNIQUE INDEX duplicate values", kDuplicateValues);
    case CreateIndexResult::BuildFailed:
        return refuse(session, s, "CREATE INDEX build failed", kPlainError);
    case CreateIndexResult::MarkerFailed:
        return refuse(session, s, "CREATE UNIQUE INDEX marker failed", kPlainError);
    }
}

// Requires ON and a parenthesised list. A missing table schema is not an error here: names are
// then used as written, so an index can still be dropped by its exact spelling.
void drop_index_statement(SqlSession& session, const Statement& s) {
    if (session.database.empty()) return void(send_error(session, kPlainError));
    IndexTarget target = parse_target(s.text.substr(std::string_view("drop index").size()));
    if (!target.has_on || !target.has_columns || !is_valid_table_name(target.table) || target.columns.empty())
        return refuse(session, s, "DROP INDEX invalid identifier", kInvalidIdentifier);
    bool composite = target.columns.size() > 1;
    if (composite) {
        if (target.columns.size() != 2 || !is_valid_table_name(target.columns[0]) ||
            !is_valid_table_name(target.columns[1]))
            return refuse(session, s, "DROP INDEX invalid composite name", kInvalidCompositeName);
    } else if (!is_valid_table_name(target.columns[0])) {
        return refuse(session, s, "DROP INDEX invalid identifier", kInvalidIdentifier);
    }
    std::vector<std::string> names = target.columns;
    if (std::optional<TableSchema> schema = readable_schema(session.database, target.table)) {
        for (std::string& name : names)
            if (std::optional<std::string> stored = schema_field_name(*schema, name)) name = *stored;
    }
    std::string field = composite ? names[0] + "~" + names[1] : names[0];
    // Every drop_index failure is answered as index not found. drop_index's own message goes only
    // to the log text.
    if (Status dropped = drop_index(session.database, target.table, field); !dropped.ok())
        return refuse(session, s, "DROP INDEX failed: " + dropped.message(), kIndexNotFound);
    send_ok(session);
}

// With ON, one table is handled, and a missing schema is refused. Without ON, every table is
// handled, and unreadable ones are skipped. Columns name one index; without them, every index of
// the table is rebuilt with its marker's uniqueness. The first failure stops the statement, and
// tables already rebuilt stay rebuilt.
void rebuild_index(SqlSession& session, const Statement& s) {
    if (session.database.empty()) return void(send_error(session, kPlainError));
    IndexTarget target = parse_target(s.text.substr(std::string_view("rebuild index").size()));
    std::vector<std::string> tables;
    if (target.has_on) {
        if (!is_valid_table_name(target.table))
            return refuse(session, s, "REBUILD INDEX invalid identifier", kInvalidIdentifier);
        tables.push_back(target.table);
    } else {
        tables = database_tables(session.database);
    }
    for (const std::string& table : tables) {
        std::optional<TableSchema> schema = readable_schema(session.database, table);
        if (!schema) {
            if (target.has_on) return refuse(session, s, "REBUILD INDEX table not found", kPlainError);
            continue;
        }
        std::vector<std::string> fields;
        if (target.has_columns) {
            std::vector<std::string> names;
            for (const std::string& column : target.columns) {
                std::optional<std::string> name = schema_field_name(*schema, column);
                if (!name) return refuse(session, s, "REBUILD INDEX field not found", kFieldNotFound);
                names.push_back(*name);
            }
            // The count is checked only after every name resolves, so an unknown field is reported
            // before too many columns.
            if (names.size() > 2) return refuse(session, s, "REBUILD INDEX composite needs two columns", kTwoColumns);
            fields.push_back(names.size() == 2 ? names[0] + "~" + names[1] : names[0]);
            if (!index_exists(session.database, table, fields[0]))
                return refuse(session, s, "REBUILD INDEX index not found", kIndexNotFound);
        } else {
            fields = table_indexes(session.database, table, *schema);
        }
        for (const std::string& field : fields) {
            bool unique = index_is_unique(session.database, table, field);
            std::string line = build_for_statement(session.database, table, field, *schema, unique, kRebuildFailed);
            if (!line.empty()) return refuse(session, s, "REBUILD INDEX failed db table " + table, line);
        }
    }
    send_ok(session);
}

// Accepts "SHOW INDEX" for all tables, or "SHOW INDEX FROM|IN|ON t" for one. Words after the table
// are ignored, while three words, or a third word other than those, are refused.
void show_index(SqlSession& session, const Statement& s) {
    if (session.database.empty()) return void(send_error(session, kPlainError));
    std::vector<std::string_view> words = split_words(s.text);
    std::vector<std::string> tables;
    if (words.size() >= 4 && (equals_ignoring_case(words[2], "from") || equals_ignoring_case(words[2], "in") ||
                              equals_ignoring_case(words[2], "on"))) {
        std::string table(words[3]);
        if (!is_valid_table_name(table)) return refuse(session, s, "SHOW INDEX invalid identifier", kInvalidIdentifier);
        tables.push_back(table);
    } else if (words.size() > 2) {
        return refuse(session, s, "SHOW INDEX invalid statement", kInvalidIdentifier);
    } else {
        tables = database_tables(session.database);
    }
    constexpr const char* kHeader = "| %-31s | %-40s | %-6s | %8s | %10s |\n";
    constexpr const char* kRow = "| %-31s | %-40s | %-6s | %8zu | %10llu |\n";
    char line[512];
    std::snprintf(line, sizeof line, kHeader, "table", "field", "unique", "segments", "entries");
    // The rule is a line of dashes as long as the header without its newline. The table is printed
    // as rule, header, rule, rows, rule.
    std::string rule(std::string_view(line).size() - 1, '-');
    rule += '\n';
    std::string out = rule + line + rule;
    bool any = false;
    for (const std::string& table : tables) {
        std::optional<TableSchema> schema = readable_schema(session.database, table);
        if (!schema) continue;
        for (const std::string& field : table_indexes(session.database, table, *schema)) {
            IndexPaths paths = index_paths(session.database, table, field);
            Result<std::optional<IndexManifest>> manifest = read_manifest(paths.manifest);
            size_t segments = 0;
            unsigned long long entries = 0;
            // Entries are counted from each segment file's size, not by reading it: a
            // 3*kIndexEntryBytes file adds 3. A missing segment adds nothing, and an unreadable
            // manifest shows 0 and 0.
            if (manifest.ok() && manifest.value()) {
                segments = manifest.value()->segments.size();
                for (uint32_t id : manifest.value()->segments)
                    if (std::optional<platform::PathInfo> info = platform::examine_path(paths.segment(id)))
                        entries += static_cast<unsigned long long>(info->size) / kIndexEntryBytes;
            }
            std::string shown = field;
            // A composite "a~b" is shown as "a,b", the way CREATE INDEX writes it.
            std::replace(shown.begin(), shown.end(), '~', ',');
            std::snprintf(line, sizeof line, kRow, table.c_str(), shown.c_str(),
                          index_is_unique(session.database, table, field) ? "yes" : "no", segments, entries);
            out += line;
            any = true;
        }
    }
    if (!any) {
        // With no index at all, a single "(no index)" row keeps the table shape.
        std::snprintf(line, sizeof line, kHeader, "(no index)", "-", "-", "-", "-");
        out += line;
    }
    out += rule;
    send_text(session, out);
}

}  // namespace vok::sql
