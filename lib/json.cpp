// The JSON family: 转JSON writes a value as JSON text, 解JSON reads JSON
// text into values. Both directions walk nested containers with a stack of
// their own, so nesting is bounded by kJsonMaxDepth and never by the
// native stack of the thread that runs the script.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/run_state.h"
#include "lib/families.h"

namespace vok {

namespace {

// Values nested deeper than this are refused in both directions, so that
// whatever 转JSON writes 解JSON can read, and a container that contains
// itself ends in an error instead of an endless walk.
constexpr int kJsonMaxDepth = 1000;
// The writer's first buffer; it doubles whenever the next piece does not fit.
constexpr size_t kWriterInitialCapacity = 256;
// The longest text a string value can hold. A longer result could never be
// returned, so the writer stops there as if memory had run out.
constexpr size_t kMaxJsonText = INT32_MAX - 1;
// Float texts up to this length are converted from a buffer on the stack.
constexpr size_t kShortNumberText = 64;
// Integers of up to this many digits cannot leave 64 bits, so they are read
// without a range check per digit.
constexpr ptrdiff_t kDigitsWithoutOverflow = 18;
// Dicts of up to this many members look for repeated keys by comparing
// each key with those before it; larger ones use a hash table.
constexpr size_t kLinearKeySearch = 16;

constexpr const char* kMsgWriteArgs = "转JSON 需要 1~2 个参数：值[, 缩进]";
constexpr const char* kMsgIndentKind = "转JSON 的第 2 个参数应为整数";
constexpr const char* kMsgWriteFunction = "转JSON 不支持函数";
constexpr const char* kMsgWriteTooDeep = "转JSON：嵌套超过 %d 层";
constexpr const char* kMsgWriteNotFinite = "转JSON：小数不是有限数（溢出或除零得出），无法写成 JSON";
constexpr const char* kMsgWriteMemory = "转JSON：内存不足";

constexpr const char* kMsgReadArgs = "解JSON 需要 1 个参数";
constexpr const char* kMsgReadKind = "解JSON 的参数应为字符串";
constexpr const char* kMsgReadFailedWith = "解JSON 失败：第 %d 个字节附近——%s";
constexpr const char* kMsgReadFailed = "解JSON 失败：第 %d 个字节附近格式不对";
constexpr const char* kMsgReadTooDeep = "嵌套超过 1000 层";
constexpr const char* kMsgReadIntRange = "整数超出 64 位整数范围（长整数请加引号按字符串保存）";

// --- Writing ----------------------------------------------------------------

enum class WriteError { None, Memory, TooDeep, NotFinite };

// The text being written. After the first error every write does nothing,
// so the first error is the one reported.
class JsonWriter {
public:
    explicit JsonWriter(bool indent) : indent_(indent) {
        try {
            out_.reserve(kWriterInitialCapacity);
        } catch (const std::bad_alloc&) {
            error_ = WriteError::Memory;
        }
    }

    WriteError error() const { return error_; }
    const std::string& text() const { return out_; }
    void fail(WriteError e) {
        if (error_ == WriteError::None) error_ = e;
    }

    void put(const char* bytes, size_t n) {
        if (error_ != WriteError::None) return;
        if (n > kMaxJsonText - out_.size()) {
            error_ = WriteError::Memory;
            return;
        }
        try {
            // Doubling keeps appends amortised constant, however small the pieces.
            if (out_.size() + n > out_.capacity()) {
                size_t cap = out_.capacity() ? out_.capacity() : kWriterInitialCapacity;
                while (cap < out_.size() + n) cap *= 2;
                out_.reserve(cap);
            }
            out_.append(bytes, n);
        } catch (const std::bad_alloc&) {
            error_ = WriteError::Memory;
        }
    }
    void put(const char* c_text) { put(c_text, std::strlen(c_text)); }
    void put(char c) { put(&c, 1); }

    // With indentation: a line feed and two spaces per level.
    void new_line(size_t level) {
        if (!indent_) return;
        static constexpr char kSpaces[] = "\n                                                                ";
        size_t n = 1 + 2 * level;  // the line feed and the spaces
        const size_t piece = sizeof kSpaces - 1;
        put(kSpaces, n < piece ? n : piece);
        for (n = n < piece ? 0 : n - piece; n > 0;) {
            size_t k = n < piece - 1 ? n : piece - 1;
            put(kSpaces + 1, k);
            n -= k;
        }
    }
    bool indent() const { return indent_; }

    void put_string(const char* s, size_t n);
    void put_float(double d);
    void put_value(const Value* root);

private:
    std::string out_;
    WriteError error_ = WriteError::None;
    bool indent_;
};

// Quoted, with the two-character escapes where JSON has them, \u00XX for
// the other control bytes, and every other byte (UTF-8 or not) unchanged.
void JsonWriter::put_string(const char* s, size_t n) {
    put('"');
    size_t run = 0;  // start of the bytes not yet written
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        put(s + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': put("\\\"", 2); break;
        case '\\': put("\\\\", 2); break;
        case '\b': put("\\b", 2); break;
        case '\t': put("\\t", 2); break;
        case '\n': put("\\n", 2); break;
        case '\f': put("\\f", 2); break;
        case '\r': put("\\r", 2); break;
        default: {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            put(esc, 6);
        }
        }
    }
    put(s + run, n - run);
    put('"');
}

// The shortest of 15, 16 or 17 significant digits that reads back as the
// same double, so a float survives writing and reading unchanged; a text
// that looks like an integer gets ".0" so that it reads back as a float.
void JsonWriter::put_float(double d) {
    if (!std::isfinite(d)) {
        fail(WriteError::NotFinite);
        return;
    }
    char text[40];
    for (int precision = 15; precision <= 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, d);
        if (std::strtod(text, nullptr) == d) break;
    }
    put(text);
    if (!std::strpbrk(text, ".eE")) put(".0", 2);
}

void JsonWriter::put_value(const Value* root) {
    // Open containers, outermost first, with the index of their next member.
    struct Open {
        const Value* container;
        int32_t next;
    };
    std::vector<Open> open;
    try {
        open.reserve(16);
    } catch (const std::bad_alloc&) {
        fail(WriteError::Memory);
        return;
    }
    const Value* v = root;
    for (;;) {
        // v sits at level open.size() + 1.
        if (open.size() >= static_cast<size_t>(kJsonMaxDepth)) {
            fail(WriteError::TooDeep);
            return;
        }
        switch (v->kind) {
        case Kind::Bool: put(v->as.i ? "true" : "false"); break;
        case Kind::Int: {
            char text[24];
            int n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v->as.i));
            put(text, static_cast<size_t>(n));
            break;
        }
        case Kind::Float: put_float(v->as.f); break;
        case Kind::String: put_string(v->as.s, static_cast<size_t>(v->count)); break;
        case Kind::List:
        case Kind::Dict:
            if (v->count == 0) {
                put(v->kind == Kind::List ? "[]" : "{}", 2);
                break;
            }
            put(v->kind == Kind::List ? '[' : '{');
            try {
                open.push_back(Open{v, 0});
            } catch (const std::bad_alloc&) {
                fail(WriteError::Memory);
            }
            break;
        default: put("null", 4); break;  // 空, and functions inside containers
        }
        // Find the next value to write, closing the containers that are done.
        for (;;) {
            if (error_ != WriteError::None || open.empty()) return;
            Open& top = open.back();
            size_t level = open.size();
            const Value* c = top.container;
            if (top.next < c->count) {
                if (top.next > 0) put(',');
                new_line(level + 1);
                if (c->kind == Kind::List) {
                    v = c->as.items[top.next];
                } else {
                    const DictEntry& e = c->as.entries[top.next];
                    put_string(e.key, std::strlen(e.key));
                    put(indent_ ? ": " : ":");
                    v = e.value;
                }
                top.next += 1;
                break;
            }
            new_line(level);
            put(c->kind == Kind::List ? ']' : '}');
            open.pop_back();
        }
    }
}

Value* b_to_json(RunState& rs, BuiltinArgs args) {
    if (args.empty() || args.size() > 2) raise_script_error(rs, 0, 0, "%s", kMsgWriteArgs);
    bool indent = false;
    if (args.size() == 2) {
        if (args[1]->kind != Kind::Int) raise_script_error(rs, 0, 0, "%s", kMsgIndentKind);
        indent = args[1]->as.i > 0;
    }
    if (args[0]->kind == Kind::Function || args[0]->kind == Kind::Builtin)
        raise_script_error(rs, 0, 0, "%s", kMsgWriteFunction);
    JsonWriter w(indent);
    w.put_value(args[0]);
    switch (w.error()) {
    case WriteError::None: break;
    case WriteError::TooDeep: raise_script_error(rs, 0, 0, kMsgWriteTooDeep, kJsonMaxDepth);
    case WriteError::NotFinite: raise_script_error(rs, 0, 0, "%s", kMsgWriteNotFinite);
    case WriteError::Memory: raise_script_error(rs, 0, 0, "%s", kMsgWriteMemory);
    }
    return new_string(rs, w.text());
}

// --- Reading ----------------------------------------------------------------

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Lists a value that no container holds for the next sweep, which frees
// it unless it has been stored somewhere by then.
void list_unheld(RunState& rs, Value* v) {
    if (v->refs == 0 && is_counted(v)) release_to_pending(rs, v);
}

// One 解JSON call. Errors are raised at once; the values built so far hold
// no outside references and are recycled by the next sweep.
class JsonReader {
public:
    // The text ends at its first zero byte; a zero byte followed by more
    // text makes the document invalid rather than silently cut.
    JsonReader(RunState& rs, const char* text, size_t length)
        : rs_(rs), make_(rs), start_(text), p_(text), end_(text + ::strnlen(text, length)), full_end_(text + length) {}
    // After an error the elements of the containers left open are held by
    // nothing; the sweep takes them, and with them what they hold.
    ~JsonReader() {
        for (Value* v : items_) list_unheld(rs_, v);
        for (const DictMember& m : members_)
            if (m.value) list_unheld(rs_, m.value);
    }
    JsonReader(const JsonReader&) = delete;
    JsonReader& operator=(const JsonReader&) = delete;

    Value* read_document();

private:
    // An open container and where its elements start on items_ (a list) or
    // members_ (a dict). The open containers share those two stacks, and a
    // container is made when it closes, with all its elements at once.
    struct Open {
        bool is_list;
        size_t first;
    };

    [[noreturn]] void fail(const char* at, const char* message = nullptr) {
        int position = static_cast<int>(at - start_) + 1;
        if (message) raise_script_error(rs_, 0, 0, kMsgReadFailedWith, position, message);
        raise_script_error(rs_, 0, 0, kMsgReadFailed, position);
    }

    void skip_space() {
        while (p_ < end_ && is_json_space(*p_)) ++p_;
    }
    bool at(char c) const { return p_ < end_ && *p_ == c; }
    const char* string_run_end(const char* q) const;

    int read_hex4(const char* q) const;
    void read_string(std::string& out);
    Value* read_string_value();
    std::string_view read_key();
    Value* read_literal();
    Value* read_number();
    Value* close_list(size_t first);
    Value* close_dict(size_t first);

    RunState& rs_;
    BulkValueMaker make_;
    const char* start_;
    const char* p_;
    const char* end_;
    const char* full_end_;
    std::string scratch_;
    std::vector<Value*> items_;
    std::vector<DictMember> members_;
    // Keys that had escapes, decoded; a deque keeps them in place while
    // members_ points at them.
    std::deque<std::string> decoded_keys_;
};

// The first quote or backslash from q on, or end_. Eight bytes are looked
// at together while eight remain: XORed with a word of quotes (or of
// backslashes), a word has a zero byte where the text has a quote, and the
// zero-byte test below marks the first such byte exactly (a false mark can
// only follow a true one).
const char* JsonReader::string_run_end(const char* q) const {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t kOnes = 0x0101010101010101;
        constexpr uint64_t kHighBits = 0x8080808080808080;
        while (end_ - q >= 8) {
            uint64_t word;
            std::memcpy(&word, q, 8);
            uint64_t quotes = word ^ (kOnes * '"');
            uint64_t backslashes = word ^ (kOnes * '\\');
            uint64_t found = (((quotes - kOnes) & ~quotes) | ((backslashes - kOnes) & ~backslashes)) & kHighBits;
            if (found) return q + std::countr_zero(found) / 8;
            q += 8;
        }
    }
    while (q < end_ && *q != '"' && *q != '\\') ++q;
    return q;
}

// The value of four hex digits at q, or -1 when fewer are there.
int JsonReader::read_hex4(const char* q) const {
    int value = 0;
    for (int i = 0; i < 4; ++i) {
        int d = q + i < end_ ? hex_digit(q[i]) : -1;
        if (d < 0) return -1;
        value = value * 16 + d;
    }
    return value;
}

// p_ is at the opening quote. Raw bytes are taken as they are, escapes
// decoded; a \u high surrogate directly followed by a \u low surrogate
// makes one code point, any other surrogate stands alone as three bytes.
void JsonReader::read_string(std::string& out) {
    out.clear();
    const char* q = p_ + 1;
    for (;;) {
        const char* run = q;
        q = string_run_end(q);
        out.append(run, static_cast<size_t>(q - run));
        if (q == end_) fail(q);
        if (*q == '"') {
            p_ = q + 1;
            return;
        }
        ++q;  // the backslash
        if (q == end_) fail(q);
        switch (*q) {
        case '"': out += '"'; break;
        case '/': out += '/'; break;
        case '\\': out += '\\'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            int cp = read_hex4(q + 1);
            if (cp < 0) {
                const char* bad = q + 1;
                while (bad < end_ && hex_digit(*bad) >= 0) ++bad;
                fail(bad);
            }
            q += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF && end_ - q >= 7 && q[1] == '\\' && q[2] == 'u') {
                int low = read_hex4(q + 3);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00);
                    q += 6;
                }
            }
            append_utf8(out, static_cast<uint32_t>(cp));
            break;
        }
        default: fail(q);
        }
        ++q;
    }
}

Value* JsonReader::read_string_value() {
    // Most strings have no escapes: make them straight from the text.
    const char* q = string_run_end(p_ + 1);
    if (q < end_ && *q == '"') {
        Value* v = make_.make_string(std::string_view(p_ + 1, static_cast<size_t>(q - p_ - 1)));
        p_ = q + 1;
        return v;
    }
    read_string(scratch_);
    return make_.make_string(scratch_);
}

// A member's key and its colon; p_ is where the key should start. A key
// without escapes is seen in the text itself, valid for the whole call.
std::string_view JsonReader::read_key() {
    skip_space();
    if (!at('"')) fail(p_);
    std::string_view key;
    const char* q = string_run_end(p_ + 1);
    if (q < end_ && *q == '"') {
        key = std::string_view(p_ + 1, static_cast<size_t>(q - p_ - 1));
        p_ = q + 1;
    } else {
        read_string(scratch_);
        // A key is cut at its first zero byte, as every dict key is.
        key = decoded_keys_.emplace_back(scratch_.c_str());
    }
    skip_space();
    if (!at(':')) fail(p_);
    ++p_;
    return key;
}

Value* JsonReader::read_literal() {
    struct Literal {
        const char* text;
        size_t length;
        Value* value;
    };
    const Literal literals[] = {
        {"true", 4, bool_value(true)},
        {"false", 5, bool_value(false)},
        {"null", 4, null_value()},
    };
    for (const Literal& l : literals) {
        if (*p_ != l.text[0]) continue;
        if (static_cast<size_t>(end_ - p_) < l.length || std::memcmp(p_, l.text, l.length) != 0) fail(p_);
        p_ += l.length;
        return l.value;
    }
    fail(p_);
}

// The double nearest to the number text [first, last), which read_number
// has checked. Values beyond the range of a double become infinity, or
// zero or the nearest tiny value, as strtod makes them.
double read_float_text(const char* first, const char* last) {
    double d = 0;
    const char* digits = *first == '+' ? first + 1 : first;  // from_chars takes no plus sign
    auto [end, error] = std::from_chars(digits, last, d);
    if (error == std::errc{} && end == last) return d;
    auto n = static_cast<size_t>(last - first);
    if (n < kShortNumberText) {
        char text[kShortNumberText];
        std::memcpy(text, first, n);
        text[n] = 0;
        return std::strtod(text, nullptr);
    }
    std::string text(first, n);
    return std::strtod(text.c_str(), nullptr);
}

// A sign (- or +), digits, a point with digits, an exponent with digits.
// Leading zeros and a missing integer part (.5) are accepted; a number with
// no mantissa digits, a point or an exponent without digits is not.
Value* JsonReader::read_number() {
    const char* first = p_;
    const char* q = p_;
    if (q < end_ && (*q == '-' || *q == '+')) ++q;
    const char* digits = q;
    while (q < end_ && is_digit(*q)) ++q;
    const char* digits_end = q;
    bool has_digits = digits_end > digits;
    bool is_float = false;
    if (q < end_ && *q == '.') {
        is_float = true;
        const char* fraction = ++q;
        while (q < end_ && is_digit(*q)) ++q;
        if (q == fraction) fail(q);
        has_digits = true;
    }
    if (!has_digits) fail(q);
    if (q < end_ && (*q == 'e' || *q == 'E')) {
        is_float = true;
        ++q;
        if (q < end_ && (*q == '-' || *q == '+')) ++q;
        const char* exponent = q;
        while (q < end_ && is_digit(*q)) ++q;
        if (q == exponent) fail(q);
    }
    p_ = q;

    if (is_float) return make_.make_float(read_float_text(first, q));

    bool negative = *first == '-';
    uint64_t n = 0;
    if (digits_end - digits <= kDigitsWithoutOverflow) {
        for (const char* d = digits; d < digits_end; ++d) n = n * 10 + static_cast<uint64_t>(*d - '0');
    } else {
        uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
        for (const char* d = digits; d < digits_end; ++d) {
            uint64_t digit = static_cast<uint64_t>(*d - '0');
            if (n > (limit - digit) / 10) fail(p_, kMsgReadIntRange);
            n = n * 10 + digit;
        }
    }
    if (!negative) return make_.make_int(static_cast<int64_t>(n));
    return make_.make_int(n == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(n));
}

Value* JsonReader::close_list(size_t first) {
    Value* list = make_.make_list(std::span<Value* const>(items_).subspan(first));
    items_.resize(first);
    return list;
}

// A repeated key keeps the place where it first came and takes the value
// that came last, as storing the members one by one does; the values it
// had before are held by nothing.
Value* JsonReader::close_dict(size_t first) {
    std::span<DictMember> members = std::span(members_).subspan(first);
    size_t kept = 0;
    auto keep = [&](const DictMember& m, size_t i) {
        if (i < kept) {
            list_unheld(rs_, members[i].value);
            members[i].value = m.value;
        } else {
            members[kept++] = m;
        }
    };
    if (members.size() <= kLinearKeySearch) {
        for (const DictMember& m : members) {
            size_t i = 0;
            while (i < kept && members[i].key != m.key) ++i;
            keep(m, i);
        }
    } else {
        std::unordered_map<std::string_view, size_t> place;
        place.reserve(members.size());
        for (const DictMember& m : members) keep(m, place.try_emplace(m.key, kept).first->second);
    }
    Value* dict = make_.make_dict(members.first(kept));
    members_.resize(first);
    return dict;
}

Value* JsonReader::read_document() {
    std::vector<Open> open;
    Value* v = nullptr;
    for (;;) {
        // Start of a value at level open.size() + 1.
        skip_space();
        if (open.size() >= static_cast<size_t>(kJsonMaxDepth)) fail(p_, kMsgReadTooDeep);
        if (p_ == end_) fail(p_);
        char c = *p_;
        if (c == '[' || c == '{') {
            ++p_;
            bool is_list = c == '[';
            skip_space();
            if (at(is_list ? ']' : '}')) {
                ++p_;
                v = is_list ? make_.make_list({}) : make_.make_dict({});
            } else {
                open.push_back(Open{is_list, is_list ? items_.size() : members_.size()});
                if (!is_list) members_.push_back(DictMember{read_key(), nullptr});
                continue;
            }
        } else if (c == '"') {
            v = read_string_value();
        } else if (c == 't' || c == 'f' || c == 'n') {
            v = read_literal();
        } else {
            v = read_number();
        }
        // v is complete: add it to its container, and close every container
        // that ends right after it.
        for (;;) {
            if (open.empty()) {
                list_unheld(rs_, v);
                skip_space();
                if (p_ != full_end_) fail(p_);
                return v;
            }
            const Open& top = open.back();
            if (top.is_list) items_.push_back(v);
            else members_.back().value = v;
            skip_space();
            if (at(',')) {
                ++p_;
                if (!top.is_list) members_.push_back(DictMember{read_key(), nullptr});
                break;
            }
            if (!at(top.is_list ? ']' : '}')) fail(p_);
            ++p_;
            v = top.is_list ? close_list(top.first) : close_dict(top.first);
            open.pop_back();
        }
    }
}

Value* b_from_json(RunState& rs, BuiltinArgs args) {
    if (args.size() != 1) raise_script_error(rs, 0, 0, "%s", kMsgReadArgs);
    if (args[0]->kind != Kind::String) raise_script_error(rs, 0, 0, "%s", kMsgReadKind);
    JsonReader reader(rs, args[0]->as.s, static_cast<size_t>(args[0]->count));
    return reader.read_document();
}

}  // namespace

void register_json_builtins(RunState& rs) {
    register_builtin(rs, "转JSON", b_to_json);
    register_builtin(rs, "解JSON", b_from_json);
}

}  // namespace vok
