// Registration functions of the standard library builtin families. Each
// registers its names in its own fixed order; the program's builtin table
// (app/all_builtins.cpp) calls them in its order.
#pragma once

namespace vok {

struct RunState;

void register_string_builtins(RunState& rs);  // 子串 … 重复
void register_math_builtins(RunState& rs);
void register_date_builtins(RunState& rs);
void register_json_builtins(RunState& rs);
void register_regex_builtins(RunState& rs);
void register_md5_builtins(RunState& rs);

// 文件存在 … 追加文件: files and directories by path.
void register_directory_builtins(RunState& rs);
// The first file family is two registrations in a row: the handle and
// stream builtins (打开文件 … 写字节), then the path builtins (文件信息 …
// 取扩展名).
void register_file_handle_builtins(RunState& rs);
void register_path_builtins(RunState& rs);
// 执行 … 睡眠: commands, child processes, script threads and sleeping.
void register_process_builtins(RunState& rs);
// 连网 … 取网页: TCP sockets and the HTTP client.
void register_socket_builtins(RunState& rs);

}  // namespace vok
