// Durability of written files. sync_stream pushes a file as far as the
// sync mode says; commit_tmp_file replaces a file atomically: the new
// content is written beside it as "<final>.tmp", synced, closed, renamed
// over the final name, and the directory is synced so that the rename
// itself survives a crash. A reader (or a restart after a crash) sees the
// old file or the new one, never a mixture.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_io.h"
#include "sql/config.h"
#include "sql/status.h"

namespace vok::sql {

// Pushes what was written to the file as far as the current sync mode
// says: nothing for "off", to the system for "normal", onto the disk for
// "full" (only every QXDB_SYNC_FULL_EVERY-th call when that is above 1).
// False when the system reported a failure; the file's error() tells which.
bool sync_stream(platform::File& file);
// The same with the mode and the interval given.
bool sync_stream(platform::File& file, SyncMode mode, int64_t full_every);

// Whether anything exists at the path (an empty path names nothing).
bool path_exists(std::string_view path);
// Removes a file; false only when it is there and stays.
bool remove_if_present(std::string_view path);

// The temporary name a file is written under before it replaces `final_path`.
std::string tmp_path_for(std::string_view final_path);

// The directory part of a path ("." when it has none).
std::string parent_directory(std::string_view path);

// Replaces `final_path` with the file `tmp` (open, written, named
// `tmp_path`): sync_stream, close, rename over the final name, and, unless
// the sync mode is off, sync the directory. Every failure is logged; the
// temporary file is removed when the sync or the close failed and left
// when the rename failed. On any failure the old final file is untouched
// (a failed directory sync comes after the rename: the new file is in
// place but may not survive a power loss).
bool commit_tmp_file(platform::File& tmp, std::string_view tmp_path, std::string_view final_path);

// Writes `bytes` to "<final_path>.tmp" and commits it over `final_path`.
Status replace_file_atomically(std::string_view final_path, std::string_view bytes);

// Copies the file `from` to "<to>.tmp" piece by piece and commits it over
// `to`. True when it was copied, false when `from` does not exist (`to`
// is left alone then); a failure when it could not be read or the copy
// could not be written or committed (no temporary file is left then,
// except after a failed rename, which commit_tmp_file logs).
Result<bool> copy_file_atomically(std::string_view from, std::string_view to);

}  // namespace vok::sql
