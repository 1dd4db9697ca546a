// The builtins of the first file family that reach the file system. They
// live with the directory family; the path family registers them in its
// own order, before its path-text builtins.
#pragma once

#include "core/value.h"

namespace vok {

Value* builtin_file_info(RunState& rs, BuiltinArgs args);       // 文件信息
Value* builtin_walk_directory(RunState& rs, BuiltinArgs args);  // 遍历目录
Value* builtin_copy_file(RunState& rs, BuiltinArgs args);       // 复制文件
Value* builtin_move_file(RunState& rs, BuiltinArgs args);       // 移动文件
Value* builtin_temp_file(RunState& rs, BuiltinArgs args);       // 临时文件
Value* builtin_temp_directory(RunState& rs, BuiltinArgs args);  // 临时目录
Value* builtin_program_directory(RunState& rs, BuiltinArgs args);  // 程序目录
Value* builtin_is_packed(RunState& rs, BuiltinArgs args);       // 已打包

}  // namespace vok
