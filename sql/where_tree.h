// The inside of a compiled WHERE clause: the condition tree the parser
// builds, kept as two small arrays (conditions and arithmetic terms) that
// refer to each other by index, and the steps compile_where is made of.
// Only the WHERE code and its tests include this.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/limits.h"
#include "sql/where.h"

namespace vok::sql {

// Condition kinds; the numbers are the ones the engine has always used
// for them.
enum class WhereKind : uint8_t {
    And = 0,
    Or = 1,
    Not = 2,
    Compare = 3,         // field op literal
    Like = 4,            // field [NOT] LIKE pattern [ESCAPE c]
    Match = 5,           // MATCH (field, ...) AGAINST ('keywords')
    Constant = 6,        // true or false
    IsNull = 7,          // field IS [NOT] NULL
    In = 8,              // field [NOT] IN (literal, ...) or IN (SELECT ...)
    FieldCompare = 9,    // field op field
    NumericCompare = 10, // expression op expression, as numbers
    Exists = 14,         // EXISTS (SELECT ...)
    SubqueryCompare = 15,// field op (SELECT ...)
    Function = 17,       // a function call as a condition
    TextCompare = 18,    // expression op expression, as texts
};

// Terms of the arithmetic expressions of kinds 10, 17 and 18.
enum class ExprKind : uint8_t { Number, Text, Field, Add, Subtract, Multiply, Divide, Cast, Function };

inline constexpr uint16_t kNoIndex = 0xFFFF;
inline constexpr size_t kUnboundField = static_cast<size_t>(-1);

// A field named in the clause and, once bound, its index in the schema.
struct WhereField {
    std::string name;
    size_t index = kUnboundField;
};

struct WhereExpr {
    ExprKind kind = ExprKind::Number;
    uint16_t left = kNoIndex;   // operators; the operand of CAST
    uint16_t right = kNoIndex;  // operators
    double number = 0;          // Number
    std::string text;           // Text: the literal; Function: the name as written
    WhereField field;           // Field
    bool truncate = false;      // CAST to an integer type
    uint8_t arg_count = 0;      // Function
    std::array<uint16_t, kMaxWhereFunctionArgs> args{};
};

struct WhereNode {
    WhereKind kind = WhereKind::Constant;
    bool negated = false;          // LIKE, IS NULL, IN, constant
    bool value = false;            // constant
    CompareOp op = CompareOp::Eq;  // 3, 9, 10, 15, 18
    // AND, OR: the two conditions; NOT: left only. 10, 18: the two
    // expressions; 17: the call in left.
    uint16_t left = kNoIndex;
    uint16_t right = kNoIndex;
    WhereField field;               // 3, 4, 5 (the first field), 7, 8, 9, 15
    WhereField other;               // 9: the right-hand field
    WhereLiteral literal;           // 3; LIKE: the pattern; MATCH: the keywords
    char escape = 0;                // LIKE; 0 for none
    std::vector<WhereLiteral> values;  // IN
    std::string subquery;           // 14, 15, and IN (SELECT ...): its text
    size_t match_field_count = 0;   // MATCH
    bool boolean_mode = false;      // MATCH
};

struct WhereTree {
    std::vector<WhereNode> nodes;
    std::vector<WhereExpr> exprs;
    uint16_t root = kNoIndex;
};

// --- Finding the clause ---

struct WhereClauseText {
    std::string text;  // trimmed, "in boolean mode" removed
    bool boolean_mode = false;
};

// The clause of a statement; nothing when it has no WHERE.
std::optional<WhereClauseText> find_where_clause(std::string_view statement);

// --- Parsing ---

struct WhereParse {
    int code = kWhereInvalid;  // kWhereCompiled, kWhereInvalid or kWhereTooComplex
    WhereTree tree;            // with kWhereCompiled
    std::string detail;        // the first error
    // The text from a token left after a complete condition on.
    std::optional<std::string> trailing;
};

// Tokenises and parses a clause found by find_where_clause.
WhereParse parse_where_clause(std::string_view clause);

// The flat form of a tree, or nothing when it is not OR-ed groups of
// AND-ed comparisons within the limits.
std::optional<std::vector<std::vector<FlatComparison>>> flat_form(const WhereTree& tree);

// --- Values ---

// Fills the as_* conversions of a literal.
void prepare_literal(WhereLiteral& literal);

// A text read as a base-10 integer: blanks, a sign and digits up to the
// first other byte; 0 without digits, held to the 64-bit range.
int64_t read_integer(std::string_view text);
// A text read as a number: blanks, then the longest decimal number
// (exponent, inf and nan included); 0 when there is none.
double read_number(std::string_view text);

// Whether `a op b` holds. For doubles it is the plain comparison, so "="
// is false and "<>" true when either side is NaN.
template <class T>
bool compare_values(T a, T b, CompareOp op) {
    switch (op) {
        case CompareOp::Eq: return a == b;
        case CompareOp::Gt: return a > b;
        case CompareOp::Lt: return a < b;
        case CompareOp::Ge: return a >= b;
        case CompareOp::Le: return a <= b;
        case CompareOp::Ne: return a != b;
    }
    return false;
}

// The same for the result of a three-way comparison (negative, 0 or
// positive).
inline bool compare_order(int order, CompareOp op) { return compare_values(order, 0, op); }

// Evaluates the tree alone, never the flat form (eval_where uses the flat
// form when there is one; the tests compare the two).
bool eval_where_tree(const TableSchema& schema, const RowImage& row, const WhereTree& tree);
bool eval_where_flat(const TableSchema& schema, const RowImage& row,
                     const std::vector<std::vector<FlatComparison>>& flat);

}  // namespace vok::sql
