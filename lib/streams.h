// Standard input, standard error and redirection of the script's output
// stream, and the line and whole-stream readers they share with the file
// handles. The stream builtins sit in the middle of the file-handle
// family's registration order, so that family registers them.
#pragma once

#include <cstdio>
#include <string>

#include "core/value.h"

namespace vok {

// Reads up to the next line feed, which is consumed but not kept; one
// carriage return before it is dropped too. False when the stream ends
// before any byte. A line too long for a string value stops one byte past
// that length, so that making the string reports it.
bool read_stream_line(std::FILE* stream, std::string& line);

// Reads to the end of the stream, with the same stop as read_stream_line.
void read_stream_rest(std::FILE* stream, std::string& out);

// Raises "<builtin>：内存不足". The readers keep what they read in C++
// strings; running out of memory there is the builtin's error rather than
// the end of the process.
[[noreturn]] void raise_out_of_memory(RunState& rs, const char* builtin);

Value* builtin_read_input(RunState& rs, BuiltinArgs args);      // 读输入
Value* builtin_read_all_input(RunState& rs, BuiltinArgs args);  // 读输入全部
Value* builtin_write_error(RunState& rs, BuiltinArgs args);     // 写错误
Value* builtin_output_to_file(RunState& rs, BuiltinArgs args);  // 输出到文件
Value* builtin_restore_output(RunState& rs, BuiltinArgs args);  // 还原输出

}  // namespace vok
