// Reading and writing t.defaults.
#include "sql/table_defaults.h"

#include "sql/file_commit.h"
#include "sql/limits.h"
#include "sql/small_files.h"
#include "sql/table_paths.h"

namespace vok::sql {

namespace {

// Marks the line that holds the table comment. parse_defaults accepts it only on the first line of
// the text. On any later line the name is looked up as a field.
constexpr std::string_view kTableCommentKey = "__table_comment__";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Trims blanks at both ends and semicolons (with blanks between them) at
// the end.
std::string_view trim_part(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == ';')) s.remove_suffix(1);
    return s;
}

// Takes at most max_bytes from the front. Shorter input comes back whole.
std::string cut(std::string_view s, size_t max_bytes) { return std::string(s.substr(0, max_bytes)); }

// A part of a line as kept: trimmed, cut to its limit, and trimmed again
// so that what is written back reads the same.
std::string kept_part(std::string_view s, size_t max_bytes) {
    // The second trim removes blanks or semicolons that the cut left at the new end. For example,
    // "x ;y" with a limit of 3 is cut to "x ;" and then kept as "x".
    return std::string(trim_part(trim_part(s).substr(0, max_bytes)));
}

// A value as written into a line: no tabs or line breaks, cut to its limit.
std::string line_safe(std::string_view s, size_t max_bytes) {
    // The cut comes before the replacement, and each replaced byte becomes one space, so the
    // written value is never longer than max_bytes.
    std::string out = cut(s, max_bytes);
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

}  // namespace

TableDefaults parse_defaults(const TableSchema& schema, std::string_view text) {
    TableDefaults defaults;
    // Every schema field gets an entry, empty unless a line names it. The result therefore always
    // has one entry per schema field, whatever the text holds.
    defaults.fields.resize(schema.fields.size());
    bool first_line = true;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // With no newline left, the rest is the last line. A trailing "\n" leaves empty text and
        // ends the loop without an empty line.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // A first line skipped as too long still counts as first, so only the very first line can
        // carry the table comment.
        bool was_first = first_line;
        first_line = false;
        if (line.size() > kMaxDefaultsLineBytes) continue;
        size_t tab1 = line.find('\t');
        if (tab1 == std::string_view::npos) continue;
        size_t tab2 = line.find('\t', tab1 + 1);
        std::string_view name = trim_part(line.substr(0, tab1));
        std::string_view clause =
            line.substr(tab1 + 1, tab2 == std::string_view::npos ? std::string_view::npos : tab2 - tab1 - 1);
        // The comment runs from the second tab to the line end, so a third tab stays inside it.
        // For example, "id\tDEFAULT 0\tkey" gives name "id", clause "DEFAULT 0" and comment "key";
        // with no second tab the comment is empty.
        std::string_view comment = tab2 == std::string_view::npos ? std::string_view() : line.substr(tab2 + 1);

        // On the table comment line, the text after the first tab is the comment itself.
        if (was_first && name == kTableCommentKey) {
            defaults.table_comment = kept_part(clause, kMaxCommentBytes);
            continue;
        }
        std::optional<size_t> index = schema.find_field(name);
        // Lines naming no field of the schema are dropped. A second line for the same field
        // overwrites the first.
        if (!index) continue;
        defaults.fields[*index].default_clause = kept_part(clause, kMaxDefaultClauseBytes);
        defaults.fields[*index].comment = kept_part(comment, kMaxCommentBytes);
    }
    return defaults;
}

std::string format_defaults(const TableSchema& schema, const TableDefaults& defaults) {
    std::string out;
    // The table comment line is written only for a non-empty comment. A field with a comment but
    // no clause gets "name\t\tcomment".
    if (!defaults.table_comment.empty()) {
        out += kTableCommentKey;
        out += '\t';
        out += line_safe(defaults.table_comment, kMaxCommentBytes);
        out += '\n';
    }
    // Bounded by both sizes, so defaults with fewer entries than the schema are never read past
    // their end.
    for (size_t i = 0; i < schema.fields.size() && i < defaults.fields.size(); ++i) {
        const FieldExtras& extras = defaults.fields[i];
        if (extras.default_clause.empty() && extras.comment.empty()) continue;
        out += schema.fields[i].name;
        out += '\t';
        out += line_safe(extras.default_clause, kMaxDefaultClauseBytes);
        out += '\t';
        out += line_safe(extras.comment, kMaxCommentBytes);
        out += '\n';
    }
    return out;
}

Result<TableDefaults> load_defaults(std::string_view database, std::string_view table, const TableSchema& schema) {
    std::string path = table_file_path(database, table, kDefaultsExt);
    Result<std::optional<std::string>> text = read_small_file(path, kMaxDefaultsFileBytes);
    if (!text.ok()) return text.status();
    // An empty optional gives the all-empty defaults sized to the schema. A read failure passes
    // its Status up instead.
    if (!text.value()) return parse_defaults(schema, std::string_view());
    return parse_defaults(schema, **text);
}

Status save_defaults(std::string_view database, std::string_view table, const TableSchema& schema,
                     const TableDefaults& defaults) {
    std::string path = table_file_path(database, table, kDefaultsExt);
    // An empty path is refused before anything is formatted or written.
    if (path.empty()) return Status::failure("bad table path");
    return replace_file_atomically(path, format_defaults(schema, defaults));
}

}  // namespace vok::sql
