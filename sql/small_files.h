// Whole small files (schemas, defaults, markers) read into memory with a
// bound on their size, so that a damaged or hostile file cannot make the
// engine allocate what its size claims.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sql/status.h"

namespace vok::sql {

// The whole file. Nothing when it does not exist; a failure when it
// cannot be read or is larger than max_bytes.
Result<std::optional<std::string>> read_small_file(std::string_view path, size_t max_bytes);

}  // namespace vok::sql
