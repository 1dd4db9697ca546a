// The syntax-tree dump of --dump-ast.
#include <cstdio>
#include <iterator>

#include "core/parser.h"

namespace vok {

const char* node_kind_name(NodeKind kind) {
    static constexpr const char* kNames[] = {
        "数字", "字符串", "真", "假", "空", "变量", "赋值", "一元", "二元", "调用", "下标", "成员", "列表", "字典",
        "设",   "函数",   "方法", "返回", "若", "当", "每", "断", "跳", "导入", "试", "抛", "块", "语句",
    };
    auto k = static_cast<uint32_t>(kind);
    return k < std::size(kNames) ? kNames[k] : "未知";
}

namespace {

void dump_node(const Node* node, int depth, std::FILE* out) {
    // The third field continues at the next depth without recursion, so a
    // long else-if chain indents one step per link.
    for (; node; node = node->third, ++depth) {
        std::fprintf(out, "%*s%s", 2 * depth, "", node_kind_name(node->kind));
        if (node->text && node->text[0]) std::fprintf(out, "  %s", node->text);
        if (node->kind == NodeKind::Number) std::fprintf(out, "  %lld", static_cast<long long>(node->integer));
        std::fprintf(out, "   (%d:%d)\n", node->line, node->column);
        if (node->item_count > 0) {
            for (int32_t i = 0; i < node->item_count; ++i) dump_node(node->items[i], depth + 1, out);
            return;
        }
        dump_node(node->first, depth + 1, out);
        dump_node(node->second, depth + 1, out);
    }
}

}  // namespace

void dump_tree(const Node* node, std::FILE* stream) { dump_node(node, 0, stream); }

}  // namespace vok
