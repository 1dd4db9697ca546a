// The operating-system layer. Everything vok asks of the system goes
// through these functions; nothing outside platform/ includes OS headers.
// Paths are UTF-8 and may separate their parts with "\" or "/".
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Prepares the console for UTF-8 text (code pages on systems that have them).
void console_init();

// The program's arguments as UTF-8 strings, the program path first.
std::vector<std::string> command_line(int argc, char** argv);

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> env_value(const char* name);

// True when standard input is a terminal rather than a pipe or a file.
bool stdin_is_terminal();

// The path as the system wants it: "\" becomes "/".
std::string native_path(std::string_view path);

// Opens a file by its UTF-8 path with an fopen mode ("rb", "wb", ...);
// null when it cannot be opened.
std::FILE* open_file(std::string_view path, const char* mode);

// Reads a whole regular file. False when it cannot be opened or read,
// or when the path names a directory.
bool read_file(std::string_view path, std::string& out);

// True when the path names a regular file that can be opened for reading.
bool is_readable_file(std::string_view path);

// Writes the bytes to the file, replacing it. False when it cannot be
// opened or written.
bool write_file(std::string_view path, std::string_view bytes);

// Seconds since 1970-01-01 00:00:00 UTC.
int64_t unix_time();

}  // namespace platform
