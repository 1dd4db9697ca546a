// Templates: text with {{ expression }}, {% statement %} and {* comment *}
// tags, compiled into the source of a Vok program that runs in a run state
// of its own. 渲染 returns what that program wrote, 渲染页 writes it out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vok {

struct RunState;
struct Value;

// The rendered text may not exceed this; a template that writes more is
// taken for an endless loop.
inline constexpr size_t kMaxRenderedBytes = 64u * 1024u * 1024u;
// How deep {% 包含 %} may nest below the template 渲染 was given.
inline constexpr int kMaxIncludeDepth = 8;
// Longest name an include tag may carry.
inline constexpr size_t kMaxIncludeName = 1023;
// Room for a compile error, terminator included.
inline constexpr size_t kTemplateErrorSize = 600;

// The generated program of one template and, for each of its lines, the
// template line it came from (0: none, such as the data prelude).
struct CompiledTemplate {
    std::string source;
    std::vector<int32_t> line_map;
    std::string error;  // the first compile error; empty when it compiled
};

// Appends the data prelude for a dictionary, which the run binds to 数据:
// one variable per key that can be a variable name.
void template_emit_prelude(CompiledTemplate& out, const Value* data);

// Compiles template text, read from the file at path, into out.
void template_compile(CompiledTemplate& out, std::string_view text, const std::string& path);

// The error text of a failed template run with its generated line
// replaced by the template line it came from, where one is known.
std::string template_map_error(const CompiledTemplate& compiled, std::string_view path, std::string_view error);

}  // namespace vok
