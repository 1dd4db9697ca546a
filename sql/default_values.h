// What a column's default clause (as kept in t.defaults) puts into a new
// row. The statement layer decides when a default applies; this decides
// the value:
//   "auto_snowflake", "default snowflake()"  a new snowflake id (BIGINT only)
//   "now()" or "default now()"               the local date and/or time
//   a literal, alone or after "default "     the literal in the column's type
// Keywords are matched case-insensitively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sql/row_codec.h"
#include "sql/schema.h"
#include "sql/status.h"

namespace vok::sql {

enum class DefaultKind { Snowflake, Now, Literal };

struct DefaultClause {
    DefaultKind kind = DefaultKind::Literal;
    std::string_view literal;  // the clause without "default " (Literal only)
};

DefaultClause classify_default(std::string_view clause);

// The value of a SQL value expression (quoted literals and the functions
// INSERT accepts), at most max_bytes long; a failure with its message
// otherwise. The statement layer provides it.
using ValueExpression = std::function<Result<std::string>(std::string_view expression, size_t max_bytes)>;

// The clock a default reads: Unix seconds (for now()) and a snowflake id
// (kSnowflakeClockWentBack when the clock went back).
struct DefaultClock {
    std::function<int64_t()> unix_seconds;
    std::function<int64_t()> snowflake_id;
};

// The process clock and snowflake generator.
DefaultClock process_default_clock();

// Stores the clause's value in the field. Numbers are read the way C reads
// them (an integer prefix for INT and BIGINT, a decimal prefix for FLOAT,
// DOUBLE and DECIMAL, 0 when there is none; a literal in matching quotes
// is read without them); DECIMAL is rounded to its scale; texts take the
// value expression (of at most 127 bytes) cut to the field. Fails for a snowflake default on a
// column that is not BIGINT, when the clock went back, and when the value
// expression fails.
Status apply_default(const FieldDef& field, std::string_view clause, RowImage& row, const ValueExpression& value,
                     const DefaultClock& clock);

// "%Y-%m-%d" for DATE, "%H:%M:%S" for TIME, "%Y-%m-%d %H:%M:%S" for every
// other type, of a Unix time in the local time zone.
std::string local_time_text(FieldType type, int64_t unix_seconds);

}  // namespace vok::sql
