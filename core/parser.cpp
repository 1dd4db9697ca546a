#include "core/parser.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/run_state.h"

namespace vok {

namespace {

// Messages of the parser. Each is reported at the token that stands where
// something else was needed, unless its comment names another token. The
// interactive prompt reads "缺少 终" and "此处应为 终" as input that is not
// finished yet.
constexpr const char* kStrayEnd = "多余的 终";
constexpr const char* kMissingEnd = "%s（第 %d 行）缺少 终";
constexpr const char* kExpectedEnd = "此处应为 终%s（对应第 %d 行）";
constexpr const char* kEndMismatch = "结束标记 终%s 与第 %d 行的 %s 不匹配";  // at the 终
constexpr const char* kExpected = "此处应为 %s";
constexpr const char* kExpectedExpression = "此处应为表达式";
constexpr const char* kExpectedParameter = "此处应为参数名";
constexpr const char* kExpectedMember = "此处应为成员名";
constexpr const char* kExpectedIn = "此处应为 在";
constexpr const char* kLetName = "设 后面应为变量名";
constexpr const char* kFunctionName = "函数 后面应为函数名";
constexpr const char* kMethodObject = "方法 后面应为「对象.方法名」";
constexpr const char* kMethodDot = "方法 名要写成「对象.方法名」，例如 方法 用户.问好（）";  // at the 方法
constexpr const char* kMethodName = "点号后面应为方法名";  // at the dot
constexpr const char* kLoopVariable = "每 后面应为循环变量名";
constexpr const char* kImportPath = "导入 后面应为文件路径字符串";
constexpr const char* kCatchName = "捕 后面应为错误变量名";
constexpr const char* kDictKey = "字典的键必须是字符串或标识符";
constexpr const char* kTooDeep = "嵌套层数过深（上限 %d）";  // at the token opening the level

// How the expected punctuation is named in kExpected.
constexpr const char* kShownAssign = "=";
constexpr const char* kShownLeftParen = "（";
constexpr const char* kShownRightParen = "）";
constexpr const char* kShownRightBracket = "】";
constexpr const char* kShownColon = "：";
constexpr const char* kShownRightBrace = "｝";

// The word of the 每 loop; an identifier, not a keyword.
constexpr const char* kEachIn = "在";

class Parser {
public:
    Parser(RunState& rs, std::span<const Token> tokens) : rs_(rs), tokens_(tokens) {}

    Node* program() {
        Node* root = make(NodeKind::Block, 1, 1);
        for (;;) {
            skip_line_ends();
            if (at(TokenKind::End)) return root;
            if (at(TokenKind::BlockEnd)) fail(peek(), kStrayEnd);
            append(root, statement());
            if (at(TokenKind::LineEnd)) ++pos_;
        }
    }

private:
    // Counts syntactic nesting so that no input can drive the parser, or
    // any later stage walking the tree, into a native stack overflow. One
    // level is a block, a bracket pair (group, call, index, list, dict), an
    // else-if link, an assignment, a unary operator, a member access or a
    // binary operator of a chain: each adds one level to the tree, and every
    // recursion of the parser passes through one of them. The check is made
    // at the token that opens the level.
    class Nesting {
    public:
        explicit Nesting(Parser& p) : p_(p), saved_(p.depth_) { p.deeper(); }
        ~Nesting() { p_.depth_ = saved_; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;

    private:
        Parser& p_;
        int saved_;
    };

    void deeper() { deeper_at(peek()); }
    void deeper_at(const Token& t) {
        if (++depth_ > kMaxSyntaxDepth) fail(t, kTooDeep, kMaxSyntaxDepth);
    }

    // --- tokens ---
    const Token& peek() const { return tokens_[pos_]; }
    bool at(TokenKind k) const { return tokens_[pos_].kind == k; }
    const Token& next() {
        const Token& t = tokens_[pos_];
        if (t.kind != TokenKind::End) ++pos_;
        return t;
    }
    void skip_line_ends() {
        while (at(TokenKind::LineEnd)) ++pos_;
    }
    const Token& expect(TokenKind k, const char* shown) {
        if (!at(k)) fail(peek(), kExpected, shown);
        return next();
    }

    [[noreturn]] void fail(const Token& t, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // --- nodes ---
    Node* make(NodeKind kind, int32_t line, int32_t column) {
        Node* n = rs_.arena.make<Node>();
        n->kind = kind;
        n->line = line;
        n->column = column;
        return n;
    }
    Node* make(NodeKind kind, const Token& at) { return make(kind, at.line, at.column); }
    // Item arrays double when full, so a block of n statements costs O(n)
    // however long it is.
    void append(Node* parent, Node* item) {
        if (parent->item_count == parent->item_capacity) {
            int32_t cap = parent->item_capacity ? parent->item_capacity * 2 : 4;
            Node** items = rs_.arena.make_array<Node*>(static_cast<size_t>(cap));
            if (parent->item_count) std::memcpy(items, parent->items, sizeof(Node*) * parent->item_count);
            parent->items = items;
            parent->item_capacity = cap;
        }
        parent->items[parent->item_count++] = item;
    }
    Node* variable(const Token& name) {
        Node* n = make(NodeKind::Variable, name);
        n->text = name.text;
        return n;
    }

    // --- blocks ---
    // The statements up to the 否则, 终 or 捕 that ends them, which is left
    // for the caller. keyword and line name the opening statement in the
    // message for a block the text ends inside.
    Node* block(const char* keyword, int32_t line) {
        Nesting nest(*this);
        Node* b = make(NodeKind::Block, peek());
        for (;;) {
            skip_line_ends();
            if (at(TokenKind::End)) fail(peek(), kMissingEnd, keyword, line);
            if (at(TokenKind::Else) || at(TokenKind::BlockEnd) || at(TokenKind::Catch)) return b;
            append(b, statement());
        }
    }

    // A plain 终 closes any block; 终若 and kin only the one they name.
    void block_end(const char* suffix, int32_t line) {
        skip_line_ends();
        if (!at(TokenKind::BlockEnd)) fail(peek(), kExpectedEnd, suffix, line);
        const Token& end = next();
        if (end.text && std::strcmp(end.text, suffix) != 0) fail(end, kEndMismatch, end.text, line, suffix);
    }

    // --- statements ---
    Node* statement() {
        const Token& t = peek();
        switch (t.kind) {
        case TokenKind::Let: return let_statement();
        case TokenKind::Function: return function_statement();
        case TokenKind::Method: return method_statement();
        case TokenKind::Return: {
            Node* n = make(NodeKind::Return, next());
            if (!at(TokenKind::End) && !at(TokenKind::LineEnd) && !at(TokenKind::Else) && !at(TokenKind::BlockEnd))
                n->first = expression();
            return n;
        }
        case TokenKind::If: {
            Node* n = if_chain();
            block_end("若", t.line);
            return n;
        }
        case TokenKind::While: {
            Node* n = make(NodeKind::While, next());
            n->first = expression();
            n->second = block("当", t.line);
            block_end("当", t.line);
            return n;
        }
        case TokenKind::Each: return each_statement();
        case TokenKind::Break: return make(NodeKind::Break, next());
        case TokenKind::Continue: return make(NodeKind::Continue, next());
        case TokenKind::Import: {
            Node* n = make(NodeKind::Import, next());
            if (!at(TokenKind::String)) fail(peek(), kImportPath);
            const Token& s = next();
            n->text = s.string;
            n->small = s.string_length;
            return n;
        }
        case TokenKind::Try: return try_statement();
        case TokenKind::Throw: {
            Node* n = make(NodeKind::Throw, next());
            n->first = expression();
            return n;
        }
        default: {
            Node* n = make(NodeKind::Statement, t);
            n->first = expression();
            return n;
        }
        }
    }

    Node* let_statement() {
        Node* n = make(NodeKind::Let, next());
        if (!at(TokenKind::Identifier)) fail(peek(), kLetName);
        n->text = next().text;
        expect(TokenKind::Assign, kShownAssign);
        n->first = expression();
        return n;
    }

    Node* function_statement() {
        const Token& kw = next();
        Node* n = make(NodeKind::Function, kw);
        if (!at(TokenKind::Identifier)) fail(peek(), kFunctionName);
        n->text = next().text;
        parameters(n);
        n->second = block("函数", kw.line);
        block_end("函", kw.line);
        return n;
    }

    // 方法 a.b.c(...): c is the method name, a.b the object it is set on.
    Node* method_statement() {
        const Token& kw = next();
        Node* n = make(NodeKind::Method, kw);
        int saved = depth_;
        if (!at(TokenKind::Identifier)) fail(peek(), kMethodObject);
        Node* object = variable(next());
        if (!at(TokenKind::Dot)) fail(kw, kMethodDot);
        // Every name but the last extends the object expression by a member
        // node placed at the dot before that name.
        const char* name = nullptr;
        const Token* name_dot = nullptr;
        while (at(TokenKind::Dot)) {
            const Token& dot = next();
            if (!at(TokenKind::Identifier)) fail(dot, kMethodName);
            if (name) {
                deeper_at(*name_dot);
                Node* m = make(NodeKind::Member, *name_dot);
                m->first = object;
                m->text = name;
                object = m;
            }
            name = next().text;
            name_dot = &dot;
        }
        n->first = object;
        n->text = name;
        depth_ = saved;
        parameters(n);
        n->second = block("方法", kw.line);
        block_end("函", kw.line);
        return n;
    }

    // Line ends may follow the "(" but nothing else in the list, so a
    // definition's header stays on its line.
    void parameters(Node* fn) {
        expect(TokenKind::LeftParen, kShownLeftParen);
        skip_line_ends();
        if (!at(TokenKind::RightParen)) {
            for (;;) {
                if (!at(TokenKind::Identifier)) fail(peek(), kExpectedParameter);
                append(fn, variable(next()));
                if (!at(TokenKind::Comma)) break;
                ++pos_;
            }
        }
        expect(TokenKind::RightParen, kShownRightParen);
    }

    // 若 with its 否则若 links and final 否则; the caller reads the one 终 that
    // closes the whole chain. Only a 若 on the same line as its 否则 links
    // the chain; on a later line it starts a statement of the else block.
    Node* if_chain() {
        const Token& kw = next();
        Node* n = make(NodeKind::If, kw);
        n->first = expression();
        n->second = block("若", kw.line);
        skip_line_ends();
        if (at(TokenKind::Else)) {
            int32_t else_line = next().line;
            skip_line_ends();
            if (at(TokenKind::If) && peek().line == else_line) {
                Nesting nest(*this);
                n->third = if_chain();
            } else {
                n->third = block("否则", else_line);
            }
        }
        return n;
    }

    Node* each_statement() {
        const Token& kw = next();
        Node* n = make(NodeKind::Each, kw);
        if (!at(TokenKind::Identifier)) fail(peek(), kLoopVariable);
        n->text = next().text;
        if (!at(TokenKind::Identifier) || std::strcmp(peek().text, kEachIn) != 0) fail(peek(), kExpectedIn);
        ++pos_;
        n->first = expression();
        n->second = block("每", kw.line);
        block_end("每", kw.line);
        return n;
    }

    Node* try_statement() {
        const Token& kw = next();
        Node* n = make(NodeKind::Try, kw);
        n->first = block("试", kw.line);
        skip_line_ends();
        if (at(TokenKind::Catch)) {
            ++pos_;
            if (!at(TokenKind::Identifier)) fail(peek(), kCatchName);
            n->text = next().text;
            n->second = block("捕", kw.line);
        }
        block_end("试", kw.line);
        return n;
    }

    // --- expressions, lowest precedence first ---
    // Any expression may stand left of "="; later stages reject targets
    // that cannot be assigned. Right-associative: a = b = 1.
    Node* expression() {
        Node* target = binary(0);
        if (!at(TokenKind::Assign)) return target;
        Nesting nest(*this);
        Node* n = make(NodeKind::Assign, next());
        n->first = target;
        n->second = expression();
        return n;
    }

    struct Level {
        TokenKind ops[4];
        int count;
    };
    static constexpr Level kLevels[] = {
        {{TokenKind::Or}, 1},
        {{TokenKind::And}, 1},
        {{TokenKind::Equal, TokenKind::NotEqual}, 2},
        {{TokenKind::Less, TokenKind::LessEqual, TokenKind::Greater, TokenKind::GreaterEqual}, 4},
        {{TokenKind::Plus, TokenKind::Minus}, 2},
        {{TokenKind::Star, TokenKind::Slash, TokenKind::Percent}, 3},
    };
    static constexpr int kLevelCount = sizeof kLevels / sizeof kLevels[0];

    bool at_operator(int level) const {
        for (int k = 0; k < kLevels[level].count; ++k)
            if (at(kLevels[level].ops[k])) return true;
        return false;
    }

    // Left-associative binary levels. Every operator of a chain makes the
    // tree one level deeper, so a long chain counts as nesting too.
    Node* binary(int level) {
        if (level == kLevelCount) return unary();
        int saved = depth_;
        Node* left = binary(level + 1);
        while (at_operator(level)) {
            deeper();
            const Token& op = next();
            Node* n = make(NodeKind::Binary, op);
            n->text = token_kind_name(op.kind);
            n->first = left;
            n->second = binary(level + 1);
            left = n;
        }
        depth_ = saved;
        return left;
    }

    Node* unary() {
        if (!at(TokenKind::Not) && !at(TokenKind::Minus)) return postfix();
        Nesting nest(*this);
        const Token& op = next();
        Node* n = make(NodeKind::Unary, op);
        n->text = op.kind == TokenKind::Not ? "非" : "-";
        n->first = unary();
        return n;
    }

    // Calls, indexes and member accesses after a primary. Line ends are
    // skipped inside a call's parentheses, not inside an index.
    Node* postfix() {
        int saved = depth_;
        Node* n = primary();
        for (;;) {
            if (at(TokenKind::LeftParen)) {
                deeper();
                Node* call = make(NodeKind::Call, next());
                call->first = n;
                skip_line_ends();
                if (!at(TokenKind::RightParen)) {
                    for (;;) {
                        skip_line_ends();
                        append(call, expression());
                        skip_line_ends();
                        if (!at(TokenKind::Comma)) break;
                        ++pos_;
                    }
                }
                expect(TokenKind::RightParen, kShownRightParen);
                n = call;
            } else if (at(TokenKind::LeftBracket)) {
                deeper();
                Node* index = make(NodeKind::Index, next());
                index->first = n;
                index->second = expression();
                expect(TokenKind::RightBracket, kShownRightBracket);
                n = index;
            } else if (at(TokenKind::Dot)) {
                deeper();
                Node* member = make(NodeKind::Member, next());
                if (!at(TokenKind::Identifier)) fail(peek(), kExpectedMember);
                member->first = n;
                member->text = next().text;
                n = member;
            } else {
                break;
            }
        }
        depth_ = saved;
        return n;
    }

    Node* primary() {
        const Token& t = peek();
        switch (t.kind) {
        case TokenKind::Integer:
        case TokenKind::Float: {
            Node* n = make(NodeKind::Number, next());
            if (t.kind == TokenKind::Float) {
                n->small = 1;
                n->real = t.real;
            } else {
                n->integer = t.integer;
            }
            return n;
        }
        case TokenKind::String: {
            Node* n = make(NodeKind::String, next());
            n->text = t.string;
            n->small = t.string_length;
            return n;
        }
        case TokenKind::Identifier: return variable(next());
        case TokenKind::True: return make(NodeKind::True, next());
        case TokenKind::False: return make(NodeKind::False, next());
        case TokenKind::Null: return make(NodeKind::Null, next());
        case TokenKind::LeftParen: {
            // A group leaves no node of its own.
            Nesting nest(*this);
            ++pos_;
            Node* n = expression();
            expect(TokenKind::RightParen, kShownRightParen);
            return n;
        }
        case TokenKind::LeftBracket: return list_literal();
        case TokenKind::LeftBrace: return dict_literal();
        default: fail(t, kExpectedExpression);
        }
    }

    // Line ends may stand around every element; a comma must be followed
    // by another element.
    Node* list_literal() {
        Nesting nest(*this);
        Node* n = make(NodeKind::List, next());
        skip_line_ends();
        if (!at(TokenKind::RightBracket)) {
            for (;;) {
                skip_line_ends();
                append(n, expression());
                skip_line_ends();
                if (!at(TokenKind::Comma)) break;
                ++pos_;
            }
        }
        expect(TokenKind::RightBracket, kShownRightBracket);
        return n;
    }

    // Entries are statement nodes holding the key as text and the value as
    // first. An entry is placed where it begins, which after a comma may be
    // the line end before its key. Identifier keys are taken literally.
    Node* dict_literal() {
        Nesting nest(*this);
        Node* n = make(NodeKind::Dict, next());
        skip_line_ends();
        if (!at(TokenKind::RightBrace)) {
            for (;;) {
                Node* entry = make(NodeKind::Statement, peek());
                skip_line_ends();
                const Token& key = peek();
                if (key.kind == TokenKind::String)
                    entry->text = key.string;
                else if (key.kind == TokenKind::Identifier) entry->text = key.text;
                else fail(key, kDictKey);
                ++pos_;
                expect(TokenKind::Colon, kShownColon);
                entry->first = expression();
                append(n, entry);
                skip_line_ends();
                if (!at(TokenKind::Comma)) break;
                ++pos_;
            }
        }
        expect(TokenKind::RightBrace, kShownRightBrace);
        return n;
    }

    RunState& rs_;
    std::span<const Token> tokens_;
    size_t pos_ = 0;
    int depth_ = 0;
};

void Parser::fail(const Token& t, const char* format, ...) {
    char message[kErrorMessageSize];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    raise_script_error(rs_, t.line, t.column, "%s", message);
}

}  // namespace

Node* parse_program(RunState& rs, std::span<const Token> tokens) { return Parser(rs, tokens).program(); }

}  // namespace vok
