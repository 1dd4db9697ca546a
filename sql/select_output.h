// What a SELECT sends: the text table (a dashed rule, the header, one line
// per row, the rule and "[END]") and, when the session has a collector,
// the same result set as cells; and the boxed one-row table of aggregates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/schema.h"
#include "sql/session.h"

namespace vok::sql {

// The width of a column of the type in the text table: BIGINT 22; INT,
// FLOAT, DOUBLE and DECIMAL 14; every text type 32.
size_t column_width(FieldType type);
// How scripts see a column of the type.
ColumnKind column_kind(FieldType type);

// The columns a terminal shows for the text: an ASCII byte or a two-byte
// UTF-8 sequence takes one, a three- or four-byte sequence two.
size_t display_width(std::string_view text);

// Appends the text with tab, line feed, carriage return, backslash and "|"
// written as a backslash and t, n, r, backslash, "|".
void append_escaped(std::string& out, std::string_view text);

struct TableColumn {
    std::string name;
    size_t width = 0;
    ColumnKind kind = ColumnKind::Text;
};

// Sends one text table in pieces of about kSelectSendChunkBytes. A failed
// send is recorded in the session; failed() then says so and the caller
// stops producing rows.
class TableWriter {
public:
    TableWriter(SqlSession& session, std::vector<TableColumn> columns);

    // The rule and the header; starts the collector's result set.
    void header();
    // One row of cell texts as they are (escaped and padded here).
    void row(std::span<const std::string_view> cells);
    // The rule and "[END]"; sends what is left and marks the collector's
    // result set as ended.
    void footer();

    bool failed() const { return failed_; }

private:
    void append_cell(std::string_view text, size_t width, bool escape);
    void flush_if_full();
    void flush();

    SqlSession& session_;
    std::vector<TableColumn> columns_;
    std::string rule_;
    std::string out_;
    std::string cell_;
    bool failed_ = false;
};

// Cuts a text to at most `bytes` bytes, moving back to the start of a
// UTF-8 sequence so that no character is split.
std::string_view cut_at_character(std::string_view text, size_t bytes);

// The boxed table of one aggregate row: a rule of "+" and 20-dash pieces,
// the labels, the rule, the values (each cut to kAggregateCellBytes), the
// rule. No "[END]".
std::string boxed_table(std::span<const std::string> labels, std::span<const std::string> values);

}  // namespace vok::sql
