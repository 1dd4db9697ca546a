// The rules for database, table and field names. Names become file and
// directory names inside the data directory, so a name that passes can
// never climb out of it: no separators, no "..", no control bytes, no
// reserved device names, at most kMaxNameBytes bytes.
#pragma once

#include <string_view>

namespace vok::sql {

bool is_valid_database_name(std::string_view name);
// Tables and fields share one rule.
bool is_valid_table_name(std::string_view name);
// CON, PRN, AUX, NUL, CLOCK$, COM1-9, LPT1-9 and COM/LPT with ¹ ² ³, in any
// case: names a table may not take.
bool is_reserved_device_name(std::string_view name);

}  // namespace vok::sql
