// Placeholder until the WHERE compiler lands: every clause is absent.
#include "sql/where.h"

namespace vok::sql {

struct WhereNode {};

WhereCompilation compile_where(std::string_view) { return {}; }
std::string_view where_error_line(int) { return "ERROR: invalid WHERE clause\n"; }
bool bind_where(const TableSchema&, CompiledWhere&, std::string*) { return true; }
bool eval_where(const TableSchema&, const RowImage&, const CompiledWhere&) { return true; }
FieldMask where_fields(const CompiledWhere&) { return kAllFields; }
int32_t literal_as_int(const WhereLiteral& literal) { return static_cast<int32_t>(literal.integer); }
int64_t literal_as_bigint(const WhereLiteral& literal) { return literal.integer; }
double literal_as_double(const WhereLiteral& literal) { return static_cast<double>(literal.integer); }
int64_t date_key(FieldType, std::string_view) { return 0; }
bool like_match(std::string_view text, std::string_view pattern, char) { return text == pattern; }

}  // namespace vok::sql
