// Random WHERE clause text: compiling it must answer one of the codes
// within the limits, binding it to a fixed table must work or name a
// field, and on a few rows the flat form must give the tree's answer.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "sql/config.h"
#include "sql/limits.h"
#include "sql/where.h"
#include "sql/where_tree.h"
#include "../sql_fields.h"

namespace {

using namespace vok::sql;

using vok::sql::test::field;

// Builds a fixed table with one field of every number, text and date type (e as a DECIMAL of
// precision 10, scale 2); a schema whose fields cannot be packed stops the run.
TableSchema fuzz_schema() {
    TableSchema s;
    s.name = "t";
    s.fields = {field("a", FieldType::Int, 4),     field("b", FieldType::BigInt, 8),
                field("c", FieldType::Float, 4),   field("d", FieldType::Double, 8),
                field("e", FieldType::Decimal, 8, 10, 2), field("s", FieldType::String, 17),
                field("x", FieldType::Text, 65536), field("dt", FieldType::Date, 11),
                field("tm", FieldType::Time, 16),  field("ts", FieldType::DateTime, 20)};
    if (!pack_fields(s).ok()) std::abort();
    return s;
}

// Three rows: all fields zero or empty, one with ordinary values, and a copy of that one with edge
// values (the largest INT, a NaN double, a one-digit string, a date without leading zeros).
std::vector<RowImage> fuzz_rows(const TableSchema& s) {
    std::vector<RowImage> rows;
    rows.emplace_back(s.row_size);  // every field zero or empty
    RowImage r(s.row_size);
    set_int(r, s.fields[0], 1);
    set_bigint(r, s.fields[1], -7);
    set_float(r, s.fields[2], 0.5f);
    set_double(r, s.fields[3], 2.5);
    set_decimal(r, s.fields[4], 12.34);
    set_text(r, s.fields[5], "abc");
    set_text(r, s.fields[6], "Hello, world 100%");
    set_text(r, s.fields[7], "2024-01-02");
    set_text(r, s.fields[8], "10:30:00");
    set_text(r, s.fields[9], "2024-01-02 10:30:00");
    rows.push_back(r);
    // `r` is changed only after being pushed, so the second row keeps its values and the third row
    // inherits every field not set below.
    set_int(r, s.fields[0], 2147483647);
    set_double(r, s.fields[3], std::nan(""));
    set_text(r, s.fields[5], "1");
    set_text(r, s.fields[7], "2024-1-2");
    rows.push_back(r);
    return rows;
}

// Counts nodes, expressions and every value list entry of each node: the total a compiled tree
// must keep within kMaxWhereNodes.
size_t charged_nodes(const WhereTree& tree) {
    size_t count = tree.nodes.size() + tree.exprs.size();
    for (const WhereNode& node : tree.nodes) count += node.values.size();
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const TableSchema schema = fuzz_schema();
    static const std::vector<RowImage> rows = fuzz_rows(schema);
    // Runs once per process, before the first compile; the log is capped at 1 MiB with one kept
    // file so repeated runs cannot grow it without bound.
    static bool configured = [] {
        // The leftover-token log line goes to a scratch directory.
        EngineConfig config = engine_config();
        config.data_dir = (std::filesystem::temp_directory_path() /
                           ("vok-fuzz-where-" + std::to_string(std::random_device{}())))
                              .string();
        std::filesystem::create_directories(config.data_dir);
        config.err_log_max_bytes = 1 << 20;
        config.err_log_keep = 1;
        install_engine_config(config);
        return true;
    }();
    (void)configured;

    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Mostly a clause; an input starting with "!" is a whole statement, so
    // finding the clause is fuzzed too.
    std::string statement = input.starts_with("!") ? std::string(input.substr(1))
                                                   : "select * from t where " + std::string(input);
    WhereCompilation result = compile_where(statement);
    // Every code but kWhereCompiled must leave no tree behind; a code outside these five aborts.
    switch (result.code) {
        case kWhereAbsent:
        case kWhereEmpty:
        case kWhereInvalid:
        case kWhereTooComplex:
            if (result.where.tree) std::abort();
            return 0;
        case kWhereCompiled: break;
        default: std::abort();
    }
    const WhereTree& tree = *result.where.tree;
    // A compiled tree must have a root and respect the node, group and comparison limits.
    if (charged_nodes(tree) > kMaxWhereNodes || tree.root == kNoIndex) std::abort();
    if (result.where.flat.size() > kMaxFlatGroups) std::abort();
    for (const auto& group : result.where.flat)
        if (group.empty() || group.size() > kMaxFlatComparisons) std::abort();

    std::string unknown;
    // A refused binding must report in `unknown` a name the schema does not hold.
    if (!bind_where(schema, result.where, &unknown)) {
        if (schema.find_field(unknown)) std::abort();
        return 0;
    }
    // On each row the combined evaluation and the flat groups, when any were built, must agree
    // with the tree's answer.
    for (const RowImage& row : rows) {
        bool tree_says = eval_where_tree(schema, row, *result.where.tree);
        if (eval_where(schema, row, result.where) != tree_says) std::abort();
        if (!result.where.flat.empty() && eval_where_flat(schema, row, result.where.flat) != tree_says) std::abort();
    }
    return 0;
}
