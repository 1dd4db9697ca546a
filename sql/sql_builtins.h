// The embedded database family of builtins (库打开, 库执行, 库关闭).
#pragma once

namespace vok {

struct RunState;

void register_database_builtins(RunState& rs);

}  // namespace vok
