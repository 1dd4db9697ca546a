// SELECT statement text: the select list, the table, and the clauses
// after it (GROUP BY, HAVING, ORDER BY, LIMIT) cut out of the text. The
// WHERE clause is found and compiled by where.h. Pure functions of the
// text, so they are tested without a data directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vok::sql {

struct SelectStatement {
    bool distinct = false;
    std::string list;  // the select list, without DISTINCT
    std::string table;
    // ORDER BY: the whole text (trimmed) and its first column.
    bool has_order = false;
    std::string order_text;
    std::string order_column;
    bool order_desc = false;
    // LIMIT: count -1 when absent.
    int64_t limit = -1;
    int64_t offset = 0;
    // GROUP BY and HAVING texts (trimmed).
    bool has_group = false;
    std::string group_text;
    bool has_having = false;
    std::string having_text;
};

// A refusal: the line the client sees and the reason for the engine log.
struct SelectRefusal {
    std::string line;
    std::string reason;
};

struct SelectParse {
    std::optional<SelectStatement> statement;
    SelectRefusal refusal;  // when there is no statement
};

// Parses "SELECT [DISTINCT] list FROM table [WHERE ...] [GROUP BY ...
// [HAVING ...]] [ORDER BY ...] [LIMIT ...]". Shapes this engine does not
// run (joins, unions, subqueries in FROM, FOR UPDATE) are refused as
// unsupported.
SelectParse parse_select(std::string_view text);

// Finds `needle` (lower-case) in the text ignoring ASCII case, outside
// single and double quotes, from `from` on; npos when it is not there.
size_t find_outside_quotes(std::string_view text, std::string_view needle, size_t from = 0);

// The pieces of a list separated by commas outside parentheses and quotes,
// each trimmed.
std::vector<std::string_view> split_select_items(std::string_view list);

// Whether the text is one name: letters, digits, "_", "$" and bytes of
// UTF-8 sequences, not starting with a digit.
bool is_plain_name(std::string_view text);

// One column of a multi-column ORDER BY.
struct OrderColumn {
    std::string name;
    bool descending = false;
};

// Parses an ORDER BY list of up to kMaxOrderColumns "name [ASC|DESC]"
// items; on failure `error` gets the message (without "ERROR: ").
std::optional<std::vector<OrderColumn>> parse_order_list(std::string_view text, std::string* error);

}  // namespace vok::sql
