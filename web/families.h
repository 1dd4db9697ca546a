// Registration functions of the web builtin families. Each registers its
// names in its own fixed order; the program's builtin table
// (app/all_builtins.cpp) calls them in its order.
#pragma once

namespace vok {

struct RunState;

// 渲染, 渲染页: templates compiled to scripts (web/template.cpp).
void register_template_builtins(RunState& rs);
// 请求 … 上传文件: the request and response of a script run for a web
// request (web/request_builtins.cpp).
void register_web_builtins(RunState& rs);

}  // namespace vok
