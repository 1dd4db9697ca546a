/*
 * Formats SELECT results as text. Rows become a table whose cells are escaped, padded to a
 * per-type column width and sent through the session in chunks, and they are copied into the
 * session's collector when there is one. A boxed one-row table serves aggregates. A TableWriter
 * expects header(), then any number of row() calls, then footer(). Output builds up in out_ and
 * goes out once it reaches kSelectSendChunkBytes, and again at footer().
 */
#include "sql/select_output.h"

#include "sql/limits.h"

namespace vok::sql {

namespace {

constexpr size_t kWideNumberWidth = 22;
constexpr size_t kNumberWidth = 14;
constexpr size_t kTextWidth = 32;
constexpr std::string_view kEnd = "[END]\n";
constexpr std::string_view kBoxPiece = "--------------------+";

}  // namespace

size_t column_width(FieldType type) {
    switch (type) {
        case FieldType::BigInt: return kWideNumberWidth;
        case FieldType::Int:
        case FieldType::Float:
        case FieldType::Double:
        case FieldType::Decimal: return kNumberWidth;
        default: return kTextWidth;
    }
}

ColumnKind column_kind(FieldType type) {
    switch (type) {
        case FieldType::Int:
        case FieldType::BigInt: return ColumnKind::Integer;
        case FieldType::Float:
        case FieldType::Double:
        case FieldType::Decimal: return ColumnKind::Real;
        case FieldType::Date:
        case FieldType::Time:
        case FieldType::DateTime: return ColumnKind::DateTime;
        default: return ColumnKind::Text;
    }
}

// Reads the lead byte of each sequence and jumps over the whole sequence; a continuation byte met
// on its own counts as one column. Example: "a" followed by a three-byte character gives 1 + 2 =
// 3.
size_t display_width(std::string_view text) {
    size_t width = 0;
    for (size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t length = 1;
        size_t columns = 1;
        if (lead >= 0xF0) length = 4, columns = 2;
        else if (lead >= 0xE0) length = 3, columns = 2;
        else if (lead >= 0xC0) length = 2;
        width += columns;
        i += length;
    }
    return width;
}

// Copies each run of bytes that need no escape with one append; plain marks where the current run
// began. Example: "a|b" becomes "a\|b".
void append_escaped(std::string& out, std::string_view text) {
    size_t plain = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        char escaped = 0;
        switch (c) {
            case '\t': escaped = 't'; break;
            case '\n': escaped = 'n'; break;
            case '\r': escaped = 'r'; break;
            case '\\': escaped = '\\'; break;
            case '|': escaped = '|'; break;
            default: continue;
        }
        out.append(text.substr(plain, i - plain));
        out.push_back('\\');
        out.push_back(escaped);
        plain = i + 1;
    }
    out.append(text.substr(plain));
}

// Each cell takes a space, its width and " |", so width + 3, after one leading "|". Example:
// columns of width 14 and 32 give a rule of 1 + 17 + 35 = 53 dashes and a line feed.
TableWriter::TableWriter(SqlSession& session, std::vector<TableColumn> columns)
    : session_(session), columns_(std::move(columns)) {
    size_t total = 1;
    for (const TableColumn& column : columns_) total += column.width + 3;
    rule_.assign(total, '-');
    rule_.push_back('\n');
}

// The width is measured after escaping and only over what was just appended, so escapes count
// toward it. Text wider than the column is not cut; the cell just gets no padding.
void TableWriter::append_cell(std::string_view text, size_t width, bool escape) {
    out_.push_back(' ');
    size_t start = out_.size();
    if (escape) append_escaped(out_, text);
    else out_.append(text);
    size_t shown = display_width(std::string_view(out_).substr(start));
    if (shown < width) out_.append(width - shown, ' ');
    out_.append(" |");
}

void TableWriter::header() {
    out_ += rule_;
    out_.push_back('|');
    for (const TableColumn& column : columns_) append_cell(column.name, column.width, false);
    out_.push_back('\n');
    out_ += rule_;
    if (session_.collector) {
        std::vector<std::string> names;
        std::vector<ColumnKind> kinds;
        for (const TableColumn& column : columns_) {
            names.push_back(column.name);
            kinds.push_back(column.kind);
        }
        session_.collector->start(std::move(names), std::move(kinds));
    }
    flush_if_full();
}

// A missing cell prints as empty. The collector gets the cell texts as passed, unescaped.
void TableWriter::row(std::span<const std::string_view> cells) {
    out_.push_back('|');
    for (size_t i = 0; i < columns_.size(); ++i)
        append_cell(i < cells.size() ? cells[i] : std::string_view(), columns_[i].width, true);
    out_.push_back('\n');
    if (session_.collector) {
        ResultCollector::Row collected;
        collected.cells.reserve(cells.size());
        for (std::string_view cell : cells) collected.cells.emplace_back(cell);
        session_.collector->rows.push_back(std::move(collected));
    }
    flush_if_full();
}

void TableWriter::footer() {
    out_ += rule_;
    out_ += kEnd;
    if (session_.collector) session_.collector->ended = true;
    flush();
}

void TableWriter::flush_if_full() {
    if (out_.size() >= kSelectSendChunkBytes) flush();
}

void TableWriter::flush() {
    // Once a send has failed, nothing more is sent.
    if (failed_ || out_.empty()) return;
    if (send_text(session_, out_) < 0) failed_ = true;
    out_.clear();
}

std::string_view cut_at_character(std::string_view text, size_t bytes) {
    if (text.size() <= bytes) return text;
    // Example: a three-byte character at bytes 3 to 5 and bytes = 4. text[4] is a continuation
    // byte, so end backs up to 3 and three bytes are kept.
    size_t end = bytes;
    // A continuation byte at the cut means a character begins before it.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Labels are padded but not cut. Values are cut to kAggregateCellBytes. Both are padded to that
// many bytes, counting bytes rather than display columns.
std::string boxed_table(std::span<const std::string> labels, std::span<const std::string> values) {
    std::string rule = "+";
    for (size_t i = 0; i < labels.size(); ++i) rule += kBoxPiece;
    auto line = [](std::string& out, std::span<const std::string> cells, bool cut) {
        out.push_back('|');
        for (const std::string& cell : cells) {
            std::string_view text = cut ? cut_at_character(cell, kAggregateCellBytes) : std::string_view(cell);
            out.push_back(' ');
            out.append(text);
            if (text.size() < kAggregateCellBytes) out.append(kAggregateCellBytes - text.size(), ' ');
            out.append(" |");
        }
    };
    std::string out = rule;
    out.push_back('\n');
    line(out, labels, false);
    out.push_back('\n');
    out += rule;
    out.push_back('\n');
    line(out, values, true);
    out.push_back('\n');
    out += rule;
    out.push_back('\n');
    return out;
}

}  // namespace vok::sql
