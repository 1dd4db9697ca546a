/*
 * Byte-level helpers for statement text: case folding is ASCII only, and every byte at or above
 * 0x80 counts as part of a word. The quote-aware functions share skip_quoted, so they agree on
 * where quoted text ends: a backslash always takes the next byte, and '' stays inside single
 * quotes. split_statements does not recognize comments, so is_read_only_batch runs strip_comments
 * first; the other tests work on single statements.
 */
#include "sql/statement_text.h"

#include "sql/limits.h"

namespace vok::sql {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

namespace {

// Only ASCII A to Z change; UTF-8 bytes pass through, so lowered text keeps its length and
// offsets.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view strip_backticks(std::string_view name) {
    if (name.size() >= 2 && name.front() == '`' && name.back() == '`') return name.substr(1, name.size() - 2);
    return name;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

bool is_word_byte(char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u >= 0x80;
}

bool starts_with_word(std::string_view text, std::string_view word) {
    // Example: "select" matches "SELECT *" and "select(" but not "selected".
    return starts_with_ignoring_case(text, word) && (text.size() == word.size() || !is_word_byte(text[word.size()]));
}

bool contains_word(std::string_view text, std::string_view word) {
    if (word.empty()) return false;
    for (size_t i = 0; i + word.size() <= text.size(); ++i) {
        // A match must start at a word boundary, and starts_with_word checks the end, so "id" is
        // not found in "valid".
        if (i > 0 && is_word_byte(text[i - 1])) continue;
        if (starts_with_word(text.substr(i), word)) return true;
    }
    return false;
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !is_blank(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

namespace {

// The position just past the quoted text that opens at `at` (the quote
// itself), or the end of the text when it never closes; `closed` says
// which.
size_t skip_quoted(std::string_view text, size_t at, bool* closed = nullptr) {
    // The opening quote decides the closing byte, so a double quote inside '...' does not end it.
    char quote = text[at];
    size_t i = at + 1;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\\') {
            // May step past the end when the text ends in a backslash; the loop test then stops,
            // and the text counts as unclosed.
            i += 2;
            continue;
        }
        if (c == quote) {
            // '' inside single quotes is a quote, not the end.
            if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
                i += 2;
                continue;
            }
            if (closed) *closed = true;
            return i + 1;
        }
        ++i;
    }
    if (closed) *closed = false;
    return text.size();
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

}  // namespace

std::string strip_comments(std::string_view text) {
    std::string out(text);
    size_t i = 0;
    while (i < out.size()) {
        char c = out[i];
        if (is_quote(c)) {
            i = skip_quoted(out, i);
        } else if (c == '-' && i + 1 < out.size() && out[i + 1] == '-') {
            while (i < out.size() && out[i] != '\n' && out[i] != '\r') out[i++] = ' ';
        } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
            size_t end = out.find("*/", i + 2);
            end = end == std::string::npos ? out.size() : end + 2;
            for (; i < end; ++i) out[i] = ' ';
        } else {
            ++i;
        }
    }
    return out;
}

std::vector<std::string> split_statements(std::string_view text) {
    std::vector<std::string> pieces;
    std::string current;
    size_t i = 0;
    auto finish = [&] {
        // Drops pieces that are empty or all blanks, so ";;" yields nothing.
        if (!trim_blanks(current).empty()) pieces.push_back(std::move(current));
        current.clear();
    };
    while (i < text.size()) {
        char c = text[i];
        if (is_quote(c)) {
            size_t end = skip_quoted(text, i);
            // Quoted text is copied verbatim, including its tabs, line ends and any ";".
            current.append(text.substr(i, end - i));
            i = end;
            continue;
        }
        if (c == ';') finish();
        else current.push_back(c == '\t' || c == '\n' || c == '\r' ? ' ' : c);
        ++i;
    }
    finish();
    return pieces;
}

std::vector<std::string_view> split_outside_quotes(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (is_quote(text[i])) {
            i = skip_quoted(text, i);
            continue;
        }
        if (text[i] == separator) {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
        ++i;
    }
    // The last piece is always pushed, so empty text gives one empty piece, and "a,,b" gives "a",
    // "", "b".
    pieces.push_back(text.substr(start));
    return pieces;
}

bool has_unclosed_quote(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        if (!is_quote(text[i])) {
            ++i;
            continue;
        }
        bool closed = false;
        // Comments are not skipped here, so a quote is counted wherever it appears in the given
        // text.
        i = skip_quoted(text, i, &closed);
        if (!closed) return true;
    }
    return false;
}

std::string strip_database_qualifiers(std::string_view statement, std::string_view database) {
    if (database.empty()) return std::string(statement);
    std::string out;
    out.reserve(statement.size());
    size_t i = 0;
    while (i < statement.size()) {
        char c = statement[i];
        if (is_quote(c)) {
            size_t end = skip_quoted(statement, i);
            out.append(statement.substr(i, end - i));
            i = end;
            continue;
        }
        // A word preceded by "." is not a qualifier, so "x.mydb.t" stays as it is.
        bool word_start = i == 0 || !(is_word_byte(statement[i - 1]) || statement[i - 1] == '.');
        size_t dot = i + database.size();
        // A byte must follow the dot for the qualifier to be dropped.
        if (word_start && dot + 1 < statement.size() && statement[dot] == '.' &&
            equals_ignoring_case(statement.substr(i, database.size()), database)) {
            auto next = static_cast<unsigned char>(statement[dot + 1]);
            // The name must start with a letter, "_" or a UTF-8 byte; "mydb.1" stays.
            bool name_follows = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '_' ||
                                next >= 0x80;
            if (name_follows) {
                // Skips the database name and the dot, so the name after it is copied from here.
                i = dot + 1;
                continue;
            }
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

bool is_read_only_batch(std::string_view text) {
    // Statements past kReadOnlyScanBytes are never seen, and a statement cut at that bound is
    // judged by its start.
    std::string stripped = strip_comments(text.substr(0, std::min(text.size(), kReadOnlyScanBytes)));
    static constexpr std::string_view kReadingWords[] = {"use",     "show",    "desc",    "check",
                                                         "select",  "explain", "describe"};
    for (const std::string& piece : split_statements(stripped)) {
        std::string_view statement = trim_blanks(piece);
        bool reads = false;
        for (std::string_view word : kReadingWords)
            if (starts_with_word(statement, word)) reads = true;
        // Overrides the word list: only WITH RECURSIVE counts as reading, and any other WITH is
        // treated as writing.
        if (starts_with_word(statement, "with")) {
            std::vector<std::string_view> words = split_words(statement);
            reads = words.size() > 1 && equals_ignoring_case(words[1], "recursive");
        }
        if (starts_with_word(statement, "check") && contains_word(statement, "repair")) reads = false;
        // One non-reading statement makes the whole batch non-read-only; a batch with no
        // statements returns true.
        if (!reads) return false;
    }
    return true;
}

bool is_non_replicated(std::string_view text) {
    // Entries ending in a space need a blank after the word: "USE db" matches "use ", while
    // "begin" and "commit" match any text that begins with them.
    static constexpr std::string_view kKinds[] = {
        "set ",        "use ",          "backup ",      "restore ", "check ",        "repair ",
        "optimize ",   "analyze ",      "flush ",       "begin",    "start transaction", "commit",
        "rollback",    "savepoint",     "release",      "lock ",    "unlock",        "exit",
        "quit",        "show ",         "change master", "start slave", "stop slave", "start replica",
        "stop replica",
    };
    std::string_view head = trim_blanks(text);
    for (std::string_view kind : kKinds)
        if (starts_with_ignoring_case(head, kind)) return true;
    return false;
}

bool is_process_listing(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    // Leading blanks and one final ";" are removed, while trailing blanks stay, so "show
    // processlist ;" does not match.
    if (!text.empty() && text.back() == ';') text.remove_suffix(1);
    return equals_ignoring_case(text, "show processlist") || equals_ignoring_case(text, "show processes");
}

}  // namespace vok::sql
