// WHERE clauses: found in the statement text, tokenised, parsed into a
// small condition tree with fixed limits, bound to a table's fields, and
// evaluated against row images.
//
// Besides the tree, a clause that is nothing but OR-ed groups of AND-ed
// "field op literal" comparisons (at most 4 groups of at most 4) also has
// a flat form: scans and the planner test and use it without walking the
// tree, and it gives exactly the tree's answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql/row_codec.h"
#include "sql/schema.h"

namespace vok::sql {

// Comparison operators in their stored order.
enum class CompareOp : uint8_t { Eq = 0, Gt = 1, Lt = 2, Ge = 3, Le = 4, Ne = 5 };

// A literal as the clause wrote it.
struct WhereLiteral {
    std::string text;      // unescaped content of a string, or the number as written
    bool is_string = false;
    int64_t integer = 0;   // integer value of a number literal
    int64_t date_key = 0;  // set when bound to a DATE, TIME or DATETIME field
    // The literal_as_* values, worked out once when the clause is compiled
    // so that rows are tested without reading the text again.
    int32_t as_int = 0;
    int64_t as_bigint = 0;
    double as_double = 0;
};

// One comparison of the flat form, bound: `field` is the schema index.
struct FlatComparison {
    std::string field_name;
    size_t field = 0;
    CompareOp op = CompareOp::Eq;
    WhereLiteral literal;
};

struct WhereTree;  // the condition tree; see where_tree.h

struct CompiledWhere {
    // Copies share the tree until one of them is bound.
    std::shared_ptr<WhereTree> tree;
    // The flat form: OR-ed groups of AND-ed comparisons. Empty when the
    // clause has none (then only the tree is used).
    std::vector<std::vector<FlatComparison>> flat;
    bool boolean_mode = false;  // "IN BOOLEAN MODE" was written
};

// What compile_where gives.
inline constexpr int kWhereCompiled = 1;
inline constexpr int kWhereAbsent = 0;
inline constexpr int kWhereInvalid = -1;
inline constexpr int kWhereTooComplex = -2;
inline constexpr int kWhereEmpty = -3;

struct WhereCompilation {
    int code = kWhereAbsent;
    CompiledWhere where;  // only with kWhereCompiled
    std::string detail;   // the first parse error, for the engine log
};

// Finds the WHERE of a statement (SELECT, UPDATE or DELETE text as
// written) and compiles it.
WhereCompilation compile_where(std::string_view statement);

// The line a failed compilation answers: "ERROR: empty WHERE clause\n",
// "ERROR: WHERE expression too complex (max 64 nodes / depth 8)\n" or
// "ERROR: invalid WHERE clause\n".
std::string_view where_error_line(int code);

// Resolves the field names of the tree and of the flat form against the
// schema and converts date literals to date keys. False when a name is
// not a field ("ERROR: where field not found\n"); `unknown` then names it.
bool bind_where(const TableSchema& schema, CompiledWhere& where, std::string* unknown = nullptr);

// Whether the row matches a bound clause; a clause without a tree (none
// was written) matches every row.
bool eval_where(const TableSchema& schema, const RowImage& row, const CompiledWhere& where);

// The fields a bound clause reads (bit i for field i): scans decode only
// these long texts before testing a row.
FieldMask where_fields(const CompiledWhere& where);

// --- Literal conversions of a comparison with a field ---
// The value a literal stands for when compared with a field of each kind,
// as the evaluation uses it (the planner stores it into a row image to
// build an index key from it). INT: a number's integer value, or a string
// read in base 10 (0 without digits), held to the 32-bit range; BIGINT the
// same in 64 bits; the rest: the text read as a double.
int32_t literal_as_int(const WhereLiteral& literal);
int64_t literal_as_bigint(const WhereLiteral& literal);
double literal_as_double(const WhereLiteral& literal);

// The date key of a DATE, TIME or DATETIME text.
int64_t date_key(FieldType type, std::string_view text);

// LIKE matching: "%" any run, "_" one byte, `escape` (0 for none) makes
// the next pattern byte literal; ASCII letters compare case-insensitively;
// anchored at both ends.
bool like_match(std::string_view text, std::string_view pattern, char escape);

}  // namespace vok::sql
