// Names of the files of the data directory: D/db/t<extension> for a
// table's files, D/db/t_f<extension> for the index files of field f.
// Names are joined with "/". A path that would be longer than 65535 bytes
// is empty, and so is a path with a component that could leave its
// directory ("/", "\", NUL, "." or ".."): the statement layer validates
// names first, this is the second line of defence. Opening an empty path
// fails.
#pragma once

#include <string>
#include <string_view>

namespace vok::sql {

// The extensions of a table's files.
inline constexpr std::string_view kStructExt = ".struct";
inline constexpr std::string_view kDataExt = ".data";
inline constexpr std::string_view kOffExt = ".off";
inline constexpr std::string_view kLobExt = ".lob";
inline constexpr std::string_view kDefaultsExt = ".defaults";
inline constexpr std::string_view kAttrExt = ".attr";
inline constexpr std::string_view kWalExt = ".wal";
inline constexpr std::string_view kStatExt = ".stat";
inline constexpr std::string_view kAppendOnlyExt = ".ao";
inline constexpr std::string_view kVacuumExt = ".vac";
// Present while an ALTER TABLE may have changed the table: its backups
// (the file's own extension followed by kBackupSuffix) are the table as it
// was before.
inline constexpr std::string_view kAlterCommitExt = ".alter.commit";
inline constexpr std::string_view kBackupSuffix = ".bak";
// Index files on one field (and the unique marker beside the manifest).
inline constexpr std::string_view kIndexExt = ".idx";
inline constexpr std::string_view kUniqueMarkerExt = ".idx.uq";
inline constexpr std::string_view kFulltextExt = ".fidx";
inline constexpr std::string_view kBitmapExt = ".bmp";

// True when the name can be a directory or file name component.
bool is_safe_path_component(std::string_view name);

// D/db, or empty.
std::string database_path(std::string_view data_dir, std::string_view database);
// D/db/t<extension>, or empty.
std::string table_file_path(std::string_view data_dir, std::string_view database, std::string_view table,
                            std::string_view extension);
// The same in the current data directory.
std::string table_file_path(std::string_view database, std::string_view table, std::string_view extension);
// D/db/t_f<extension>, "t_f" cut to 65 bytes; or empty.
std::string index_file_path(std::string_view data_dir, std::string_view database, std::string_view table,
                            std::string_view field, std::string_view extension);
// D/db/t_f<extension> with t and f cut to 33 bytes each; or empty.
std::string fulltext_file_path(std::string_view data_dir, std::string_view database, std::string_view table,
                               std::string_view field, std::string_view extension);

}  // namespace vok::sql
