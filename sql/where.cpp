// Compiling a WHERE clause (find, parse, check, flat form) and binding it
// to a table's fields.
#include "sql/where.h"

#include "sql/engine_log.h"
#include "sql/where_tree.h"

namespace vok::sql {

namespace {

constexpr std::string_view kEmptyLine = "ERROR: empty WHERE clause\n";
constexpr std::string_view kTooComplexLine = "ERROR: WHERE expression too complex (max 64 nodes / depth 8)\n";
constexpr std::string_view kInvalidLine = "ERROR: invalid WHERE clause\n";
// The error line spells out 64 and 8 itself, so this stops the build if the limits change and the
// text is left behind.
static_assert(kMaxWhereNodes == 64 && kMaxWhereDepth == 8, "the too-complex line quotes the limits");

using FlatForm = std::vector<std::vector<FlatComparison>>;

// Walks an AND subtree left side first, so "a=1 AND b=2 AND c=3" gives the group [a, b, c] in
// written order. Any node other than And or Compare, such as an Or in "a=1 AND (b=2 OR c=3)", or a
// group already holding kMaxFlatComparisons, makes the whole flat form fail.
bool collect_and(const WhereTree& tree, uint16_t index, std::vector<FlatComparison>& group) {
    const WhereNode& node = tree.nodes[index];
    if (node.kind == WhereKind::And)
        return collect_and(tree, node.left, group) && collect_and(tree, node.right, group);
    if (node.kind != WhereKind::Compare || group.size() == kMaxFlatComparisons) return false;
    FlatComparison comparison;
    comparison.field_name = node.field.name;
    comparison.field = node.field.index;
    comparison.op = node.op;
    comparison.literal = node.literal;
    group.push_back(std::move(comparison));
    return true;
}

// Every subtree that is not an Or becomes one group. "a=1 OR b=2 AND c=3" gives [a] and [b, c]. A
// group past kMaxFlatGroups fails before it is added.
bool collect_or(const WhereTree& tree, uint16_t index, FlatForm& groups) {
    const WhereNode& node = tree.nodes[index];
    if (node.kind == WhereKind::Or) return collect_or(tree, node.left, groups) && collect_or(tree, node.right, groups);
    if (groups.size() == kMaxFlatGroups) return false;
    groups.emplace_back();
    return collect_and(tree, index, groups.back());
}

// Why a clause that parsed cannot be used: nothing when it can.
std::optional<std::string_view> unusable(const WhereTree& tree) {
    // Checks every stored node, not only those reachable from the root, and reports the first
    // problem in node order.
    for (const WhereNode& node : tree.nodes) {
        bool subquery = node.kind == WhereKind::Exists || node.kind == WhereKind::SubqueryCompare ||
                        (node.kind == WhereKind::In && node.values.empty());
        if (subquery) return "subqueries are not supported yet";
        // Boolean mode and several fields need a fulltext index to decide.
        if (node.kind == WhereKind::Match && (node.boolean_mode || node.match_field_count > 1))
            return "MATCH needs a fulltext index";
    }
    return std::nullopt;
}

// A field of the schema by its name, or by "table.name" with the schema's
// table name.
std::optional<size_t> resolve(const TableSchema& schema, std::string_view name) {
    // An exact name is tried first, so a field really named "t.x" wins over qualification. The
    // last dot splits the name, so "s.t.x" compares "s.t" with the table name.
    if (std::optional<size_t> index = schema.find_field(name)) return index;
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.substr(0, dot) != schema.name) return std::nullopt;
    return schema.find_field(name.substr(dot + 1));
}

// Date keys depend on the field's type, so they can only be worked out here, once the field is
// known.
void bind_literal(const FieldDef& field, WhereLiteral& literal) {
    if (field.type == FieldType::Date || field.type == FieldType::Time || field.type == FieldType::DateTime)
        literal.date_key = date_key(field.type, literal.text);
}

class Binder {
public:
    Binder(const TableSchema& schema, std::string* unknown) : schema_(schema), unknown_(unknown) {}

    // Resolves the field; false (with the name kept) when there is none.
    bool bind(WhereField& field) {
        std::optional<size_t> index = resolve(schema_, field.name);
        if (!index) {
            // `unknown` may be null. Binding stops at the first failure, so it names that field.
            if (unknown_) *unknown_ = field.name;
            return false;
        }
        field.index = *index;
        return true;
    }
    // Valid only after bind succeeded for this field.
    const FieldDef& def(const WhereField& field) const { return schema_.fields[field.index]; }

private:
    const TableSchema& schema_;
    std::string* unknown_;
};

// The default kinds have no field of their own to resolve. Fields inside arithmetic expressions
// are bound from the tree's exprs.
bool bind_node(Binder& binder, WhereNode& node) {
    switch (node.kind) {
        case WhereKind::Compare:
            if (!binder.bind(node.field)) return false;
            bind_literal(binder.def(node.field), node.literal);
            return true;
        case WhereKind::In:
            if (!binder.bind(node.field)) return false;
            for (WhereLiteral& value : node.values) bind_literal(binder.def(node.field), value);
            return true;
        case WhereKind::FieldCompare: return binder.bind(node.field) && binder.bind(node.other);
        case WhereKind::Like:
        case WhereKind::Match:
        case WhereKind::IsNull:
        case WhereKind::SubqueryCompare: return binder.bind(node.field);
        default: return true;
    }
}

}  // namespace

std::optional<FlatForm> flat_form(const WhereTree& tree) {
    if (tree.root == kNoIndex) return std::nullopt;
    FlatForm groups;
    // A failure drops any groups already built; rows are then tested against the tree.
    if (!collect_or(tree, tree.root, groups)) return std::nullopt;
    return groups;
}

WhereCompilation compile_where(std::string_view statement) {
    WhereCompilation result;
    std::optional<WhereClauseText> clause = find_where_clause(statement);
    // With no WHERE the code stays kWhereAbsent and there is no tree, so every row matches.
    if (!clause) return result;
    if (clause->text.empty()) {
        result.code = kWhereEmpty;
        result.detail = "empty WHERE clause";
        return result;
    }
    WhereParse parse = parse_where_clause(clause->text);
    // A trailing token is only logged; parse.code alone decides success.
    if (parse.trailing) engine_log("where-parse-trailing-token ctx=%s", parse.trailing->c_str());
    if (parse.code != kWhereCompiled) {
        result.code = parse.code;
        result.detail = std::move(parse.detail);
        return result;
    }
    // Marking the Match nodes before the usability check makes any MATCH written with IN BOOLEAN
    // MODE fail as needing a fulltext index.
    if (clause->boolean_mode)
        for (WhereNode& node : parse.tree.nodes)
            if (node.kind == WhereKind::Match) node.boolean_mode = true;
    if (std::optional<std::string_view> problem = unusable(parse.tree)) {
        result.code = kWhereInvalid;
        result.detail = std::string(*problem);
        return result;
    }
    // The tree is kept even when a flat form exists; eval_where prefers the flat form whenever it
    // is not empty.
    if (std::optional<FlatForm> flat = flat_form(parse.tree)) result.where.flat = std::move(*flat);
    result.where.tree = std::make_shared<WhereTree>(std::move(parse.tree));
    result.where.boolean_mode = clause->boolean_mode;
    result.code = kWhereCompiled;
    return result;
}

std::string_view where_error_line(int code) {
    if (code == kWhereEmpty) return kEmptyLine;
    if (code == kWhereTooComplex) return kTooComplexLine;
    // Every other code, kWhereInvalid included, answers the invalid line.
    return kInvalidLine;
}

bool bind_where(const TableSchema& schema, CompiledWhere& where, std::string* unknown) {
    if (!where.tree) return true;
    // Field indexes are written into the tree: a tree another copy still
    // uses (perhaps bound to another table) is copied first.
    if (where.tree.use_count() > 1) where.tree = std::make_shared<WhereTree>(*where.tree);
    Binder binder(schema, unknown);
    // Returns at the first unknown name, which can leave the tree partly bound.
    for (WhereNode& node : where.tree->nodes)
        if (!bind_node(binder, node)) return false;
    for (WhereExpr& expr : where.tree->exprs)
        if (expr.kind == ExprKind::Field && !binder.bind(expr.field)) return false;
    for (std::vector<FlatComparison>& group : where.flat) {
        for (FlatComparison& comparison : group) {
            // Flat comparisons are bound again from their stored names, independently of the
            // tree's indexes.
            WhereField field{comparison.field_name};
            if (!binder.bind(field)) return false;
            comparison.field = field.index;
            bind_literal(binder.def(field), comparison.literal);
        }
    }
    return true;
}

FieldMask where_fields(const CompiledWhere& where) {
    FieldMask mask = 0;
    if (!where.tree) return mask;
    auto add = [&mask](const WhereField& field) {
        // An index at or past kMaxFields, which the mask cannot hold, adds no bit.
        if (field.index < kMaxFields) mask |= FieldMask{1} << field.index;
    };
    for (const WhereNode& node : where.tree->nodes) {
        // Both fields of every node are added whatever its kind.
        add(node.field);
        add(node.other);
    }
    for (const WhereExpr& expr : where.tree->exprs) add(expr.field);
    return mask;
}

}  // namespace vok::sql
