#include "app/all_builtins.h"

#include "core/builtins.h"
#include "lib/families.h"
#include "sql/sql_builtins.h"
#include "web/families.h"

namespace vok {

void register_all_builtins(RunState& rs) {
    // Families register in this order; each keeps its own names in its
    // own fixed order, so the first registration of a name wins. Families
    // not built yet join at their place: the remote database after
    // templates.
    register_core_builtins(rs);
    register_string_builtins(rs);
    register_math_builtins(rs);
    register_date_builtins(rs);
    register_json_builtins(rs);
    register_directory_builtins(rs);
    register_regex_builtins(rs);
    register_file_handle_builtins(rs);
    register_path_builtins(rs);
    register_process_builtins(rs);
    register_socket_builtins(rs);
    register_template_builtins(rs);
    register_md5_builtins(rs);
    register_web_builtins(rs);
    register_database_builtins(rs);
}

}  // namespace vok
