// 转JSON and 解JSON: tables of documents checked in both directions (read,
// then written back compactly), documents that must be refused with their
// exact message and position, the writer's forms and limits, and sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "app/all_builtins.h"
#include "core/run_state.h"

namespace vok {
namespace {

class JsonTest : public ::testing::Test {
protected:
    void SetUp() override {
        rs_ = new_run_state();
        rs_->protected_active = true;
        register_all_builtins(*rs_);
    }

    // The builtin's result, or null with the raised message in error_.
    Value* call(const char* name, std::vector<Value*> args) {
        error_.clear();
        Value* b = lookup_builtin(*rs_, name);
        if (!b) {
            error_ = "<no builtin>";
            return nullptr;
        }
        try {
            return rs_->builtins[b->count].fn(*rs_, args);
        } catch (const ScriptUnwind&) {
            error_ = rs_->error_text;
            return nullptr;
        }
    }
    Value* read(const std::string& text) { return call("解JSON", {new_string(*rs_, text)}); }
    // The written text, or the raised message.
    std::string write(Value* v, int64_t indent = 0, bool with_indent = false) {
        Value* r = with_indent ? call("转JSON", {v, new_int(*rs_, indent)}) : call("转JSON", {v});
        if (!r) return error_;
        return std::string(r->as.s, static_cast<size_t>(r->count));
    }
    // Reads text and writes the result back compactly; the message on failure.
    std::string round_trip(const std::string& text) {
        Value* v = read(text);
        return v ? write(v) : error_;
    }
    Value* str(const std::string& s) { return new_string(*rs_, s); }
    Value* list_of(std::vector<Value*> items) {
        Value* l = new_list(*rs_);
        for (Value* v : items) list_append(*rs_, l, v);
        return l;
    }

    RunStatePtr rs_;
    std::string error_;
};

// The text of a dict {"k0":<first>,"k1":<first+1>,...} of n members,
// without its closing brace; `values` replaces the values of some members.
std::string members(int n, int first, const std::vector<std::pair<int, std::string>>& values = {}) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) {
        std::string value = std::to_string(first + i);
        for (const auto& [at, text] : values)
            if (at == i) value = text;
        s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + value;
    }
    return s;
}

std::string nested(int depth, const char* open, const char* close, const char* inner = "") {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

constexpr const char* kAt = "解JSON 失败：第 ";

std::string failed(int position) { return kAt + std::to_string(position) + " 个字节附近格式不对"; }
std::string failed(int position, const char* message) {
    return kAt + std::to_string(position) + " 个字节附近——" + message;
}

constexpr const char* kIntRange = "整数超出 64 位整数范围（长整数请加引号按字符串保存）";

struct Valid {
    std::string text;
    std::string written;  // what 转JSON writes for what was read
};

TEST_F(JsonTest, ValidDocumentsReadAndWriteBack) {
    const std::vector<Valid> table = {
        // Literals, whitespace and layout.
        {"null", "null"},
        {"true", "true"},
        {" \t\r\n false \n", "false"},
        {"[ ]", "[]"},
        {"{ }", "{}"},
        {" { \"a\" : [ 1 , { \"b\" : null } ] } ", "{\"a\":[1,{\"b\":null}]}"},
        // A repeated key keeps its first place and takes the last value,
        // however it is written: escaped, or cut to the same text at a zero
        // byte; in small dicts and in large ones.
        {"{\"k\":1,\"j\":2,\"k\":3}", "{\"k\":3,\"j\":2}"},
        {"{\"k\":1,\"k\":[2],\"j\":2,\"k\":{\"x\":3},\"k\":4}", "{\"k\":4,\"j\":2}"},
        {"{\"a\":1,\"\\u0061\":2,\"a\\u0000b\":3,\"ab\":4}", "{\"a\":3,\"ab\":4}"},
        {"{\"\\n\":1,\"\\u000a\":2}", "{\"\\n\":2}"},
        {"{\"same first 8 bytes 1\":1,\"same first 8 bytes 2\":2,\"same first 8 bytes 1\":3}",
         "{\"same first 8 bytes 1\":3,\"same first 8 bytes 2\":2}"},
        {members(40, 0) + ",\"k7\":\"x\",\"k39\":[],\"k\\u0030\":null}",
         members(40, 0, {{7, "\"x\""}, {39, "[]"}, {0, "null"}}) + "}"},
        {members(17, 0) + ",\"k16\\u0000\":1,\"k1\":2}", members(17, 0, {{16, "1"}, {1, "2"}}) + "}"},
        // Integers at the edges of 64 bits; signs and leading zeros.
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"+5", "5"},
        {"007", "7"},
        {"-0", "0"},
        {"00000000000000000000000000001", "1"},
        // Around the longest digit strings that always fit in 64 bits.
        {"999999999999999999", "999999999999999999"},
        {"-999999999999999999", "-999999999999999999"},
        {"1000000000000000000", "1000000000000000000"},
        {"-1000000000000000000", "-1000000000000000000"},
        {"65535", "65535"},
        {"65536", "65536"},
        // Floats: written with the shortest of 15, 16 or 17 digits that reads
        // back the same, and a ".0" when the text would look like an integer.
        {"1.0", "1.0"},
        {"-0.0", "-0.0"},
        {"+1.5", "1.5"},
        {"+.5e1", "5.0"},
        {"-1e-400", "-0.0"},
        {"2.4703282292062328e-324", "4.94065645841247e-324"},
        {".5", "0.5"},
        {"-.5", "-0.5"},
        {"1e2", "100.0"},
        {"1E+2", "100.0"},
        {"2.5e-3", "0.0025"},
        {"0.1", "0.1"},
        {"0.30000000000000004", "0.30000000000000004"},
        {"1e20", "1e+20"},
        {"9223372036854775808.0", "9.223372036854776e+18"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
        {"4.9e-324", "4.94065645841247e-324"},
        {"1e-400", "0.0"},
        // Longer than 63 bytes is still a number.
        {"1." + std::string(80, '0') + "1", "1.0"},
        {"0." + std::string(70, '0') + "5e71", "5.0"},
        // Escapes, \u in both cases, surrogate pairs and lone surrogates.
        {"\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t\"", "\"\\\" \\\\ / \\b \\f \\n \\r \\t\""},
        {"\"\\u0041\\u00e9\\u00E9\\u4e2d\"", "\"A\xC3\xA9\xC3\xA9\xE4\xB8\xAD\""},
        {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
        {"\"\\uDBFF\\uDFFF\"", "\"\xF4\x8F\xBF\xBF\""},
        {"\"\\ud800\"", "\"\xED\xA0\x80\""},
        {"\"\\udc00\\ud800\"", "\"\xED\xB0\x80\xED\xA0\x80\""},
        {"\"\\ud800\\u0041\"", "\"\xED\xA0\x80" "A\""},
        {"\"\\ud800x\"", "\"\xED\xA0\x80x\""},
        {"\"\\u0000\\u001f\\u007f\"", "\"\\u0000\\u001f\x7F\""},
        // Raw bytes are taken as they are: control bytes, invalid UTF-8.
        {"\"\x01\t\xff\xc3(\x80\"", "\"\\u0001\\t\xff\xc3(\x80\""},
        {"{\"\xe4\xb8\xad\":\"\xe6\x96\x87\"}", "{\"\xe4\xb8\xad\":\"\xe6\x96\x87\"}"},
        // A key is cut at its first zero byte.
        {"{\"a\\u0000b\":1}", "{\"a\":1}"},
        // 1000 levels are allowed.
        {nested(1000, "[", "]"), nested(1000, "[", "]")},
        {nested(999, "[", "]", "7"), nested(999, "[", "]", "7")},
        {nested(999, "{\"k\":", "}", "{}"), nested(999, "{\"k\":", "}", "{}")},
    };
    for (const Valid& v : table) EXPECT_EQ(round_trip(v.text), v.written) << v.text;
}

TEST_F(JsonTest, ReadGivesTheKindsOfTheText) {
    struct Expect {
        const char* text;
        Kind kind;
    };
    for (Expect e : {Expect{"10", Kind::Int}, {"1.0", Kind::Float}, {"1e0", Kind::Float}, {"-0", Kind::Int},
                     {"\"\"", Kind::String}, {"true", Kind::Bool}, {"null", Kind::Null}, {"[]", Kind::List},
                     {"{}", Kind::Dict}}) {
        Value* v = read(e.text);
        ASSERT_NE(v, nullptr) << e.text << ": " << error_;
        EXPECT_EQ(v->kind, e.kind) << e.text;
    }
    EXPECT_EQ(read("-9223372036854775808")->as.i, INT64_MIN);
    EXPECT_EQ(read("1e400")->as.f, HUGE_VAL);
    EXPECT_EQ(read("-1e400")->as.f, -HUGE_VAL);
    EXPECT_EQ(read("+1e400")->as.f, HUGE_VAL);
    EXPECT_EQ(read("1" + std::string(400, '0') + ".0")->as.f, HUGE_VAL);
    Value* s = read("\"a\\u0000b\"");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s->as.s, static_cast<size_t>(s->count)), std::string("a\0b", 3));
}

struct Invalid {
    std::string text;
    std::string message;
};

TEST_F(JsonTest, InvalidDocumentsAreRefusedWithTheirPosition) {
    const std::vector<Invalid> table = {
        {"", failed(1)},
        {"   ", failed(4)},
        {"x", failed(1)},
        {"[1,]", failed(4)},
        {"[1 2]", failed(4)},
        {"{\"a\":1,}", failed(8)},
        {"{\"a\" 1}", failed(6)},
        {"{a:1}", failed(2)},
        {"{\"a\":}", failed(6)},
        {"[1}", failed(3)},
        {"1 2", failed(3)},
        {"[]]", failed(3)},
        {"tru", failed(1)},
        {"nul", failed(1)},
        {"True", failed(1)},
        {"truex", failed(5)},
        // Numbers without mantissa digits, a point or an exponent without digits.
        {"-", failed(2)},
        {"+", failed(2)},
        {".", failed(2)},
        {"-.", failed(3)},
        {"1.", failed(3)},
        {"[1.]", failed(4)},
        {"1.e5", failed(3)},
        {"e5", failed(1)},
        {"1e", failed(3)},
        {"1e+", failed(4)},
        {"--1", failed(2)},
        {"9223372036854775808", failed(20, kIntRange)},
        {"-9223372036854775809", failed(21, kIntRange)},
        {"18446744073709551616", failed(21, kIntRange)},
        {"[99999999999999999999999]", failed(25, kIntRange)},
        // Truncated documents.
        {"[", failed(2)},
        {"[1,", failed(4)},
        {"{", failed(2)},
        {"{\"a\"", failed(5)},
        {"{\"a\":1", failed(7)},
        {"\"abc", failed(5)},
        {"\"abc\\", failed(6)},
        {"\"\\u12", failed(6)},
        // Bad escapes.
        {"\"\\x\"", failed(3)},
        {"\"\\U0041\"", failed(3)},
        {"\"\\u12g4\"", failed(6)},
        {"\"\\ud83d\\u\"", failed(10)},
        // The text ends at a zero byte; anything after it is refused.
        {std::string("1\0", 2), failed(2)},
        {std::string("[1]\0 ", 5), failed(4)},
        {std::string("\"a\0b\"", 5), failed(3)},
        // Nesting: the value at level 1001 is refused where it starts.
        {nested(1001, "[", "]"), failed(1001, "嵌套超过 1000 层")},
        {nested(1000, "[", "]", "1"), failed(1001, "嵌套超过 1000 层")},
        {nested(1000, "{\"k\":", "}", "1"), failed(5001, "嵌套超过 1000 层")},
        {nested(1000, "[ ", "]", "  1"), failed(2003, "嵌套超过 1000 层")},
        {std::string(200000, '['), failed(1001, "嵌套超过 1000 层")},
    };
    for (const Invalid& v : table) {
        EXPECT_EQ(read(v.text), nullptr) << v.text;
        EXPECT_EQ(error_, v.message) << v.text;
    }
}

// What a read makes and then lets go of (the values a repeated key had,
// everything read before an error, a result nobody keeps) is freed by the
// next sweep, heap buffers included.
TEST_F(JsonTest, ReadValuesHeldByNothingAreFreedByTheSweep) {
    const std::string big_value = "\"a string too long for a short slot\"";
    const std::vector<std::string> documents = {
        "{\"k\":[" + big_value + "],\"k\":{\"x\":" + big_value + "},\"k\":1}",
        members(30, 100000, {{3, "[" + big_value + "]"}}) + ",\"k3\":{\"k\":" + big_value + "}}",
        "[1,[" + big_value + ",{\"a\":" + big_value + ",\"b\":[2.5,",
        "{\"a\":[" + big_value + "],\"b\":{\"c\":1e5,\"c\":[]}",
        "[" + big_value + "] x",
        "[100000,2.5,{\"k\":" + big_value + "}]",
        big_value,
    };
    sweep_pending(*rs_, nullptr);
    const MemoryStats before = memory_stats(*rs_);
    for (const std::string& text : documents) read(text);
    sweep_pending(*rs_, nullptr);
    const MemoryStats after = memory_stats(*rs_);
    EXPECT_EQ(after.heap_blocks, before.heap_blocks);
    EXPECT_EQ(after.heap_bytes, before.heap_bytes);
}

TEST_F(JsonTest, ReadMessagesForArguments) {
    EXPECT_EQ(call("解JSON", {}), nullptr);
    EXPECT_EQ(error_, "解JSON 需要 1 个参数");
    EXPECT_EQ(call("解JSON", {str("1"), str("2")}), nullptr);
    EXPECT_EQ(error_, "解JSON 需要 1 个参数");
    EXPECT_EQ(call("解JSON", {new_int(*rs_, 1)}), nullptr);
    EXPECT_EQ(error_, "解JSON 的参数应为字符串");
}

TEST_F(JsonTest, WriterFormsOfEveryKind) {
    Value* fn = lookup_builtin(*rs_, "打印");
    Value* d = new_dict(*rs_);
    dict_set(*rs_, d, "a", list_of({new_int(*rs_, 1), new_int(*rs_, 2)}));
    dict_set(*rs_, d, "b", new_int(*rs_, 3));
    EXPECT_EQ(write(d), "{\"a\":[1,2],\"b\":3}");
    const char* indented = "{\n    \"a\": [\n      1,\n      2\n    ],\n    \"b\": 3\n  }";
    for (int64_t indent : {1, 4, 100}) EXPECT_EQ(write(d, indent, true), indented);
    for (int64_t indent : {0, -3}) EXPECT_EQ(write(d, indent, true), "{\"a\":[1,2],\"b\":3}");
    EXPECT_EQ(write(list_of({new_list(*rs_), new_dict(*rs_)}), 2, true), "[\n    [],\n    {}\n  ]");
    EXPECT_EQ(write(new_list(*rs_), 2, true), "[]");

    EXPECT_EQ(write(null_value()), "null");
    EXPECT_EQ(write(list_of({bool_value(true), bool_value(false), fn, null_value()})), "[true,false,null,null]");
    EXPECT_EQ(write(new_int(*rs_, INT64_MIN)), "-9223372036854775808");
    EXPECT_EQ(write(new_float(*rs_, 2.0)), "2.0");
    EXPECT_EQ(write(new_float(*rs_, 1e20)), "1e+20");
    EXPECT_EQ(write(new_float(*rs_, 0.1 + 0.2)), "0.30000000000000004");
    EXPECT_EQ(write(new_float(*rs_, 1.0 / 3)), "0.3333333333333333");
    EXPECT_EQ(write(str(std::string("\x01\x1f\x7f/\"\\\b\f\n\r\t\0\xe4\xb8\xad\xff", 16))),
              "\"\\u0001\\u001f\x7f/\\\"\\\\\\b\\f\\n\\r\\t\\u0000\xe4\xb8\xad\xff\"");
    Value* keyed = new_dict(*rs_);
    dict_set(*rs_, keyed, "k\"\n", new_int(*rs_, 1));
    EXPECT_EQ(write(keyed), "{\"k\\\"\\n\":1}");
}

TEST_F(JsonTest, WriterMessages) {
    EXPECT_EQ(write(lookup_builtin(*rs_, "打印")), "转JSON 不支持函数");
    EXPECT_EQ(write(new_float(*rs_, HUGE_VAL)), "转JSON：小数不是有限数（溢出或除零得出），无法写成 JSON");
    EXPECT_EQ(write(list_of({new_int(*rs_, 1), new_float(*rs_, -HUGE_VAL)})),
              "转JSON：小数不是有限数（溢出或除零得出），无法写成 JSON");
    EXPECT_EQ(write(new_float(*rs_, std::nan(""))), "转JSON：小数不是有限数（溢出或除零得出），无法写成 JSON");
    EXPECT_EQ(call("转JSON", {}), nullptr);
    EXPECT_EQ(error_, "转JSON 需要 1~2 个参数：值[, 缩进]");
    EXPECT_EQ(call("转JSON", {null_value(), new_int(*rs_, 1), new_int(*rs_, 1)}), nullptr);
    EXPECT_EQ(error_, "转JSON 需要 1~2 个参数：值[, 缩进]");
    EXPECT_EQ(call("转JSON", {null_value(), new_float(*rs_, 2.0)}), nullptr);
    EXPECT_EQ(error_, "转JSON 的第 2 个参数应为整数");
}

TEST_F(JsonTest, WriterStopsAtTheNestingLimit) {
    auto deep = [&](int depth, Value* inner) {
        Value* v = inner;
        for (int i = 0; i < depth; ++i) v = list_of({v});
        return v;
    };
    EXPECT_EQ(write(deep(999, new_list(*rs_))), nested(1000, "[", "]"));
    EXPECT_EQ(write(deep(1000, new_list(*rs_))), "转JSON：嵌套超过 1000 层");
    EXPECT_EQ(write(deep(999, new_int(*rs_, 1))), nested(999, "[", "]", "1"));
    EXPECT_EQ(write(deep(1000, null_value())), "转JSON：嵌套超过 1000 层");
    EXPECT_EQ(write(deep(100000, new_list(*rs_)), 2, true), "转JSON：嵌套超过 1000 层");

    // Containers that contain themselves, alone or through another, and
    // many times over, end at the limit instead of walking forever.
    Value* self = new_list(*rs_);
    list_append(*rs_, self, self);
    EXPECT_EQ(write(self), "转JSON：嵌套超过 1000 层");
    Value* twice = new_list(*rs_);
    for (int i = 0; i < 8; ++i) list_append(*rs_, twice, twice);
    EXPECT_EQ(write(twice), "转JSON：嵌套超过 1000 层");
    Value* d = new_dict(*rs_);
    dict_set(*rs_, d, "l", list_of({new_int(*rs_, 1), d}));
    EXPECT_EQ(write(d, 2, true), "转JSON：嵌套超过 1000 层");
}

// Several megabytes read and written back (a quadratic step would make
// this test run for minutes).
TEST_F(JsonTest, MultiMegabyteDocuments) {
    std::string text = "[";
    for (int i = 0; i < 100000; ++i) {
        if (i) text += ',';
        text += "{\"id\":" + std::to_string(i) + ",\"name\":\"item \\u4e2d " + std::to_string(i) +
                "\",\"tags\":[\"x\",\"y\"],\"score\":" + std::to_string(i) + ".5,\"ok\":true}";
    }
    text += "]";
    std::string long_string = "\"" + std::string(4 << 20, 'a') + "\\n\"";
    Value* v = read(text);
    ASSERT_NE(v, nullptr) << error_;
    EXPECT_EQ(v->count, 100000);
    std::string written = write(v);
    EXPECT_EQ(round_trip(written), written);
    EXPECT_EQ(round_trip(long_string), long_string);
    EXPECT_GT(text.size(), size_t{7} << 20);
}

}  // namespace
}  // namespace vok
