// A field of a schema built by hand, for the tests, fuzzers and crash
// programs of the engine.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "sql/schema.h"

namespace vok::sql::test {

inline FieldDef field(std::string name, FieldType type, uint32_t size, uint8_t precision = 0, uint8_t scale = 0) {
    FieldDef f;
    f.name = std::move(name);
    f.type = type;
    f.size = size;
    f.precision = precision;
    f.scale = scale;
    return f;
}

}  // namespace vok::sql::test
