// Column defaults and comments, file t.defaults: a text file of
// tab-separated lines. An optional first line "__table_comment__\t<text>"
// holds the table comment; then one line "<field>\t<default clause>\t
// <comment>" for each field that has a default clause or a comment, in
// schema order. A missing file means no defaults and no comments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sql/schema.h"
#include "sql/status.h"

namespace vok::sql {

struct FieldExtras {
    std::string default_clause;  // as written in the column definition, at most 127 bytes
    std::string comment;         // at most 255 bytes
};

struct TableDefaults {
    std::string table_comment;       // at most 255 bytes
    std::vector<FieldExtras> fields;  // one per schema field, in schema order
};

// Reads the text: lines of at most 1023 bytes (longer ones and lines
// without a tab are skipped), cut at the first two tabs, each part trimmed
// of blanks and trailing semicolons; lines naming an unknown field are
// skipped.
TableDefaults parse_defaults(const TableSchema& schema, std::string_view text);

// The file text. Tabs and line breaks inside values become spaces, so that
// a value cannot break the line structure; values are cut to their limits.
std::string format_defaults(const TableSchema& schema, const TableDefaults& defaults);

// Reads D/db/t.defaults for the schema (empty defaults when it is missing).
Result<TableDefaults> load_defaults(std::string_view database, std::string_view table, const TableSchema& schema);
// Writes D/db/t.defaults atomically.
Status save_defaults(std::string_view database, std::string_view table, const TableSchema& schema,
                     const TableDefaults& defaults);

}  // namespace vok::sql
