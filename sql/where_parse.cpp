// The WHERE parser: tokens to the condition tree, within the clause limits.
//
// Recursion is bounded by the depth limit: every call that nests (NOT, a
// parenthesis, a function's arguments, CAST) goes one level deeper and
// the parser fails at level kMaxWhereDepth + 1. Memory is bounded by the
// node limit, which every condition, term and IN value is charged to as
// it is made.
#include <array>
#include <charconv>

#include "sql/statement_text.h"
#include "sql/where_tokens.h"
#include "sql/where_tree.h"

namespace vok::sql {

namespace {

// Functions whose value is a text: comparisons with them compare texts.
constexpr std::array<std::string_view, 33> kTextFunctions{
    "upper",        "ucase",         "lower",        "lcase",          "now",          "concat",
    "trim",         "ltrim",         "rtrim",        "left",           "right",        "replace",
    "substring",    "substr",        "mid",          "ifnull",         "coalesce",     "curdate",
    "current_date", "curtime",       "current_time", "date_format",    "quote",        "date_add",
    "date_sub",     "last_day",      "str_to_date",  "from_unixtime",  "json_extract", "json_unquote",
    "json_object",  "json_array",    "json_set",
};

// Case-insensitive linear search of kTextFunctions; arithmetic_comparison uses it to compare texts
// when either side is a call to one of these, e.g. upper(name) = 'X'.
bool is_text_function(std::string_view name) {
    for (std::string_view f : kTextFunctions)
        if (equals_ignoring_case(name, f)) return true;
    return false;
}

// Kind of the first recorded failure: run reports TooComplex as kWhereTooComplex and Invalid as
// kWhereInvalid.
enum class Failure { None, Invalid, TooComplex };

// The left side of a predicate: a field or a literal.
struct Operand {
    // Says which of field and literal holds the operand; the other one keeps its default value.
    bool is_field = false;
    WhereField field;
    WhereLiteral literal;
};

// Recursive descent over one clause: conditions go into tree_.nodes and arithmetic into
// tree_.exprs, and every child is referred to by its 16-bit index in those vectors. Each predicate
// is first tried as arithmetic and, failing that, rewound and read again as a simple predicate.
class WhereParser {
public:
    explicit WhereParser(std::string_view clause) : lexer_(clause) {}

    WhereParse run();

private:
    // Everything a failed attempt must undo.
    struct Mark {
        WhereLexer::Position lexer;
        size_t nodes = 0;
        size_t exprs = 0;
        size_t charged = 0;
    };
    // Both vectors only ever grow by push_back, so their sizes are enough for rewind to drop
    // exactly what was added after the mark.
    Mark mark() const { return {lexer_.position(), tree_.nodes.size(), tree_.exprs.size(), charged_}; }
    void rewind(const Mark& m);

    using Index = std::optional<uint16_t>;

    Index clause(int depth);
    Index and_term(int depth);
    Index predicate(int depth);
    Index arithmetic_comparison(int depth);
    Index exists();
    Index match();
    Index operand_predicate(int depth);
    Index like(const Operand& left, bool negated);
    Index is_null(const Operand& left);
    Index in_list(const Operand& left, bool negated);
    Index between(const Operand& left, bool negated);
    Index comparison(const Operand& left, CompareOp op);
    Index literal_comparison(const Operand& left, CompareOp op, const WhereToken& right);

    Index expression(int depth);
    Index term(int depth);
    Index factor(int depth);
    Index function_call(const WhereToken& name, int depth);
    Index cast(int depth);
    bool computes(uint16_t expr) const;

    Index add_node(WhereNode node);
    Index add_expr(WhereExpr expr);
    bool charge(size_t count);
    bool field_of(const WhereToken& token, WhereField& field);
    bool literal_of(const WhereToken& token, WhereLiteral& literal);
    std::nullopt_t fail(const char* detail, Failure kind = Failure::Invalid);
    bool expect(TokenKind kind, const char* detail);
    bool is_word(const WhereToken& token, std::string_view word) const {
        return token.kind == TokenKind::Word && equals_ignoring_case(token.text, word);
    }

    WhereLexer lexer_;
    WhereTree tree_;
    // Count of nodes, expressions and IN values made so far; all three share the single
    // kMaxWhereNodes budget.
    size_t charged_ = 0;
    Failure failure_ = Failure::None;
    std::string detail_;
};

// Only the first failure is kept: callers unwinding after it may call fail again, but the
// innermost kind and detail stay. Returning nullopt lets callers write return fail(...).
std::nullopt_t WhereParser::fail(const char* detail, Failure kind) {
    if (failure_ == Failure::None) {
        failure_ = kind;
        detail_ = detail;
    }
    return std::nullopt;
}

// The token is consumed even when it does not match; a lexer error token reports its own message
// instead of detail.
bool WhereParser::expect(TokenKind kind, const char* detail) {
    WhereToken token = lexer_.next();
    if (token.kind == kind) return true;
    fail(token.kind == TokenKind::Error ? token.error : detail);
    return false;
}

// Restores the lexer (which drops any peeked token), truncates both vectors and refunds the
// charge; failure_ is left as it is, so arithmetic_comparison clears it itself.
void WhereParser::rewind(const Mark& m) {
    lexer_.restore(m.lexer);
    tree_.nodes.resize(m.nodes);
    tree_.exprs.resize(m.exprs);
    charged_ = m.charged;
}

// Checked before counting, so charged_ never passes kMaxWhereNodes: with charged_ already at the
// limit, charge(1) fails as TooComplex and nothing is added.
bool WhereParser::charge(size_t count) {
    if (charged_ + count > kMaxWhereNodes) {
        fail("too many nodes", Failure::TooComplex);
        return false;
    }
    charged_ += count;
    return true;
}

WhereParser::Index WhereParser::add_node(WhereNode node) {
    if (!charge(1)) return std::nullopt;
    tree_.nodes.push_back(std::move(node));
    return static_cast<uint16_t>(tree_.nodes.size() - 1);
}

WhereParser::Index WhereParser::add_expr(WhereExpr expr) {
    if (!charge(1)) return std::nullopt;
    tree_.exprs.push_back(std::move(expr));
    return static_cast<uint16_t>(tree_.exprs.size() - 1);
}

bool WhereParser::field_of(const WhereToken& token, WhereField& field) {
    // The name is copied with its index set to kUnboundField; nothing in this parser binds it.
    if (token.text.size() > kMaxWhereFieldNameBytes) {
        fail("field name too long");
        return false;
    }
    field.name = std::string(token.text);
    field.index = kUnboundField;
    return true;
}

// A string or number token as a literal; false for any other token.
bool WhereParser::literal_of(const WhereToken& token, WhereLiteral& literal) {
    if (token.kind == TokenKind::String) {
        literal.text = string_token_value(token);
        literal.is_string = true;
    } else if (token.kind == TokenKind::Number) {
        literal.text = std::string(token.text);
        literal.is_string = false;
    } else {
        return false;
    }
    // integer and date_key are reset before prepare_literal sees the literal, and integer is then
    // read only for numbers.
    literal.integer = 0;
    literal.date_key = 0;
    if (!literal.is_string) literal.integer = read_integer(literal.text);
    prepare_literal(literal);
    return true;
}

WhereParse WhereParser::run() {
    WhereParse result;
    // Parsing starts at depth 1, and the whole clause must be consumed for the tree to be
    // returned.
    Index root = clause(1);
    if (root) {
        const WhereToken& left_over = lexer_.peek();
        if (left_over.kind != TokenKind::End) {
            // The left-over text is kept from the start of the offending token, cut to
            // kWhereLogContextBytes, and returned in result.trailing even though the parse fails.
            std::string_view context = lexer_.text().substr(left_over.begin);
            result.trailing = std::string(context.substr(0, kWhereLogContextBytes));
            fail(left_over.kind == TokenKind::Error ? left_over.error : "trailing token");
            root.reset();
        }
    }
    if (!root) {
        result.code = failure_ == Failure::TooComplex ? kWhereTooComplex : kWhereInvalid;
        result.detail = detail_;
        return result;
    }
    tree_.root = *root;
    result.code = kWhereCompiled;
    result.tree = std::move(tree_);
    return result;
}

// OR has the lowest precedence and groups to the left: "a OR b OR c" becomes Or(Or(a, b), c).
// Chains keep the same depth, so only the node limit bounds their length.
WhereParser::Index WhereParser::clause(int depth) {
    Index left = and_term(depth);
    while (left && lexer_.peek().keyword == Keyword::Or) {
        lexer_.next();
        Index right = and_term(depth);
        // A failed right side discards the left one as well.
        if (!right) return std::nullopt;
        WhereNode node;
        node.kind = WhereKind::Or;
        node.left = *left;
        node.right = *right;
        left = add_node(std::move(node));
    }
    return left;
}

// AND binds tighter than OR because clause builds its operands from and_term: "a OR b AND c"
// becomes Or(a, And(b, c)).
WhereParser::Index WhereParser::and_term(int depth) {
    Index left = predicate(depth);
    while (left && lexer_.peek().keyword == Keyword::And) {
        lexer_.next();
        Index right = predicate(depth);
        if (!right) return std::nullopt;
        WhereNode node;
        node.kind = WhereKind::And;
        node.left = *left;
        node.right = *right;
        left = add_node(std::move(node));
    }
    return left;
}

WhereParser::Index WhereParser::predicate(int depth) {
    // Every nesting step passes through here or through the equal checks in factor and
    // function_call.
    if (depth > kMaxWhereDepth) return fail("nesting too deep", Failure::TooComplex);
    const WhereToken& first = lexer_.peek();
    if (first.kind == TokenKind::Error) return fail(first.error);
    // NOT takes a single predicate: "NOT a = 1 AND b = 2" becomes And(Not(a = 1), b = 2).
    if (first.keyword == Keyword::Not) {
        lexer_.next();
        Index child = predicate(depth + 1);
        if (!child) return std::nullopt;
        WhereNode node;
        node.kind = WhereKind::Not;
        node.left = *child;
        return add_node(std::move(node));
    }
    if (first.keyword == Keyword::Exists) return exists();
    if (first.keyword == Keyword::Match) return match();

    // The arithmetic reading goes first. For "(a = 1 OR b = 2)" it fails inside the parenthesis at
    // '=', is rewound, and the parenthesis branch below parses the clause; "(a + 1) > 2" stays
    // arithmetic.
    if (Index arithmetic = arithmetic_comparison(depth)) return arithmetic;
    // Nothing with failure_ still set means a limit was broken inside the attempt, and no other
    // reading is tried.
    if (failure_ != Failure::None) return std::nullopt;

    if (lexer_.peek().kind == TokenKind::LeftParen) {
        lexer_.next();
        Index inner = clause(depth + 1);
        if (!inner) return std::nullopt;
        if (!expect(TokenKind::RightParen, "missing ')'")) return std::nullopt;
        return inner;
    }
    return operand_predicate(depth);
}

// expression op expression where either side computes something; nothing
// (and no failure) when the predicate is not of that form, with the lexer
// back where it was. A limit broken on the way is a failure all the same:
// no other reading of the same tokens would stay within it.
WhereParser::Index WhereParser::arithmetic_comparison(int depth) {
    const WhereToken& first = lexer_.peek();
    if (first.kind != TokenKind::Word && first.kind != TokenKind::Number && first.kind != TokenKind::String &&
        first.kind != TokenKind::LeftParen)
        return std::nullopt;
    Mark start = mark();
    Index left = expression(depth);
    if (left && lexer_.peek().kind == TokenKind::Compare) {
        CompareOp op = lexer_.next().op;
        Index right = expression(depth);
        // "a = 1" computes on neither side, so it is rewound and operand_predicate makes a plain
        // Compare; "a + 1 > 2" becomes a NumericCompare.
        if (right && (computes(*left) || computes(*right))) {
            WhereNode node;
            // Only the top-level kind of each side is looked at: upper(a) = 'X' is a TextCompare,
            // while upper(a) + 1 = 2 is an Add on top and so numeric.
            bool text = (tree_.exprs[*left].kind == ExprKind::Function && is_text_function(tree_.exprs[*left].text)) ||
                        (tree_.exprs[*right].kind == ExprKind::Function && is_text_function(tree_.exprs[*right].text));
            node.kind = text ? WhereKind::TextCompare : WhereKind::NumericCompare;
            node.op = op;
            node.left = *left;
            node.right = *right;
            return add_node(std::move(node));
        }
    }
    // Other failures are cleared so that the parse that follows the rewind records its own.
    if (failure_ == Failure::TooComplex) return std::nullopt;
    failure_ = Failure::None;
    detail_.clear();
    rewind(start);
    return std::nullopt;
}

bool WhereParser::computes(uint16_t expr) const {
    ExprKind kind = tree_.exprs[expr].kind;
    // True for anything but a bare number, text or field: arithmetic, a call or a cast.
    return kind != ExprKind::Number && kind != ExprKind::Text && kind != ExprKind::Field;
}

WhereParser::Index WhereParser::exists() {
    lexer_.next();
    if (!expect(TokenKind::LeftParen, "EXISTS requires '('")) return std::nullopt;
    // '(' is already taken, so the subquery runs to the matching ')' outside quotes, and its text
    // is stored unparsed.
    std::optional<std::string_view> subquery = lexer_.take_parenthesized();
    if (!subquery) return fail("EXISTS subquery missing ')'");
    WhereNode node;
    node.kind = WhereKind::Exists;
    node.subquery = std::string(trim_blanks(*subquery));
    return add_node(std::move(node));
}

WhereParser::Index WhereParser::match() {
    lexer_.next();
    if (!expect(TokenKind::LeftParen, "match requires '('")) return std::nullopt;
    WhereNode node;
    node.kind = WhereKind::Match;
    WhereToken name = lexer_.next();
    // Keywords are refused as field names here and after each comma.
    if (name.kind != TokenKind::Word || name.keyword != Keyword::None) return fail("match requires a field name");
    if (!field_of(name, node.field)) return std::nullopt;
    // The first name goes into node.field; each further name is checked for form and length and
    // counted in match_field_count.
    node.match_field_count = 1;
    while (lexer_.peek().kind == TokenKind::Comma) {
        lexer_.next();
        WhereField more;
        name = lexer_.next();
        if (name.kind != TokenKind::Word || name.keyword != Keyword::None)
            return fail("match requires a field name after ','");
        if (!field_of(name, more)) return std::nullopt;
        ++node.match_field_count;
    }
    if (!expect(TokenKind::RightParen, "match missing ')'")) return std::nullopt;
    if (lexer_.next().keyword != Keyword::Against) return fail("match requires AGAINST");
    if (!expect(TokenKind::LeftParen, "against requires '('")) return std::nullopt;
    WhereToken keywords = lexer_.next();
    // The search words must be a string; a number is refused even though literal_of would accept
    // it.
    if (keywords.kind != TokenKind::String || !literal_of(keywords, node.literal))
        return fail("against requires a keyword literal");
    if (lexer_.peek().keyword == Keyword::In) {
        lexer_.next();
        if (!is_word(lexer_.next(), "boolean") || !is_word(lexer_.next(), "mode"))
            return fail("IN BOOLEAN MODE expected");
        node.boolean_mode = true;
    }
    if (!expect(TokenKind::RightParen, "against missing ')'")) return std::nullopt;
    return add_node(std::move(node));
}

WhereParser::Index WhereParser::operand_predicate(int depth) {
    WhereToken first = lexer_.next();
    Operand left;
    if (first.kind == TokenKind::Word && first.keyword == Keyword::None) {
        if (lexer_.peek().kind == TokenKind::LeftParen) {
            // A call standing alone is a condition of its own.
            Index call = function_call(first, depth);
            if (!call) return std::nullopt;
            WhereNode node;
            node.kind = WhereKind::Function;
            node.left = *call;
            return add_node(std::move(node));
        }
        left.is_field = true;
        if (!field_of(first, left.field)) return std::nullopt;
    } else if (!literal_of(first, left.literal)) {
        return fail(first.kind == TokenKind::Error ? first.error : "invalid WHERE condition");
    }

    // Points at the token cached in the lexer, so it is refreshed after every next.
    const WhereToken* next = &lexer_.peek();
    bool negated = false;
    if (next->keyword == Keyword::Not) {
        lexer_.next();
        next = &lexer_.peek();
        // After an operand, NOT may come only before LIKE, IN or BETWEEN: "a NOT = 1" fails here.
        if (next->keyword != Keyword::Like && next->keyword != Keyword::In && next->keyword != Keyword::Between)
            return fail("NOT requires LIKE, MATCH, IN or BETWEEN");
        negated = true;
    }
    // IS reads its own NOT after the keyword, so it gets no negated flag.
    switch (next->keyword) {
        case Keyword::Like: return like(left, negated);
        case Keyword::Is: return is_null(left);
        case Keyword::In: return in_list(left, negated);
        case Keyword::Between: return between(left, negated);
        default: break;
    }
    if (next->kind == TokenKind::Error) return fail(next->error);
    if (next->kind != TokenKind::Compare) return fail("missing comparison operator");
    return comparison(left, lexer_.next().op);
}

// E.g. "name NOT LIKE 'a!%%' ESCAPE '!'"; the pattern may be a string or a number literal.
WhereParser::Index WhereParser::like(const Operand& left, bool negated) {
    lexer_.next();
    if (!left.is_field) return fail("LIKE requires a field");
    WhereNode node;
    node.kind = WhereKind::Like;
    node.negated = negated;
    node.field = left.field;
    if (!literal_of(lexer_.next(), node.literal)) return fail("like requires a pattern literal");
    if (lexer_.peek().keyword == Keyword::Escape) {
        lexer_.next();
        WhereToken escape = lexer_.next();
        // A token that is not a string gives an empty value and fails the size check; ESCAPE '\'
        // reaches here as a one-byte verbatim string.
        std::string value = escape.kind == TokenKind::String ? string_token_value(escape) : std::string();
        if (value.size() != 1) return fail("ESCAPE requires a one-character string");
        node.escape = value[0];
    }
    return add_node(std::move(node));
}

WhereParser::Index WhereParser::is_null(const Operand& left) {
    lexer_.next();
    if (!left.is_field) return fail("IS NULL requires a field");
    WhereNode node;
    node.kind = WhereKind::IsNull;
    node.field = left.field;
    if (lexer_.peek().keyword == Keyword::Not) {
        lexer_.next();
        node.negated = true;
    }
    if (lexer_.next().keyword != Keyword::Null) return fail("IS requires NULL");
    return add_node(std::move(node));
}

WhereParser::Index WhereParser::in_list(const Operand& left, bool negated) {
    lexer_.next();
    if (!left.is_field) return fail("IN requires a field");
    if (!expect(TokenKind::LeftParen, "IN requires '('")) return std::nullopt;
    WhereNode node;
    node.kind = WhereKind::In;
    node.negated = negated;
    node.field = left.field;
    // peek does not advance the lexer, so the text taken from the parenthesis starts with the
    // select word itself.
    if (is_word(lexer_.peek(), "select")) {
        std::optional<std::string_view> subquery = lexer_.take_parenthesized();
        if (!subquery) return fail("IN subquery missing ')'");
        node.subquery = std::string(trim_blanks(*subquery));
        return add_node(std::move(node));
    }
    if (lexer_.peek().kind == TokenKind::RightParen) return fail("IN requires at least one value");
    for (;;) {
        WhereLiteral value;
        WhereToken token = lexer_.next();
        if (!literal_of(token, value))
            return fail(token.kind == TokenKind::Error ? token.error : "IN requires literal values");
        // The count cap is checked before the charge, and each value is charged too: "a IN (1, 2,
        // 3)" uses four units of the node budget.
        if (node.values.size() == kMaxWhereInValues) return fail("too many IN values", Failure::TooComplex);
        if (!charge(1)) return std::nullopt;
        node.values.push_back(std::move(value));
        WhereToken separator = lexer_.next();
        if (separator.kind == TokenKind::RightParen) break;
        if (separator.kind != TokenKind::Comma)
            return fail(separator.kind == TokenKind::Error ? separator.error : "IN expects ',' or ')'");
    }
    return add_node(std::move(node));
}

// "x BETWEEN 1 AND 10" becomes And(x >= 1, x <= 10), wrapped in Not when negated: three or four
// nodes. The AND is consumed here, so and_term never sees it.
WhereParser::Index WhereParser::between(const Operand& left, bool negated) {
    lexer_.next();
    WhereToken low = lexer_.next();
    if (low.kind != TokenKind::Number && low.kind != TokenKind::String) return fail("BETWEEN requires literal bounds");
    if (lexer_.next().keyword != Keyword::And) return fail("BETWEEN requires AND");
    WhereToken high = lexer_.next();
    if (high.kind != TokenKind::Number && high.kind != TokenKind::String)
        return fail("BETWEEN requires literal bounds");
    Index from = literal_comparison(left, CompareOp::Ge, low);
    if (!from) return std::nullopt;
    Index to = literal_comparison(left, CompareOp::Le, high);
    if (!to) return std::nullopt;
    WhereNode both;
    both.kind = WhereKind::And;
    both.left = *from;
    both.right = *to;
    Index range = add_node(std::move(both));
    if (!range || !negated) return range;
    WhereNode outside;
    outside.kind = WhereKind::Not;
    outside.left = *range;
    return add_node(std::move(outside));
}

// The right side may be a literal, a subquery, NULL or a field; after a literal on the left only a
// literal is allowed.
WhereParser::Index WhereParser::comparison(const Operand& left, CompareOp op) {
    const WhereToken& right = lexer_.peek();
    if (right.kind == TokenKind::Number || right.kind == TokenKind::String)
        return literal_comparison(left, op, lexer_.next());
    if (right.kind == TokenKind::Error) return fail(right.error);
    if (!left.is_field) return fail("right operand must be a literal or a field");

    WhereNode node;
    node.field = left.field;
    node.op = op;
    if (right.kind == TokenKind::LeftParen) {
        lexer_.next();
        if (!is_word(lexer_.peek(), "select")) return fail("right operand must be a literal or a field");
        std::optional<std::string_view> subquery = lexer_.take_parenthesized();
        if (!subquery) return fail("subquery missing ')'");
        node.kind = WhereKind::SubqueryCompare;
        node.subquery = std::string(trim_blanks(*subquery));
        return add_node(std::move(node));
    }
    if (right.keyword == Keyword::Null) {
        lexer_.next();
        // "a = NULL" becomes IsNull, "a <> NULL" a negated IsNull, and "a < NULL" a constant
        // false.
        if (op == CompareOp::Eq || op == CompareOp::Ne) {
            node.kind = WhereKind::IsNull;
            node.negated = op == CompareOp::Ne;
        } else {
            node.kind = WhereKind::Constant;
            node.value = false;
        }
        return add_node(std::move(node));
    }
    if (right.kind == TokenKind::Word && right.keyword == Keyword::None) {
        node.kind = WhereKind::FieldCompare;
        if (!field_of(lexer_.next(), node.other)) return std::nullopt;
        return add_node(std::move(node));
    }
    return fail("right operand must be a literal or a field");
}

// left op literal: kind 3 after a field, a constant after a literal.
WhereParser::Index WhereParser::literal_comparison(const Operand& left, CompareOp op, const WhereToken& right) {
    WhereNode node;
    node.op = op;
    if (!literal_of(right, node.literal)) return fail("right operand must be a literal or a field");
    if (left.is_field) {
        node.kind = WhereKind::Compare;
        node.field = left.field;
        return add_node(std::move(node));
    }
    // Two literals are folded at parse time and must be of the same kind: '1' = 1 fails, 'a' < 'b'
    // becomes a constant from the byte-wise compare.
    if (left.literal.is_string != node.literal.is_string) return fail("invalid constant comparison");
    node.kind = WhereKind::Constant;
    if (left.literal.is_string) {
        int order = left.literal.text.compare(node.literal.text);
        node.value = compare_order(order, op);
    } else {
        double a = left.literal.as_double;
        double b = node.literal.as_double;
        node.value = compare_values(a, b, op);
    }
    // The constant carries only its value, so the literal is cleared.
    node.literal = WhereLiteral{};
    return add_node(std::move(node));
}

// --- Arithmetic ---

WhereParser::Index WhereParser::expression(int depth) {
    // + and - share a level and group to the left: "a - b - c" becomes Subtract(Subtract(a, b),
    // c).
    Index left = term(depth);
    while (left && (lexer_.peek().kind == TokenKind::Plus || lexer_.peek().kind == TokenKind::Minus)) {
        WhereExpr node;
        node.kind = lexer_.next().kind == TokenKind::Plus ? ExprKind::Add : ExprKind::Subtract;
        Index right = term(depth);
        if (!right) return std::nullopt;
        node.left = *left;
        node.right = *right;
        left = add_expr(std::move(node));
    }
    return left;
}

// * and / bind tighter than + and -: "a + b * c" becomes Add(a, Multiply(b, c)).
WhereParser::Index WhereParser::term(int depth) {
    Index left = factor(depth);
    while (left && (lexer_.peek().kind == TokenKind::Star || lexer_.peek().kind == TokenKind::Slash)) {
        WhereExpr node;
        node.kind = lexer_.next().kind == TokenKind::Star ? ExprKind::Multiply : ExprKind::Divide;
        Index right = factor(depth);
        if (!right) return std::nullopt;
        node.left = *left;
        node.right = *right;
        left = add_expr(std::move(node));
    }
    return left;
}

WhereParser::Index WhereParser::factor(int depth) {
    WhereToken token = lexer_.next();
    WhereExpr node;
    switch (token.kind) {
        case TokenKind::Number:
        case TokenKind::String: {
            WhereLiteral literal;
            // The result is not checked because the token is already known to be a string or a
            // number.
            literal_of(token, literal);
            node.kind = token.kind == TokenKind::Number ? ExprKind::Number : ExprKind::Text;
            node.number = literal.as_double;
            node.text = std::move(literal.text);
            return add_expr(std::move(node));
        }
        case TokenKind::Word:
            // A keyword cannot start an operand and ends in "expression expected".
            if (token.keyword != Keyword::None) break;
            if (lexer_.peek().kind == TokenKind::LeftParen) return function_call(token, depth);
            node.kind = ExprKind::Field;
            if (!field_of(token, node.field)) return std::nullopt;
            return add_expr(std::move(node));
        case TokenKind::LeftParen: {
            // Checked before the recursion, so a parenthesis never goes past the depth limit.
            if (depth + 1 > kMaxWhereDepth) return fail("nesting too deep", Failure::TooComplex);
            Index inner = expression(depth + 1);
            if (!inner) return std::nullopt;
            if (!expect(TokenKind::RightParen, "missing ')'")) return std::nullopt;
            return inner;
        }
        case TokenKind::Error: return fail(token.error);
        default: break;
    }
    return fail("expression expected");
}

// name ( [expr {, expr}] ), the name already taken and "(" next.
WhereParser::Index WhereParser::function_call(const WhereToken& name, int depth) {
    // The call itself counts as one level, and its arguments or CAST operand are parsed at that
    // deeper level.
    if (depth + 1 > kMaxWhereDepth) return fail("nesting too deep", Failure::TooComplex);
    lexer_.next();
    // CAST is recognized in any case before the name length check.
    if (equals_ignoring_case(name.text, "cast")) return cast(depth + 1);
    if (name.text.size() > kMaxWhereFieldNameBytes) return fail("function name too long");
    WhereExpr call;
    call.kind = ExprKind::Function;
    call.text = std::string(name.text);
    // A call with no arguments, such as now(), is a single expression.
    if (lexer_.peek().kind == TokenKind::RightParen) {
        lexer_.next();
        return add_expr(std::move(call));
    }
    for (;;) {
        // The argument limit is checked before each further argument is parsed.
        if (call.arg_count == kMaxWhereFunctionArgs) return fail("too many function arguments", Failure::TooComplex);
        Index argument = expression(depth + 1);
        if (!argument) return std::nullopt;
        call.args[call.arg_count++] = *argument;
        WhereToken separator = lexer_.next();
        if (separator.kind == TokenKind::RightParen) break;
        if (separator.kind != TokenKind::Comma)
            return fail(separator.kind == TokenKind::Error ? separator.error : "function call missing ')'");
    }
    return add_expr(std::move(call));
}

// CAST ( expr AS type [(n[, m])] ), after "CAST (".
WhereParser::Index WhereParser::cast(int depth) {
    Index operand = expression(depth);
    if (!operand) return std::nullopt;
    if (!is_word(lexer_.next(), "as")) return fail("CAST requires AS");
    std::string type;
    // Type words are joined in lower case with no separator: "UNSIGNED INTEGER" becomes
    // "unsignedinteger".
    while (lexer_.peek().kind == TokenKind::Word && lexer_.peek().keyword == Keyword::None)
        type += lower_ascii(lexer_.next().text);
    if (type.empty()) return fail("CAST requires a type");
    if (lexer_.peek().kind == TokenKind::LeftParen) {
        lexer_.next();
        // The size list, e.g. (10, 2), needs at least one number; the numbers are read and
        // dropped.
        for (;;) {
            if (lexer_.next().kind != TokenKind::Number) return fail("CAST type size expected");
            if (lexer_.peek().kind != TokenKind::Comma) break;
            lexer_.next();
        }
        if (!expect(TokenKind::RightParen, "missing ')'")) return std::nullopt;
    }
    if (!expect(TokenKind::RightParen, "CAST missing ')'")) return std::nullopt;
    WhereExpr node;
    node.kind = ExprKind::Cast;
    node.left = *operand;
    // "unsigned" contains "signed".
    node.truncate = type.find("int") != std::string::npos || type.find("signed") != std::string::npos;
    return add_expr(std::move(node));
}

}  // namespace

// A fresh parser for each call, so no state carries over between clauses.
WhereParse parse_where_clause(std::string_view clause) { return WhereParser(clause).run(); }

}  // namespace vok::sql
