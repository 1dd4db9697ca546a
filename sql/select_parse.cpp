/*
 * Cuts a SELECT statement into its parts by finding keywords in a lower-cased copy of the text and
 * slicing the original text at the same offsets, so names and literals keep their case. Keyword
 * searches skip anything inside quotes or parentheses, and each clause ends where the next known
 * clause begins. parse_select either fills a SelectStatement or returns a refusal carrying the
 * client line and a log reason. The list and ORDER BY helpers are exported for later stages.
 */
#include "sql/select_parse.h"

#include <charconv>

#include "sql/limits.h"
#include "sql/statement_text.h"

namespace vok::sql {

namespace {

constexpr std::string_view kUnsupported = "ERROR: unsupported sql\n";
constexpr std::string_view kForUpdateShape =
    "ERROR: SELECT ... FOR UPDATE supports single-table queries with an optional WHERE clause only; ORDER BY / "
    "LIMIT / GROUP BY / HAVING / DISTINCT / JOIN / UNION / window functions are rejected\n";
constexpr std::string_view kMissingFrom = "ERROR: SELECT requires FROM or constant expression list\n";
constexpr std::string_view kTrailingClause = "ERROR: unsupported clause after table name\n";
constexpr std::string_view kInvalidLimit = "ERROR: invalid LIMIT value\n";

// Words that may follow a table name in a statement this engine runs.
constexpr std::string_view kClausesAfterTable[] = {"where", "group by", "order by", "limit"};
// Words after a table name that start a join: refused as unsupported
// rather than as a stray clause.
constexpr std::string_view kJoinWords[] = {"join",  "inner", "left",    "right",        "cross",
                                           "full",  "outer", "natural", "straight_join"};
// Words FOR UPDATE may not be combined with.
constexpr std::string_view kForUpdateExcluded[] = {"order by", "limit", "group by", "having",
                                                   "distinct", "join",  "union",    "over"};

// Leaves statement empty, which is how callers tell a refusal from a parsed statement.
SelectParse refuse(std::string_view line, std::string_view reason) {
    SelectParse parse;
    parse.refusal = {std::string(line), std::string(reason)};
    return parse;
}

SelectParse unsupported() { return refuse(kUnsupported, "unknown sql"); }

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Finds a keyword that is followed by a blank or the end of the text.
size_t find_keyword(std::string_view text, std::string_view keyword, size_t from = 0) {
    for (size_t at = find_outside_quotes(text, keyword, from); at != std::string_view::npos;
         at = find_outside_quotes(text, keyword, at + 1)) {
        size_t end = at + keyword.size();
        if (end == text.size() || is_blank(text[end])) return at;
    }
    return std::string_view::npos;
}

// The end of a clause that begins at `from`: the first of the given
// keywords after it, or the end of the text.
size_t clause_end(std::string_view text, size_t from, std::initializer_list<std::string_view> enders) {
    size_t end = text.size();
    for (std::string_view ender : enders) {
        size_t at = find_keyword(text, ender, from);
        if (at < end) end = at;
    }
    return end;
}

// A base-10 number >= 0 at the start of text; advances past it.
std::optional<int64_t> read_count(std::string_view& text) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + digits, value);
    if (error != std::errc()) return std::nullopt;
    text.remove_prefix(digits);
    return value;
}

std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    return text;
}

// LIMIT n | LIMIT n, m | LIMIT n OFFSET m, then only blanks or ";".
bool parse_limit(std::string_view text, SelectStatement& out) {
    text = skip_blanks(text);
    std::optional<int64_t> first = read_count(text);
    if (!first) return false;
    text = skip_blanks(text);
    int64_t count = *first;
    int64_t offset = 0;
    if (!text.empty() && text.front() == ',') {
        text = skip_blanks(text.substr(1));
        std::optional<int64_t> second = read_count(text);
        if (!second) return false;
        offset = *first;
        count = *second;
    } else if (text.size() > 6 && starts_with_ignoring_case(text, "offset") && is_blank(text[6])) {
        text = skip_blanks(text.substr(6));
        std::optional<int64_t> second = read_count(text);
        if (!second) return false;
        offset = *second;
    }
    for (char c : text)
        if (!is_blank(c) && c != ';') return false;
    out.limit = count;
    out.offset = offset;
    return true;
}

}  // namespace

// Quote state is tracked from the start of the text even when from is later, so a needle inside a
// quote that opened before from is not found. A backslash inside quotes skips the next byte. Only
// matches at parenthesis depth zero count. Only the text is case-folded, so the needle must be
// lower-case.
size_t find_outside_quotes(std::string_view text, std::string_view needle, size_t from) {
    char quote = 0;
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            continue;
        }
        if (c == '(') ++depth;
        else if (c == ')' && depth > 0) --depth;
        if (i < from || depth != 0 || text.size() - i < needle.size()) continue;
        bool match = true;
        for (size_t k = 0; k < needle.size() && match; ++k) {
            char t = text[i + k];
            if (t >= 'A' && t <= 'Z') t = static_cast<char>(t - 'A' + 'a');
            match = t == needle[k];
        }
        if (match) return i;
    }
    return std::string_view::npos;
}

// Runs one step past the end so that the last piece is pushed there; an empty list yields one
// empty item. Example: "a, f(b,c), 'x,y'" gives three items.
std::vector<std::string_view> split_select_items(std::string_view list) {
    std::vector<std::string_view> items;
    char quote = 0;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i <= list.size(); ++i) {
        if (i < list.size()) {
            char c = list[i];
            if (quote) {
                if (c == '\\') ++i;
                else if (c == quote) quote = 0;
                continue;
            }
            if (c == '\'' || c == '"') quote = c;
            else if (c == '(') ++depth;
            else if (c == ')' && depth > 0) --depth;
            if (c != ',' || depth != 0) continue;
        }
        items.push_back(trim_blanks(list.substr(start, i - start)));
        start = i + 1;
    }
    return items;
}

bool is_plain_name(std::string_view text) {
    // An empty text, or one starting with a digit, is refused before its bytes are checked.
    if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
    for (char c : text)
        if (!is_word_byte(c) && c != '$') return false;
    return true;
}

// error must not be null, because it is written on every failure. Each item is its first word,
// with backticks stripped, plus an optional direction. Anything else after the name, as in "a desc
// nulls", is an error.
std::optional<std::vector<OrderColumn>> parse_order_list(std::string_view text, std::string* error) {
    std::vector<std::string_view> items = split_select_items(text);
    if (items.size() > kMaxOrderColumns) {
        *error = "too many ORDER BY columns (max " + std::to_string(kMaxOrderColumns) + ")";
        return std::nullopt;
    }
    std::vector<OrderColumn> columns;
    for (std::string_view item : items) {
        std::vector<std::string_view> words = split_words(item);
        if (words.empty()) {
            *error = "empty ORDER BY column";
            return std::nullopt;
        }
        OrderColumn column;
        std::string_view name = strip_backticks(words[0]);
        if (name.size() > kMaxOrderNameBytes) {
            *error = "ORDER BY column name too long";
            return std::nullopt;
        }
        column.name = name;
        if (words.size() > 1) {
            // The rest of the item from its second word on, so only a lone ASC or DESC passes.
            std::string_view rest = trim_blanks(item.substr(static_cast<size_t>(words[1].data() - item.data())));
            if (equals_ignoring_case(rest, "desc")) column.descending = true;
            else if (!equals_ignoring_case(rest, "asc")) {
                *error = "invalid ORDER BY direction: " + std::string(rest);
                return std::nullopt;
            }
        }
        columns.push_back(std::move(column));
    }
    return columns;
}

// The text must start with "select " (seven bytes, skipped without a check). Clauses are located
// in the lowered copy from the end of the table name on, so keywords in the select list are not
// taken for clauses.
SelectParse parse_select(std::string_view text) {
    text = trim_blanks(text);
    std::string lowered = lower_ascii(text);
    std::string_view low = lowered;

    // Every FOR UPDATE statement is refused. When one of the excluded words occurs outside quotes
    // and parentheses it gets the shape message, otherwise the plain unsupported one.
    if (low.ends_with(" for update")) {
        for (std::string_view word : kForUpdateExcluded)
            if (find_outside_quotes(low, word) != std::string_view::npos)
                return refuse(kForUpdateShape, "SELECT FOR UPDATE unsupported shape");
        // Row locks belong to transactions, which this engine does not run.
        return unsupported();
    }
    if (find_keyword(low, " union") != std::string_view::npos) return unsupported();

    constexpr size_t kListStart = 7;  // "select "
    // Searching from offset 6 lets " from" right after "select" match, which leaves an empty list.
    // Example: "select * from t" finds from = 8, so the list is text.substr(7, 1) = "*".
    size_t from = find_keyword(low, " from", kListStart - 1);
    if (from == std::string_view::npos) return refuse(kMissingFrom, "SELECT missing FROM");

    SelectStatement out;
    std::string_view list = trim_blanks(text.substr(kListStart, from > kListStart ? from - kListStart : 0));
    // DISTINCT must be followed by a blank and further text.
    if (list.size() > 8 && starts_with_ignoring_case(list, "distinct") && is_blank(list[8])) {
        out.distinct = true;
        list = trim_blanks(list.substr(8));
    }
    out.list = list;

    // Skips the five bytes of " from". A "(" here means a subquery and a comma in the name means a
    // comma join; both are unsupported.
    size_t name_at = from + 5;
    while (name_at < text.size() && is_blank(text[name_at])) ++name_at;
    if (name_at < text.size() && text[name_at] == '(') return unsupported();
    size_t name_end = name_at;
    while (name_end < text.size() && !is_blank(text[name_end]) && text[name_end] != ';') ++name_end;
    std::string_view name = text.substr(name_at, name_end - name_at);
    if (name.find(',') != std::string_view::npos) return unsupported();
    out.table = strip_backticks(name);

    // After the name and an optional ";", only a known clause word not followed by a letter or
    // digit may come. Join words are refused as unsupported and anything else as a trailing
    // clause.
    std::string_view rest = skip_blanks(low.substr(name_end));
    if (!rest.empty() && rest.front() == ';') rest = skip_blanks(rest.substr(1));
    if (!rest.empty()) {
        bool known = false;
        for (std::string_view clause : kClausesAfterTable)
            if (rest.starts_with(clause) && (rest.size() == clause.size() || !is_alnum(rest[clause.size()])))
                known = true;
        if (!known) {
            for (std::string_view join : kJoinWords)
                if (starts_with_word(rest, join)) return unsupported();
            return refuse(kTrailingClause, "SELECT unexpected trailing text");
        }
    }

    size_t order = find_keyword(low, " order by", name_end);
    if (order != std::string_view::npos) {
        out.has_order = true;
        // Skips the nine bytes of " order by". The clause runs to " limit" or to a ";", whichever
        // comes first, and is capped at kMaxOrderTextBytes. Example: "b DESC, c" gives
        // order_column "b" and order_desc true.
        size_t start = order + 9;
        size_t end = clause_end(low, start, {" limit"});
        size_t semicolon = low.find(';', start);
        if (semicolon < end) end = semicolon;
        std::string_view order_text = trim_blanks(text.substr(start, end - start));
        out.order_text = order_text.substr(0, std::min(order_text.size(), kMaxOrderTextBytes));
        std::string_view first = out.order_text;
        size_t word_end = first.find_first_of(" \t,");
        std::string_view column = first.substr(0, word_end);
        out.order_column = strip_backticks(column);
        if (word_end != std::string_view::npos && first[word_end] != ',') {
            std::string_view after = skip_blanks(first.substr(word_end));
            if (after.size() >= 4 && starts_with_ignoring_case(after, "desc") &&
                (after.size() == 4 || is_blank(after[4]) || after[4] == ','))
                out.order_desc = true;
        }
    }

    size_t group = find_keyword(low, " group by", name_end);
    if (group != std::string_view::npos) {
        out.has_group = true;
        // GROUP BY ends at HAVING, ORDER BY or LIMIT, and HAVING ends at ORDER BY or LIMIT, so the
        // clauses are read in that order.
        size_t start = group + 9;
        size_t end = clause_end(low, start, {" having", " order by", " limit"});
        out.group_text = trim_blanks(text.substr(start, end - start));
    }
    size_t having = find_keyword(low, " having", name_end);
    if (having != std::string_view::npos) {
        out.has_having = true;
        size_t start = having + 7;
        size_t end = clause_end(low, start, {" order by", " limit"});
        out.having_text = trim_blanks(text.substr(start, end - start));
    }

    size_t limit = find_keyword(low, " limit", name_end);
    // The numbers are read from the original text after " limit". parse_limit allows nothing but
    // blanks or ";" after them, so LIMIT must come last.
    if (limit != std::string_view::npos && !parse_limit(text.substr(limit + 6), out))
        return refuse(kInvalidLimit, "SELECT invalid LIMIT value");

    SelectParse parse;
    parse.statement = std::move(out);
    return parse;
}

}  // namespace vok::sql
