// CREATE TABLE's definition list: the columns with their types and
// attributes, and what the statement says about indexes and the table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sql/schema.h"
#include "sql/table_defaults.h"

namespace vok::sql {

// What a statement asked that the engine refuses: the line the user sees
// ("ERROR: …\n") and the reason for the engine log.
struct DefinitionError {
    std::string line;
    std::string reason;
};

struct InlineIndex {
    std::string field;
    bool unique = false;
};

struct TableDefinition {
    TableSchema schema;
    TableDefaults defaults;
    std::vector<InlineIndex> indexes;
};

// Reads the list between the parentheses of CREATE TABLE (without them)
// and the text after the closing one (the table comment). On success the
// schema's fields are packed and the defaults hold one entry per field.
bool parse_table_definition(std::string_view list, std::string_view tail, TableDefinition& out,
                            DefinitionError& error);

// The position of the ")" that closes the "(" at `open`, outside single
// quotes; npos when it never closes.
size_t matching_parenthesis(std::string_view text, size_t open);

// A definition list that CREATE TABLE reads back to the same table.
std::string table_definition_text(const TableSchema& schema, const TableDefaults& defaults);

}  // namespace vok::sql
