// Registration functions of the standard library builtin families. Each
// registers its names in its own fixed order; register_all_builtins calls
// them in the table's order.
#pragma once

namespace vok {

struct RunState;

void register_string_builtins(RunState& rs);  // 子串 … 重复
void register_math_builtins(RunState& rs);
void register_date_builtins(RunState& rs);
void register_json_builtins(RunState& rs);
void register_regex_builtins(RunState& rs);
void register_md5_builtins(RunState& rs);

}  // namespace vok
