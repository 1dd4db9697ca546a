// Statement text before any statement runs: comments removed, a batch
// split into statements, qualifiers naming the current database dropped,
// and the word tests the dispatcher routes by. Pure functions of their
// input, so they are tested and fuzzed without a data directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vok::sql {

// Blanks as statements use them: space, tab, line feed, carriage return,
// vertical tab and form feed.
bool is_blank(char c);
std::string_view trim_blanks(std::string_view text);
// Every ASCII letter lower-cased; other bytes as they are.
std::string lower_ascii(std::string_view text);
// Equal ignoring ASCII case.
bool equals_ignoring_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);
// A letter, digit or "_" of ASCII, or any byte of a UTF-8 sequence.
bool is_word_byte(char c);
// Whether text begins with `word` ending there (end, or a byte that is not
// a word byte).
bool starts_with_word(std::string_view text, std::string_view word);
// Whether `word` appears in text as a whole word, ignoring ASCII case.
bool contains_word(std::string_view text, std::string_view word);
// The words of text separated by blanks.
std::vector<std::string_view> split_words(std::string_view text);

// A name without the backticks that may quote it.
std::string_view strip_backticks(std::string_view name);

// Replaces every "--" comment (to the end of its line, the line end kept)
// and every "/* */" comment by spaces, outside quotes. Inside '...' a
// backslash takes the next byte and '' is a quote; inside "..." a
// backslash takes the next byte.
std::string strip_comments(std::string_view text);

// The statements of a batch whose comments are gone: split at ";" outside
// quotes, with tab, line feed and carriage return outside quotes made
// spaces. Pieces made only of blanks are left out.
std::vector<std::string> split_statements(std::string_view text);

// The pieces of text between separators that stand outside quotes (the
// quoting rules of strip_comments), untrimmed.
std::vector<std::string_view> split_outside_quotes(std::string_view text, char separator);

// Whether a quote opened outside comments is still open at the end.
bool has_unclosed_quote(std::string_view text);

// Drops "db." before a name wherever db is the current database, outside
// quotes and at the start of a word: "mydb.t" becomes "t", "xmydb.t" and
// "'mydb.t'" stay.
std::string strip_database_qualifiers(std::string_view statement, std::string_view database);

// Whether every statement of the text only reads (use, show, desc,
// describe, check without repair, select, explain, with recursive). At
// most the first kReadOnlyScanBytes of the text are considered.
bool is_read_only_batch(std::string_view text);

// Whether the text is of a kind the replication log leaves out (session
// settings, transaction control, listings, maintenance).
bool is_non_replicated(std::string_view text);

// Whether the batch is exactly "show processlist" or "show processes",
// leading blanks and one trailing ";" allowed.
bool is_process_listing(std::string_view text);

}  // namespace vok::sql
