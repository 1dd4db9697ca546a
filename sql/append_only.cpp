// Append-only tables.
#include "sql/append_only.h"

#include "sql/engine_log.h"
#include "sql/limits.h"
#include "sql/small_files.h"
#include "sql/table_paths.h"

namespace vok::sql {

bool is_append_only(std::string_view database, std::string_view table) {
    Result<std::optional<std::string>> marker =
        read_small_file(table_file_path(database, table, kAppendOnlyExt), kMaxMarkerFileBytes);
    // A missing, unreadable or empty t.ao means the table is not append-only. Only the first byte
    // is looked at, so "1" and "1\n" both count.
    return marker.ok() && marker.value() && !marker.value()->empty() && (*marker.value())[0] == '1';
}

std::string append_only_refusal(const SqlSession& session, std::string_view table, std::string_view operation) {
    std::string name(table);
    std::string op(operation);
    engine_log("append-only-reject op=%s db=%s table=%s user=%s", op.c_str(), session.database.c_str(), name.c_str(),
               session.user.c_str());
    // The refusal is logged before the reply is built, and the reply line ends in a newline.
    return "ERROR: table " + name + " is append-only, " + op + " is not allowed (insert a reversal row instead)\n";
}

}  // namespace vok::sql
