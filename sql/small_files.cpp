// Reading small files whole.
#include "sql/small_files.h"

#include "platform/file_io.h"

namespace vok::sql {

Result<std::optional<std::string>> read_small_file(std::string_view path, size_t max_bytes) {
    platform::File file = platform::File::open(path, platform::FileMode::Read);
    if (!file.is_open()) {
        // A missing file is not an error: the result is ok with an empty optional, so callers can
        // tell an absent file from an unreadable one.
        if (platform::is_not_found_error(file.error())) return std::optional<std::string>();
        return Status::failure("cannot open " + std::string(path) + ": " + platform::error_text(file.error()));
    }
    std::optional<uint64_t> size = file.size();
    if (!size) return Status::failure("cannot examine " + std::string(path));
    // Checked before allocating, so the buffer below never exceeds max_bytes.
    if (*size > max_bytes) return Status::failure(std::string(path) + " is too large");
    // Zero-filled buffer of the reported size; read_at fills it from offset 0.
    std::string bytes(static_cast<size_t>(*size), '\0');
    std::optional<size_t> n = file.read_at(0, bytes);
    if (!n) return Status::failure("cannot read " + std::string(path) + ": " + platform::error_text(file.error()));
    // A file that shrank meanwhile gives what it still has.
    bytes.resize(*n);
    return std::optional<std::string>(std::move(bytes));
}

}  // namespace vok::sql
