// Aggregates of SELECT: COUNT, SUM, AVG, MAX and MIN over a field (COUNT
// also over "*"), optionally DISTINCT, with an optional AS alias; their
// accumulators, shared by the one-row aggregate answer and GROUP BY.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sql/dispatcher.h"
#include "sql/row_codec.h"
#include "sql/schema.h"
#include "sql/select_plan.h"
#include "sql/session.h"

namespace vok::sql {

enum class AggregateFunction { Count, Sum, Avg, Max, Min };

struct AggregateItem {
    AggregateFunction function = AggregateFunction::Count;
    bool distinct = false;
    bool star = false;       // COUNT(*)
    std::string field_name;  // as written
    std::string alias;

    // The alias, or "COUNT(x)", "SUM(DISTINCT x)" ... with the field name.
    std::string label() const;
};

// Whether the item is a call of an aggregate function (its name, blanks,
// "(").
bool is_aggregate_call(std::string_view item);

// Parses "FUNC(x) [AS alias]" with x a field name of at most 31 bytes,
// "*" (COUNT only) or DISTINCT and a field name; nothing when the item is
// not of that form.
std::optional<AggregateItem> parse_aggregate_item(std::string_view item);

// One aggregate's running value.
class Accumulator {
public:
    // `field` is the aggregated field (null for COUNT(*)).
    Accumulator(const AggregateItem& item, const FieldDef* field);

    // Adds a row; `scratch` is a buffer the caller keeps between rows.
    void add(const RowImage& row, std::string& scratch);

    // The value as the answers show it; "NULL" when no row contributed to
    // a MAX or MIN.
    std::string text() const;
    bool is_null() const;
    // Numeric comparisons (HAVING): the value as a number; whether it is
    // one (MAX and MIN of a text are texts).
    bool is_numeric() const;
    double number() const;
    ColumnKind kind() const;

private:
    bool seen_before(const RowImage& row, std::string& scratch);

    AggregateFunction function_;
    bool distinct_;
    const FieldDef* field_;
    int64_t count_ = 0;
    double sum_ = 0;
    int64_t added_ = 0;
    bool has_extreme_ = false;
    int64_t extreme_int_ = 0;
    double extreme_double_ = 0;
    std::string extreme_text_;
    std::unordered_set<std::string> distinct_texts_;
};

// The number a text stands for when summed: its leading decimal number,
// 0 when there is none.
double text_as_number(std::string_view text);

// Runs the one-row aggregate answer for a list made only of aggregates.
void run_aggregate_query(SqlSession& session, const Statement& s, SelectTable& table,
                         const std::vector<AggregateItem>& items);

}  // namespace vok::sql
