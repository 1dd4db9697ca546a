#include "core/builtins.h"

#include "lib/families.h"

namespace vok {

void register_all_builtins(RunState& rs) {
    // Families register in this order; each keeps its own names in its
    // own fixed order, so the first registration of a name wins. Families
    // not built yet join at their place: files (文件存在 …) after JSON,
    // file handles and paths after regular expressions, then processes,
    // sockets, templates and the remote database before md5, and the web
    // request and embedded database families after it.
    register_core_builtins(rs);
    register_string_builtins(rs);
    register_math_builtins(rs);
    register_date_builtins(rs);
    register_json_builtins(rs);
    register_regex_builtins(rs);
    register_md5_builtins(rs);
}

}  // namespace vok
