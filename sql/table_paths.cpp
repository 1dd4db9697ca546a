// Building the paths of table files.
#include "sql/table_paths.h"

#include "sql/config.h"
#include "sql/limits.h"

namespace vok::sql {

namespace {

// Turns a path longer than kMaxPathBytes into an empty string, so callers get the same empty
// result for an overlong path as for an unsafe name, and opening it then fails.
std::string checked(std::string path) { return path.size() > kMaxPathBytes ? std::string() : path; }

// Builds data_dir/database/file, with the reserve covering the two separators; it checks no
// component itself, so each caller validates database, table and field first.
std::string join(std::string_view data_dir, std::string_view database, std::string_view file) {
    std::string p;
    p.reserve(data_dir.size() + database.size() + file.size() + 2);
    p += data_dir;
    p += '/';
    p += database;
    p += '/';
    p += file;
    return checked(std::move(p));
}

}  // namespace

bool is_safe_path_component(std::string_view name) {
    // Only a whole "." or ".." is refused, so names such as "a..b" or ".x" pass.
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 3 keeps the NUL among the searched characters; built from the literal
    // alone, the view would stop at the NUL and search only "/" and "\".
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string database_path(std::string_view data_dir, std::string_view database) {
    // Only the database name is checked; data_dir is taken as given.
    if (!is_safe_path_component(database)) return std::string();
    std::string p(data_dir);
    p += '/';
    p += database;
    return checked(std::move(p));
}

std::string table_file_path(std::string_view data_dir, std::string_view database, std::string_view table,
                            std::string_view extension) {
    if (!is_safe_path_component(database) || !is_safe_path_component(table)) return std::string();
    return join(data_dir, database, std::string(table) + std::string(extension));
}

std::string table_file_path(std::string_view database, std::string_view table, std::string_view extension) {
    // The data directory is read anew on each call.
    return table_file_path(data_directory(), database, table, extension);
}

std::string index_file_path(std::string_view data_dir, std::string_view database, std::string_view table,
                            std::string_view field, std::string_view extension) {
    if (!is_safe_path_component(database) || !is_safe_path_component(table) || !is_safe_path_component(field))
        return std::string();
    std::string name = std::string(table) + "_" + std::string(field);
    // The cut is made after joining, so with a table name of kMaxIndexNameBytes bytes or more the
    // underscore and field vanish from the name; the extension is added after the cut and always
    // kept.
    if (name.size() > kMaxIndexNameBytes) name.resize(kMaxIndexNameBytes);
    return join(data_dir, database, name + std::string(extension));
}

std::string fulltext_file_path(std::string_view data_dir, std::string_view database, std::string_view table,
                               std::string_view field, std::string_view extension) {
    if (!is_safe_path_component(database) || !is_safe_path_component(table) || !is_safe_path_component(field))
        return std::string();
    // Each part is cut on its own, unlike index_file_path, so a long table name cannot push the
    // field out of the name.
    std::string name = std::string(table.substr(0, kMaxFulltextPartBytes)) + "_" +
                       std::string(field.substr(0, kMaxFulltextPartBytes));
    return join(data_dir, database, name + std::string(extension));
}

}  // namespace vok::sql
