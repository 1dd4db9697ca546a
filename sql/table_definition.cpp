/*
 * Turns the text of a CREATE TABLE definition list into a TableDefinition, and writes a schema
 * with its defaults back out as such text. parse_table_definition splits the list at top-level
 * commas. It then treats each item as an inline index, a refused table-level constraint, or a
 * field. Fields go through read_field, which reads the name, type and COMMENT, then the attribute
 * words, and appends the schema field together with its FieldExtras. Each refusal fills a
 * DefinitionError and stops at the first bad item, leaving out partly filled.
 * table_definition_text quotes comments with quoted_text so that read_quoted recovers them
 * exactly.
 */
#include "sql/table_definition.h"

#include "sql/limits.h"
#include "sql/names.h"
#include "sql/statement_text.h"

namespace vok::sql {

namespace {

// Pairs the line shown to the user with the shorter reason written to the engine log.
DefinitionError refuse(std::string line, std::string reason) { return {std::move(line), std::move(reason)}; }

// Walks text from `from` over everything outside single quotes (inside
// them a backslash takes the next byte) and calls at(i, depth) with the
// parenthesis depth before byte i; stops at the first i for which it
// answers true and returns it, or npos.
template <class At>
size_t walk_outside_quotes(std::string_view text, size_t from, At at) {
    int depth = 0;
    bool quoted = false;
    for (size_t i = from; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            // Inside quotes, a backslash skips the byte after it, so "\'" does not end the quoted
            // text.
            if (c == '\\') ++i;
            else if (c == '\'') quoted = false;
            continue;
        }
        // Only single quotes are tracked here; double quotes count as ordinary bytes.
        if (c == '\'') {
            quoted = true;
            continue;
        }
        // The callback sees the depth before byte i is counted. For "(a(b)c)" from 0, the first
        // "(" is seen at depth 0, the inner ")" at 2, and the last ")" (index 6) at 1.
        if (at(i, depth)) return i;
        // A stray ")" never takes the depth below zero, so it does not shift the depth of what
        // follows.
        if (c == '(') ++depth;
        else if (c == ')' && depth > 0) --depth;
    }
    return std::string_view::npos;
}

// The items of the list: split at commas outside parentheses and single
// quotes, each trimmed.
std::vector<std::string_view> split_items(std::string_view list) {
    std::vector<std::string_view> items;
    size_t start = 0;
    // Commas inside parentheses do not split. For example, "d DECIMAL(10,2), c TEXT" gives two
    // items.
    walk_outside_quotes(list, 0, [&](size_t i, int depth) {
        if (list[i] == ',' && depth == 0) {
            items.push_back(trim_blanks(list.substr(start, i - start)));
            start = i + 1;
        }
        return false;
    });
    items.push_back(trim_blanks(list.substr(start)));
    // An all-blank list gives no items rather than one empty item, and parse_table_definition
    // refuses it as empty.
    if (items.size() == 1 && items[0].empty()) items.clear();
    return items;
}

// A single-quoted text at `at` (the quote): its content with backslash
// escapes taken literally, and the position after the closing quote.
bool read_quoted(std::string_view text, size_t at, char quote, std::string& value, size_t& end) {
    // Works for either quote character. `end` is written only on success; unterminated text, or no
    // quote at `at`, answers false.
    if (at >= text.size() || text[at] != quote) return false;
    value.clear();
    size_t i = at + 1;
    while (i < text.size()) {
        // A backslash keeps the next byte as it is, so "\n" yields "n" and "\'" yields a quote.
        if (text[i] == '\\' && i + 1 < text.size()) {
            value.push_back(text[i + 1]);
            i += 2;
            continue;
        }
        if (text[i] == quote) {
            end = i + 1;
            return true;
        }
        value.push_back(text[i++]);
    }
    return false;
}

// Takes "COMMENT [=] 'text'" out of text (after a blank, outside quotes):
// the comment, and the text without it. False when the word is there but
// no quoted text follows.
bool take_comment(std::string& text, std::string& comment) {
    // Unlike walk_outside_quotes, this tracks both quote kinds, so a COMMENT word inside a
    // double-quoted default is not taken.
    bool quoted = false;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '\\') ++i;
            else if (c == quote) quoted = false;
            continue;
        }
        if (c == '\'' || c == '"') {
            quoted = true;
            quote = c;
            continue;
        }
        // Only the start of the text or a position after a blank is tested, so the word inside a
        // longer word such as "nocomment" is skipped.
        if ((i > 0 && !is_blank(text[i - 1])) || !starts_with_word(std::string_view(text).substr(i), "comment"))
            continue;
        // Seven is the length of "comment". Blanks and "=" after it are skipped, so "COMMENT='x'"
        // and "COMMENT 'x'" read alike.
        size_t j = i + 7;
        while (j < text.size() && (is_blank(text[j]) || text[j] == '=')) ++j;
        size_t end = 0;
        // The comment must be single-quoted. Anything else after the word refuses the whole text.
        if (!read_quoted(text, j, '\'', comment, end)) return false;
        comment = comment.substr(0, std::min(comment.size(), kMaxCommentBytes));
        // Erases from the word through the closing quote, leaving the other attributes for
        // read_attributes. Only the first COMMENT is taken.
        text.erase(i, end - i);
        return true;
    }
    // No COMMENT at all is not a refusal; comment is left unchanged.
    return true;
}

// The field's column type text: the second word, running on through a
// parenthesised part even when blanks stand in it.
std::string_view type_word(std::string_view rest, size_t& end) {
    // For example, "VARCHAR (20) DEFAULT 'a'" gives "VARCHAR (20)" with end 12, and "INT DEFAULT
    // 0" gives "INT" with end 3. An unclosed "(" leaves just the name.
    size_t i = 0;
    while (i < rest.size() && !is_blank(rest[i]) && rest[i] != '(') ++i;
    size_t name_end = i;
    size_t j = i;
    while (j < rest.size() && is_blank(rest[j])) ++j;
    if (j < rest.size() && rest[j] == '(') {
        size_t close = matching_parenthesis(rest, j);
        if (close != std::string_view::npos) {
            end = close + 1;
            return rest.substr(0, end);
        }
    }
    end = name_end;
    return rest.substr(0, name_end);
}

// NOW() is accepted as a default only on text-type columns.
bool allows_now(FieldType type) { return is_text_type(type); }

// Reads the attribute words of a field; on a refusal the message for
// "ERROR: %s\n" (empty: the generic one).
bool read_attributes(std::string_view text, FieldDef& field, std::string& default_clause, std::string& message) {
    const std::string& name = field.name;
    size_t i = 0;
    // Attribute words are separated by blanks or commas. Each word is lowered before comparison,
    // so case does not matter.
    auto skip_separators = [&] {
        while (i < text.size() && (is_blank(text[i]) || text[i] == ',')) ++i;
    };
    auto next_word = [&]() -> std::string_view {
        skip_separators();
        size_t start = i;
        while (i < text.size() && !is_blank(text[i]) && text[i] != ',') ++i;
        return text.substr(start, i - start);
    };
    for (;;) {
        skip_separators();
        if (i >= text.size()) return true;
        std::string_view rest = text.substr(i);
        // This is tested on the raw rest of the text before a word is read, so any attribute text
        // beginning with those three letters gets this refusal.
        if (starts_with_ignoring_case(rest, "not")) {
            message = "column '" + name +
                      "': NOT NULL is not supported (qxDB has no constraint engine, NULL would still be "
                      "inserted); remove NOT NULL";
            return false;
        }
        std::string_view word = next_word();
        std::string lowered = lower_ascii(word);
        // These words are accepted and leave the field unchanged.
        if (lowered == "null" || lowered == "unsigned" || lowered == "signed" || lowered == "zerofill") continue;
        if (lowered == "primary") {
            message = "column '" + name + "': PRIMARY KEY is not supported; create the table without it, then run "
                      "CREATE UNIQUE INDEX ON <table>(" + name + ")";
            return false;
        }
        if (lowered == "unique") {
            message = "column '" + name + "': column-level UNIQUE is not enforced; remove UNIQUE and run CREATE "
                      "UNIQUE INDEX ON <table>(" + name + ") after CREATE TABLE";
            return false;
        }
        if (lowered == "key") {
            message = "column '" + name + "': column-level KEY means PRIMARY KEY in MySQL and is not supported; "
                      "remove KEY and run CREATE UNIQUE INDEX ON <table>(" + name + ")";
            return false;
        }
        // Both spellings set auto_snowflake, and only on BIGINT. read_field then stores
        // "AUTO_SNOWFLAKE" as the clause, which table_definition_text writes back.
        if (lowered == "auto_increment" || lowered == "auto_snowflake") {
            if (field.type != FieldType::BigInt) {
                message = "column '" + name + "': AUTO_INCREMENT is only supported on BIGINT (snowflake ids); use "
                          "BIGINT DEFAULT SNOWFLAKE() or BIGINT AUTO_INCREMENT";
                return false;
            }
            field.auto_snowflake = true;
            continue;
        }
        // "ON UPDATE x" consumes all three words. When UPDATE does not follow, i goes back so the
        // word after ON is taken as the value; a missing value refuses.
        if (lowered == "on") {
            size_t mark = i;
            if (!equals_ignoring_case(next_word(), "update")) i = mark;
            if (next_word().empty()) return false;
            continue;
        }
        if (lowered == "collate") {
            if (next_word().empty()) return false;
            continue;
        }
        // CHARACTER must be followed by SET and then a name.
        if (lowered == "character") {
            if (!equals_ignoring_case(next_word(), "set") || next_word().empty()) return false;
            continue;
        }
        if (lowered == "default") {
            skip_separators();
            std::string value;
            // A quoted default is kept with its quotes and backslashes as written, so DEFAULT 'a
            // b' gives the clause "DEFAULT 'a b'". An unquoted one ends at the next blank or
            // comma.
            if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
                std::string content;
                size_t end = 0;
                if (!read_quoted(text, i, text[i], content, end)) return false;
                value = text.substr(i, end - i);
                i = end;
            } else {
                value = next_word();
            }
            // An empty value or one over kMaxDefaultClauseBytes gets the generic message.
            if (value.empty() || value.size() > kMaxDefaultClauseBytes) return false;
            std::string lowered_value = lower_ascii(value);
            // SNOWFLAKE() sets no clause here; read_field supplies AUTO_SNOWFLAKE instead.
            if (lowered_value == "snowflake()") {
                if (field.type != FieldType::BigInt) {
                    message = "column '" + name + "': DEFAULT SNOWFLAKE() requires a BIGINT column";
                    return false;
                }
                field.auto_snowflake = true;
            } else if (lowered_value == "now()") {
                if (!allows_now(field.type)) return false;
                default_clause = "DEFAULT NOW()";
            } else {
                // The stored value is cut to kStoredDefaultValueBytes. A later DEFAULT on the same
                // field replaces an earlier one.
                default_clause = "DEFAULT " + value.substr(0, std::min(value.size(), kStoredDefaultValueBytes));
            }
            continue;
        }
        // Any other word is refused with an empty message, which read_field turns into the generic
        // unsupported-attribute line.
        return false;
    }
}

// An inline index item: [UNIQUE|FULLTEXT|BITMAP] INDEX|KEY [name] (field).
bool is_inline_index(std::string_view item, bool& unique, bool& special) {
    std::string_view rest = item;
    unique = special = false;
    // The prefixes carry their trailing blank. So "UNIQUE KEY uk (email)" sets unique, while
    // "UNIQUE (email)" has no INDEX or KEY and is not an inline index.
    for (std::string_view prefix : {"unique ", "fulltext ", "bitmap "}) {
        if (starts_with_ignoring_case(rest, prefix)) {
            unique = prefix == "unique ";
            special = !unique;
            rest = trim_blanks(rest.substr(prefix.size()));
            break;
        }
    }
    for (std::string_view word : {"index", "key"}) {
        // INDEX or KEY must end the item or be followed by a blank or "(", so a field named key_id
        // is read as a field.
        if (starts_with_ignoring_case(rest, word) &&
            (rest.size() == word.size() || is_blank(rest[word.size()]) || rest[word.size()] == '('))
            return true;
    }
    return false;
}

bool read_inline_index(std::string_view item, bool unique, bool special, TableDefinition& out, DefinitionError& error) {
    // The field is taken between the first "(" and the first ")" after it. Any index name before
    // the "(" is not kept.
    size_t open = item.find('(');
    size_t close = open == std::string_view::npos ? open : item.find(')', open);
    if (close == std::string_view::npos) {
        error = refuse("ERROR: invalid index definition\n", "CREATE TABLE invalid inline index");
        return false;
    }
    std::string_view field = trim_blanks(item.substr(open + 1, close - open - 1));
    if (field.size() > kMaxNameBytes) {
        error = refuse("ERROR: invalid field name\n", "CREATE TABLE inline index name too long");
        return false;
    }
    // A comma here means more than one column, as in "(a, b)".
    if (field.find(',') != std::string_view::npos) {
        error = refuse("ERROR: multi-column index is not supported\n", "CREATE TABLE multi-column inline index");
        return false;
    }
    // FULLTEXT and BITMAP items pass the name checks above before being refused here.
    if (special) {
        error = refuse("ERROR: inline FULLTEXT/BITMAP INDEX is not supported; create it after CREATE TABLE\n",
                       "CREATE TABLE inline fulltext/bitmap index");
        return false;
    }
    // At most kMaxInlineIndexes are kept. One more gets the same line as a malformed index.
    if (out.indexes.size() >= kMaxInlineIndexes) {
        error = refuse("ERROR: invalid index definition\n", "CREATE TABLE invalid inline index");
        return false;
    }
    out.indexes.push_back(InlineIndex{std::string(field), unique});
    return true;
}

bool read_field(std::string_view item, TableDefinition& out, DefinitionError& error) {
    size_t name_end = 0;
    while (name_end < item.size() && !is_blank(item[name_end])) ++name_end;
    std::string_view name = item.substr(0, name_end);
    std::string_view rest = trim_blanks(item.substr(name_end));
    size_t type_end = 0;
    std::string_view type_text = type_word(rest, type_end);
    // Checks run in this order, so an item with both a bad type text and a long name reports the
    // type.
    if (type_text.empty() || type_text.size() > kMaxTypeNameBytes) {
        error = refuse("ERROR: invalid field definition\n", "CREATE TABLE invalid field definition");
        return false;
    }
    if (name.size() > kMaxNameBytes) {
        error = refuse("ERROR: field name too long\n", "CREATE TABLE field name too long");
        return false;
    }
    if (!is_valid_table_name(name)) {
        error = refuse("ERROR: invalid field name\n", "CREATE TABLE invalid field name");
        return false;
    }
    // COMMENT is taken out before the attribute words are read, so its quoted text cannot be
    // mistaken for attributes.
    std::string attributes(trim_blanks(rest.substr(type_end)));
    std::string comment;
    if (!take_comment(attributes, comment)) {
        error = refuse("ERROR: unsupported field attribute\n", "CREATE TABLE unsupported field attribute");
        return false;
    }
    // The count and duplicate checks run against fields read from earlier items.
    if (out.schema.fields.size() >= kMaxFields) {
        error = refuse("ERROR: too many fields (max " + std::to_string(kMaxFields) + ")\n",
                       "CREATE TABLE too many fields");
        return false;
    }
    if (out.schema.find_field(name)) {
        error = refuse("ERROR: duplicate field name\n", "CREATE TABLE duplicate field name");
        return false;
    }
    std::optional<ColumnType> type = parse_column_type(type_text);
    if (!type) {
        error = refuse("ERROR: unsupported field type\n", "CREATE TABLE unsupported field type");
        return false;
    }
    FieldDef field;
    field.name = name;
    field.type = type->type;
    field.size = type->size;
    field.precision = type->precision;
    field.scale = type->scale;
    std::string default_clause;
    std::string message;
    while (!attributes.empty() && (attributes.back() == ';' || is_blank(attributes.back()))) attributes.pop_back();
    if (!read_attributes(attributes, field, default_clause, message)) {
        error = refuse(message.empty() ? "ERROR: unsupported field attribute\n" : "ERROR: " + message + "\n",
                       "CREATE TABLE unsupported field attribute");
        return false;
    }
    // auto_snowflake wins over any DEFAULT read, because the clause is replaced here.
    if (field.auto_snowflake) default_clause = "AUTO_SNOWFLAKE";
    out.schema.fields.push_back(std::move(field));
    // Pushing the field and its extras together keeps defaults.fields at one entry per schema
    // field, in schema order.
    out.defaults.fields.push_back(FieldExtras{default_clause, comment});
    return true;
}

}  // namespace

size_t matching_parenthesis(std::string_view text, size_t open) {
    // Starting at `open`, the "(" there is seen at depth 0 and raises it to 1. So the ")" seen at
    // depth 1 is the one that closes it.
    return walk_outside_quotes(text, open, [&](size_t i, int depth) { return text[i] == ')' && depth == 1; });
}

bool parse_table_definition(std::string_view list, std::string_view tail, TableDefinition& out,
                            DefinitionError& error) {
    std::vector<std::string_view> items = split_items(list);
    if (items.empty()) {
        error = refuse("ERROR: empty field definition\n", "CREATE TABLE empty field definition");
        return false;
    }
    // The item count, index items included, is capped before any item is read.
    if (items.size() > kMaxDefinitionItems) {
        error = refuse("ERROR: too many fields (max " + std::to_string(kMaxFields) + ")\n",
                       "CREATE TABLE too many fields");
        return false;
    }
    for (std::string_view item : items) {
        bool unique = false, special = false;
        // Inline indexes are tested first, so "UNIQUE KEY (a)" is an index. Items starting with
        // PRIMARY, FOREIGN, CONSTRAINT, CHECK or a plain UNIQUE are refused below.
        if (is_inline_index(item, unique, special)) {
            if (!read_inline_index(item, unique, special, out, error)) return false;
            continue;
        }
        for (auto [word, shown] : {std::pair{"primary", "PRIMARY KEY"}, std::pair{"foreign", "FOREIGN KEY"},
                                   std::pair{"constraint", "CONSTRAINT"}, std::pair{"check", "CHECK"},
                                   std::pair{"unique", "UNIQUE"}}) {
            if (starts_with_word(item, word)) {
                error = refuse(std::string("ERROR: table-level ") + shown +
                                   " is not supported; declare fields only, then use CREATE UNIQUE INDEX / "
                                   "CREATE INDEX / CREATE FULLTEXT INDEX\n",
                               "CREATE TABLE unsupported table constraint");
                return false;
            }
        }
        if (!read_field(item, out, error)) return false;
    }
    // A list holding only indexes leaves no fields and is refused. pack_fields works on out.schema
    // itself before validate_schema checks it.
    if (out.schema.fields.empty() || !pack_fields(out.schema).ok() || !validate_schema(out.schema).ok()) {
        error = refuse("ERROR: invalid table schema\n", "CREATE TABLE invalid final schema");
        return false;
    }
    std::string rest(trim_blanks(tail));
    std::string comment;
    // Puts a blank in front so a COMMENT at the start of the tail has a blank before it.
    if (!rest.empty() && (rest[0] != ' ')) rest.insert(rest.begin(), ' ');
    // A tail COMMENT without quoted text is not refused; the table comment then stays as it was.
    if (take_comment(rest, comment)) out.defaults.table_comment = comment;
    return true;
}

namespace {

// Backslashes and single quotes get a backslash in front, which read_quoted removes again: it's
// becomes 'it\'s'.
std::string quoted_text(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "'";
}

}  // namespace

// Each field gets its own line with its name, its type_display_name text, then AUTO_SNOWFLAKE or
// the stored clause, then a quoted COMMENT. Lines are joined by commas, with none after the last.
// The table comment follows the closing parenthesis, and inline indexes are not part of the text.
std::string table_definition_text(const TableSchema& schema, const TableDefaults& defaults) {
    std::string text = "CREATE TABLE " + schema.name + " (\n";
    for (size_t i = 0; i < schema.fields.size(); ++i) {
        const FieldDef& field = schema.fields[i];
        text += "  " + field.name + " " + type_display_name(field);
        // When defaults has fewer entries than the schema, the remaining fields get no clause and
        // no comment.
        const FieldExtras* extras = i < defaults.fields.size() ? &defaults.fields[i] : nullptr;
        // The stored clause already begins with "DEFAULT" or is AUTO_SNOWFLAKE, so it is written
        // as it is.
        if (field.auto_snowflake) text += " AUTO_SNOWFLAKE";
        else if (extras && !extras->default_clause.empty()) text += " " + extras->default_clause;
        if (extras && !extras->comment.empty()) text += " COMMENT " + quoted_text(extras->comment);
        text += i + 1 < schema.fields.size() ? ",\n" : "\n";
    }
    text += ")";
    if (!defaults.table_comment.empty()) text += " COMMENT " + quoted_text(defaults.table_comment);
    return text + "\n";
}

}  // namespace vok::sql
