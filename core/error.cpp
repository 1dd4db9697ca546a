// raise_script_error: the single way a script error is raised.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/run_state.h"

namespace vok {

namespace {

// Appends to a NUL-terminated text, never past size - 1 bytes.
void append_bounded(char* text, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void append_bounded(char* text, size_t size, const char* format, ...) {
    size_t used = std::strlen(text);
    // The text is full once used + 1 reaches size (size 8 with 7 bytes used), so nothing is
    // appended; otherwise vsnprintf gets the size - used bytes left, NUL included, and truncates.
    if (used + 1 >= size) return;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text + used, size - used, format, ap);
    va_end(ap);
}

}  // namespace

// With a try record active, the message is cut to fit the handler's buffer and the unwind carries
// it to that handler, so no position, file name or call chain is added.
void raise_script_error(RunState& rs, int line, int column, const char* format, ...) {
    char message[kErrorMessageSize];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(message, sizeof message, format, ap);
    va_end(ap);

    if (TryRecord* handler = rs.try_head) {
        rs.caught = handler;
        size_t n = std::strlen(message);
        if (n >= sizeof handler->message) n = sizeof handler->message - 1;
        std::memcpy(handler->message, message, n);
        handler->message[n] = 0;
        throw ScriptUnwind{true};
    }

    // A line of zero or below means the caller had no position, so the run state's current line
    // and column are used.
    if (line <= 0) {
        line = rs.current_line;
        column = rs.current_column;
    }
    rs.error_line = line;
    rs.error_column = column;
    char* text = rs.error_text;
    const size_t size = sizeof rs.error_text;
    bool has_file = rs.file_name && rs.file_name[0];
    if (line > 0 && has_file) std::snprintf(text, size, "%s:%d:%d: %s", rs.file_name, line, column, message);
    else if (line > 0) std::snprintf(text, size, "%d:%d: %s", line, column, message);
    else if (has_file) std::snprintf(text, size, "%s: %s", rs.file_name, message);
    else std::snprintf(text, size, "%s", message);

    // Only the last kShownCallChain records are listed, after an ellipsis: with depth 12 and
    // kShownCallChain 10, first is 2 and records 2 to 11 are shown, oldest first.
    int depth = rs.chain_depth < kMaxCallChain ? rs.chain_depth : kMaxCallChain;
    // When the message already filled the buffer there is no room for the chain.
    if (depth > 0 && std::strlen(text) < size - 1) {
        append_bounded(text, size, "\n  调用链:");
        int first = 0;
        if (depth > kShownCallChain) {
            append_bounded(text, size, " …");
            first = depth - kShownCallChain;
        }
        for (int i = first; i < depth; ++i) {
            const CallRecord& r = rs.call_chain[i];
            append_bounded(text, size, "%s%s（第 %d 行）", i == first ? "" : " →", r.name ? r.name : "匿名", r.line);
        }
    }

    // Under a protected run the error unwinds with the text kept in the run state; otherwise
    // stdout is flushed so earlier output precedes the message on stderr, and the process exits
    // with status 1.
    if (rs.protected_active) throw ScriptUnwind{false};
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text);
    std::exit(1);
}

}  // namespace vok
