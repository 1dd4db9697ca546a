/*
 * Implements the binary operators, negation, indexing and member access on script values, raising
 * a script error at the given line and column when the kinds are not supported. "+" with a string
 * on either side builds a new string from the text forms of both operands, and list + list copies
 * both lists into a new one. Integer +, - and * wrap in two's complement, while a mix with floats
 * is computed in double. append_in_place and concat_all grow one string buffer instead of making a
 * new string for each piece.
 */
#include "core/operators.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstring>
#include <string_view>
#include <string>

#include "core/run_state.h"

namespace vok {

namespace {

// Scratch size for a non-string operand's text; a float's text longer than this is cut to it.
constexpr size_t kConcatOtherText = 256;  // text of a list, dict ... in "+"
// Buffers up to this capacity round up to a power of two starting at 16; larger ones are sized
// exactly.
constexpr size_t kConcatExactAbove = size_t{1} << 30;

struct OpName {
    const char* text;
    BinaryOp op;
};
// The same table serves both lookup directions; the first matching entry wins.
constexpr OpName kOpNames[] = {
    {"+", BinaryOp::Add}, {"-", BinaryOp::Sub}, {"*", BinaryOp::Mul},  {"/", BinaryOp::Div},
    {"%", BinaryOp::Mod}, {"==", BinaryOp::Eq}, {"!=", BinaryOp::Ne},  {"<", BinaryOp::Lt},
    {"<=", BinaryOp::Le}, {">", BinaryOp::Gt},  {">=", BinaryOp::Ge},  {"且", BinaryOp::And},
    {"或", BinaryOp::Or},
};


// Integer arithmetic wraps in two's complement.
int64_t wrap_add(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
// The arithmetic runs on uint64_t, where overflow is defined, and converts back: INT64_MAX + 1
// gives INT64_MIN and INT64_MIN - 1 gives INT64_MAX.
int64_t wrap_sub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
int64_t wrap_mul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }

// The bytes a value contributes to "+" with a string: a string's own, or
// the text form of anything else written into `scratch`.
std::string_view concat_piece(RunState& rs, const Value* v, char (&scratch)[kConcatOtherText]) {
    switch (v->kind) {
    case Kind::String: return text_view(v);
    case Kind::Int: {
        // An int64 needs at most 20 characters, well inside the scratch.
        auto done = std::to_chars(scratch, scratch + sizeof scratch, v->as.i);
        return {scratch, static_cast<size_t>(done.ptr - scratch)};
    }
    case Kind::Float: {
        std::string text = format_float(v->as.f, false);
        size_t n = std::min(text.size(), sizeof scratch);
        std::memcpy(scratch, text.data(), n);
        return {scratch, n};
    }
    // The texts are string literals, so the view stays valid after the call.
    case Kind::Bool: return v->as.i ? "真" : "假";
    // Other kinds go through value_to_text, whose returned length bounds the view.
    default: return {scratch, value_to_text(rs, v, scratch, sizeof scratch)};
    }
}

// The two pieces go straight into the result's buffer.
Value* concat(RunState& rs, const Value* left, const Value* right) {
    // Each operand has its own scratch, because both views must stay valid until the copies below.
    char left_scratch[kConcatOtherText];
    char right_scratch[kConcatOtherText];
    std::string_view a = concat_piece(rs, left, left_scratch);
    std::string_view b = concat_piece(rs, right, right_scratch);
    size_t length = a.size() + b.size();
    size_t capacity = length + 1;
    // For example "a" + "bc" has length 3, needs 4 with the NUL, and gets 16; a 20-byte result
    // needs 21 and gets 32.
    if (capacity <= kConcatExactAbove) {
        size_t rounded = 16;
        while (rounded < capacity) rounded *= 2;
        capacity = rounded;
    }
    Value* s = new_string_buffer(rs, capacity);
    if (!a.empty()) std::memcpy(s->as.s, a.data(), a.size());
    if (!b.empty()) std::memcpy(s->as.s + a.size(), b.data(), b.size());
    s->as.s[length] = 0;
    // count is the byte length without the NUL.
    s->count = static_cast<int32_t>(length);
    return s;
}

}  // namespace

// left must be a string value; its buffer grows through reserve_string only when the new length
// plus the NUL no longer fits its capacity.
void append_in_place(RunState& rs, Value* left, const Value* right) {
    char scratch[kConcatOtherText];
    std::string_view b = concat_piece(rs, right, scratch);
    auto length = static_cast<size_t>(left->count) + b.size();
    if (length + 1 > static_cast<size_t>(left->capacity)) {
        // right may be left itself: its bytes move with the buffer.
        bool own = right == left;
        reserve_string(rs, left, length + 1);
        if (own) b = std::string_view(left->as.s, b.size());
    }
    // memmove rather than memcpy, since right's bytes may lie inside left's own buffer.
    if (!b.empty()) std::memmove(left->as.s + left->count, b.data(), b.size());
    left->as.s[length] = 0;
    left->count = static_cast<int32_t>(length);
}

// pieces must hold at least one value. The first piece's text starts a fresh string, so a first
// piece that is not a string also works, and each later piece is appended to it.
Value* concat_all(RunState& rs, std::span<Value* const> pieces) {
    char scratch[kConcatOtherText];
    std::string_view first = concat_piece(rs, pieces[0], scratch);
    Value* sum = new_string(rs, first.data(), first.size());
    for (size_t i = 1; i < pieces.size(); ++i) append_in_place(rs, sum, pieces[i]);
    return sum;
}

namespace {

// The message names both operand kinds and the operator text.
[[noreturn]] void unsupported(RunState& rs, BinaryOp op, const Value* l, const Value* r, int line, int column) {
    raise_script_error(rs, line, column, "不支持 %s %s %s 运算", kind_name(l), binary_op_text(op), kind_name(r));
}

}  // namespace

// On no match op is left unchanged and false is returned.
bool binary_op_from_text(const char* text, BinaryOp& op) {
    for (const OpName& o : kOpNames) {
        if (std::strcmp(o.text, text) == 0) {
            op = o.op;
            return true;
        }
    }
    return false;
}

const char* binary_op_text(BinaryOp op) {
    for (const OpName& o : kOpNames)
        if (o.op == op) return o.text;
    return "?";
}

Value* binary_operation(RunState& rs, BinaryOp op, Value* l, Value* r, int line, int column) {
    switch (op) {
    case BinaryOp::Add:
        // A string on either side makes "+" a concatenation: 1 + "a" gives "1a", "a" + 真 gives
        // "a真".
        if (l->kind == Kind::String || r->kind == Kind::String) return concat(rs, l, r);
        // Any other "+" falls through to the numeric rules it shares with - and *.
        if (l->kind == Kind::List && r->kind == Kind::List) {
            Value* list = new_list(rs);
            for (int32_t i = 0; i < l->count; ++i) list_append(rs, list, l->as.items[i]);
            for (int32_t i = 0; i < r->count; ++i) list_append(rs, list, r->as.items[i]);
            return list;
        }
        [[fallthrough]];
    case BinaryOp::Sub:
    case BinaryOp::Mul:
        if (l->kind == Kind::Int && r->kind == Kind::Int) {
            int64_t a = l->as.i, b = r->as.i;
            return new_int(rs, op == BinaryOp::Add ? wrap_add(a, b) : op == BinaryOp::Sub ? wrap_sub(a, b) : wrap_mul(a, b));
        }
        // An int with a float, or two floats, are computed in double: 1 + 0.5 gives 1.5.
        if (is_number(l) && is_number(r)) {
            double a = number_as_double(l), b = number_as_double(r);
            return new_float(rs, op == BinaryOp::Add ? a + b : op == BinaryOp::Sub ? a - b : a * b);
        }
        // unsupported does not return, so control never runs on into the division cases.
        unsupported(rs, op, l, r, line, column);
    case BinaryOp::Div:
    case BinaryOp::Mod:
        if (l->kind == Kind::Int && r->kind == Kind::Int) {
            int64_t a = l->as.i, b = r->as.i;
            if (b == 0) raise_script_error(rs, line, column, "除数为零");
            // The most negative integer divided by -1 wraps to itself.
            if (b == -1) return new_int(rs, op == BinaryOp::Div ? wrap_sub(0, a) : 0);
            // As in C++, division truncates toward zero and the remainder takes the dividend's
            // sign: -7 / 2 gives -3, -7 % 2 gives -1.
            return new_int(rs, op == BinaryOp::Div ? a / b : a % b);
        }
        if (is_number(l) && is_number(r)) {
            double a = number_as_double(l), b = number_as_double(r);
            // A float zero divisor raises too instead of giving an infinity; fmod keeps the
            // dividend's sign.
            if (b == 0.0) raise_script_error(rs, line, column, "除数为零");
            return new_float(rs, op == BinaryOp::Div ? a / b : std::fmod(a, b));
        }
        unsupported(rs, op, l, r, line, column);
    // Equality goes through values_equal, which takes no position; the orderings pass line and
    // column on to compare_values.
    case BinaryOp::Eq: return bool_value(values_equal(l, r));
    case BinaryOp::Ne: return bool_value(!values_equal(l, r));
    case BinaryOp::Lt: return bool_value(compare_values(rs, l, r, line, column) < 0);
    case BinaryOp::Le: return bool_value(compare_values(rs, l, r, line, column) <= 0);
    case BinaryOp::Gt: return bool_value(compare_values(rs, l, r, line, column) > 0);
    case BinaryOp::Ge: return bool_value(compare_values(rs, l, r, line, column) >= 0);
    // Both operands have already been evaluated here, and the result is a boolean, not one of the
    // operands.
    case BinaryOp::And: return bool_value(is_truthy(l) && is_truthy(r));
    case BinaryOp::Or: return bool_value(is_truthy(l) || is_truthy(r));
    }
    // Reached only for an op value that none of the cases above covers.
    raise_script_error(rs, line, column, "未知运算符 %s", binary_op_text(op));
}

Value* negate_value(RunState& rs, Value* v, int line, int column) {
    // Negation wraps as well, so the most negative integer negates to itself.
    if (v->kind == Kind::Int) return new_int(rs, wrap_sub(0, v->as.i));
    if (v->kind == Kind::Float) return new_float(rs, -v->as.f);
    raise_script_error(rs, line, column, "无法对 %s 取负", kind_name(v));
}

// For lists and dicts the element held in the container is returned, not a new value.
Value* index_value(RunState& rs, Value* object, Value* index, int line, int column) {
    switch (object->kind) {
    case Kind::List: {
        if (index->kind != Kind::Int) raise_script_error(rs, line, column, "列表下标必须是整数");
        int64_t i = index->as.i;
        if (i < 0 || i >= object->count)
            raise_script_error(rs, line, column, "列表下标越界：%lld（长度 %d）", static_cast<long long>(i), object->count);
        return object->as.items[i];
    }
    case Kind::String: {
        if (index->kind != Kind::Int) raise_script_error(rs, line, column, "字符串下标必须是整数");
        int64_t i = index->as.i;
        if (i < 0 || i >= object->count)
            raise_script_error(rs, line, column, "字符串下标越界：%lld（长度 %d）", static_cast<long long>(i), object->count);
        // Indices count bytes, and each gives a one-byte string, so a Han character in UTF-8 spans
        // several indices.
        return new_string(rs, object->as.s + i, 1);
    }
    case Kind::Dict:
        // An integer picks the i-th entry in entry order; a missing string key gives 空, unlike
        // member_value.
        if (index->kind == Kind::Int) {
            int64_t i = index->as.i;
            if (i < 0 || i >= object->count)
                raise_script_error(rs, line, column, "字典下标越界：%lld（条目 %d）", static_cast<long long>(i), object->count);
            return object->as.entries[i].value;
        }
        if (index->kind == Kind::String) {
            Value* v = dict_get(object, index->as.s);
            return v ? v : null_value();
        }
        raise_script_error(rs, line, column, "字典的键必须是字符串");
    default:
        raise_script_error(rs, line, column, "%s 不支持下标访问", kind_name(object));
    }
}

// A list cannot grow through an index, since the index must already be in range; a dict key is set
// through dict_set.
void store_index(RunState& rs, Value* object, Value* index, Value* v, int line, int column) {
    if (object->kind == Kind::List) {
        if (index->kind != Kind::Int) raise_script_error(rs, line, column, "列表下标必须是整数");
        int64_t i = index->as.i;
        if (i < 0 || i >= object->count) raise_script_error(rs, line, column, "列表下标越界：%lld", static_cast<long long>(i));
        replace_held(rs, object->as.items[i], v);
        return;
    }
    if (object->kind == Kind::Dict) {
        if (index->kind != Kind::String) raise_script_error(rs, line, column, "字典的键必须是字符串");
        dict_set(rs, object, index->as.s, v);
        return;
    }
    raise_script_error(rs, line, column, "%s 不支持下标赋值", kind_name(object));
}

// Only dicts take members, and the name is stored as a key through dict_set.
void store_member(RunState& rs, Value* object, const char* name, Value* v, int line, int column) {
    if (object->kind != Kind::Dict) raise_script_error(rs, line, column, "%s 不支持成员赋值", kind_name(object));
    dict_set(rs, object, name, v);
}

Value* member_value(RunState& rs, Value* object, const char* name, int line, int column) {
    if (object->kind != Kind::Dict)
        raise_script_error(rs, line, column, "%s 不是字典，无法取成员 %s", kind_name(object), name);
    Value* v = dict_get(object, name);
    // A missing key is an error here, while indexing with the same string gives 空.
    if (!v) raise_script_error(rs, line, column, "字典中没有键 %s", name);
    return v;
}

}  // namespace vok
