// The FastCGI record layer, request assembly and client list, and the CGI
// variable filter: pure functions driven with hand-built byte streams.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "web/cgi.h"
#include "web/fastcgi.h"

namespace {

using namespace vok::fcgi;

// The eight-byte BEGIN_REQUEST body: the role big-endian in bytes 0 and 1, the flags in byte 2,
// and zeros after that. Flag 1 asks to keep the connection.
std::string begin_body(uint16_t role, uint8_t flags) {
    std::string b(8, '\0');
    b[0] = static_cast<char>(role >> 8);
    b[1] = static_cast<char>(role & 0xff);
    b[2] = static_cast<char>(flags);
    return b;
}

// Splits the whole stream and feeds every record; the actions in order.
// What the assembler replied goes to `reply` when given.
std::vector<Action> feed_all(RequestAssembler& a, std::string_view stream, std::string* reply = nullptr) {
    std::vector<Action> actions;
    std::string scratch;
    // Every record must split completely. A failed split is reported once and ends the walk.
    // Replies go to scratch when the caller does not ask for them.
    while (!stream.empty()) {
        SplitResult split = split_record(stream);
        EXPECT_EQ(split.status, SplitStatus::Complete);
        if (split.status != SplitStatus::Complete) break;
        actions.push_back(a.feed(split.record, reply ? *reply : scratch));
        stream.remove_prefix(split.consumed);
    }
    return actions;
}

// The records of a reply as (type, request id, content).
std::vector<std::tuple<uint8_t, uint16_t, std::string>> records_of(std::string_view bytes) {
    // Walks a reply the same way as feed_all, keeping each record's type, request id and content
    // for whole-vector comparison.
    std::vector<std::tuple<uint8_t, uint16_t, std::string>> out;
    while (!bytes.empty()) {
        SplitResult split = split_record(bytes);
        EXPECT_EQ(split.status, SplitStatus::Complete);
        if (split.status != SplitStatus::Complete) break;
        out.emplace_back(split.record.header.type, split.record.header.request_id, std::string(split.record.content));
        bytes.remove_prefix(split.consumed);
    }
    return out;
}

std::string end_body(uint32_t app_status, uint8_t protocol_status) {
    std::string b(8, '\0');
    // Only the low byte of app_status lands, in byte 3; the tests always pass 0. The protocol
    // status goes in byte 4.
    b[3] = static_cast<char>(app_status);
    b[4] = static_cast<char>(protocol_status);
    return b;
}

std::string begin(uint16_t id, bool keep = false, uint16_t role = kRoleResponder) {
    return encode_records(kBeginRequest, id, begin_body(role, keep ? 1 : 0));
}

std::string params(uint16_t id, std::string_view bytes) {
    // A parameter stream ends with an empty PARAMS record, so this appends one after the bytes.
    return encode_records(kParams, id, bytes) + encode_records(kParams, id, {});
}

TEST(FastcgiRecords, SplitNeedsWholeRecordIncludingPadding) {
    std::string record = encode_records(kStdin, 7, "hello");  // 5 bytes, 3 padding
    ASSERT_EQ(record.size(), 16u);
    // The cuts fall inside the header (7), at the header alone (8), inside the content (12), and
    // with the content whole but one padding byte missing (15). Each must ask for more.
    for (size_t cut : {0u, 7u, 8u, 12u, 15u}) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(split_record(std::string_view(record).substr(0, cut)).status, SplitStatus::NeedMore);
    }
    std::string followed = record + "next";
    SplitResult whole = split_record(followed);
    ASSERT_EQ(whole.status, SplitStatus::Complete);
    // consumed covers the 16 bytes of padded record and leaves the trailing "next" for the next
    // split.
    EXPECT_EQ(whole.consumed, 16u);
    EXPECT_EQ(whole.record.header.request_id, 7);
    EXPECT_EQ(whole.record.content, "hello");

    std::string bad = record;
    // Byte 0 is the version byte. Any value other than the expected one is refused before the
    // length is read.
    bad[0] = 2;
    EXPECT_EQ(split_record(bad).status, SplitStatus::BadVersion);
}

TEST(FastcgiRecords, EncodingSplitsAndPads) {
    std::string big(70000, 'x');
    std::string out = encode_records(kStdout, 3, big);
    std::string_view rest = out;
    std::vector<size_t> lengths;
    std::string joined;
    while (!rest.empty()) {
        SplitResult s = split_record(rest);
        ASSERT_EQ(s.status, SplitStatus::Complete);
        EXPECT_EQ(s.consumed % 8, 0u);
        lengths.push_back(s.record.content.size());
        joined += s.record.content;
        rest.remove_prefix(s.consumed);
    }
    // Content longer than the 16-bit length field is split: 70000 bytes become 65535 plus 4465.
    // Each record, padding included, is a multiple of 8 bytes.
    EXPECT_EQ(lengths, (std::vector<size_t>{65535, 70000 - 65535}));
    EXPECT_EQ(joined, big);
    // Empty content still emits one header-only record of 8 bytes, which is how a stream is
    // closed.
    EXPECT_EQ(encode_records(kStdout, 3, {}).size(), 8u);
}

TEST(FastcgiRecords, NameValuePairs) {
    std::string long_name(200, 'N');
    std::string long_value(200, 'v');
    std::string value_with_nul("a\0b", 3);
    std::string bytes = encode_name_value("QUERY_STRING", "a=1") + encode_name_value(long_name, long_value) +
                        encode_name_value("X", value_with_nul) + encode_name_value("EMPTY", "");
    auto pairs = decode_name_values(bytes);
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[0], (std::pair<std::string_view, std::string_view>{"QUERY_STRING", "a=1"}));
    EXPECT_EQ(pairs[1].first, long_name);
    EXPECT_EQ(pairs[1].second, long_value);
    EXPECT_EQ(pairs[2].second, value_with_nul);
    EXPECT_EQ(pairs[3].second, "");
    // A name longer than 127 bytes takes the four-byte length form, whose first byte has its top
    // bit set.
    EXPECT_EQ(encode_name_value(long_name, "").substr(0, 4), std::string("\x80\x00\x00\xc8", 4));

    // A pair that does not fit in what is left ends decoding; the pairs
    // before it stay.
    std::string cut = encode_name_value("A", "1") + encode_name_value("B", "22");
    // Dropping the last byte leaves the B pair one byte short, so decoding stops after the A pair.
    cut.pop_back();
    EXPECT_EQ(decode_name_values(cut).size(), 1u);
    // A four-byte length claiming far more than there is.
    EXPECT_TRUE(decode_name_values(std::string("\xff\xff\xff\xff\x01" "ab", 7)).empty());
}

TEST(FastcgiAssembler, KeepConnectionRequestsSeeOnlyTheirOwnParameters) {
    RequestAssembler a("/site", 1);
    // The first parameter stream arrives split inside a pair.
    std::string first = encode_name_value("QUERY_STRING", "n=1") + encode_name_value("REQUEST_METHOD", "POST");
    // The first five bytes hold the two length bytes and the first three bytes of QUERY_STRING, so
    // a pair spans two PARAMS records and must be joined before decoding.
    std::string stream = encode_records(kBeginRequest, 1, begin_body(1, 1)) +
                         encode_records(kParams, 1, first.substr(0, 5)) + encode_records(kParams, 1, first.substr(5)) +
                         encode_records(kParams, 1, {}) + encode_records(kStdin, 1, "body") +
                         encode_records(kStdin, 1, {});
    auto actions = feed_all(a, stream);
    EXPECT_EQ(actions.back(), Action::Respond);
    ASSERT_NE(a.request(), nullptr);
    EXPECT_EQ(a.request()->variable("QUERY_STRING"), "n=1");
    EXPECT_EQ(a.request()->variable("REQUEST_METHOD"), "POST");
    EXPECT_EQ(a.request()->body, "body");
    EXPECT_TRUE(a.keep_connection());
    // finish drops the answered request. The same assembler must then start clean for the next
    // BEGIN_REQUEST on the connection.
    a.finish();
    EXPECT_EQ(a.request(), nullptr);

    stream = encode_records(kBeginRequest, 2, begin_body(1, 0)) + params(2, encode_name_value("QUERY_STRING", "n=2")) +
             encode_records(kStdin, 2, {});
    EXPECT_EQ(feed_all(a, stream).back(), Action::Respond);
    EXPECT_EQ(a.request_id(), 2);
    EXPECT_EQ(a.request()->variable("QUERY_STRING"), "n=2");
    // REQUEST_METHOD from the first request must not survive. An empty STDIN leaves the body
    // absent rather than empty.
    EXPECT_FALSE(a.request()->variable("REQUEST_METHOD"));
    EXPECT_FALSE(a.request()->body);
    EXPECT_FALSE(a.keep_connection());
}

TEST(FastcgiAssembler, ControlRecordsAreAnsweredAndKeepTheStreamAligned) {
    using Records = std::vector<std::tuple<uint8_t, uint16_t, std::string>>;
    // Holds an unknown name and a duplicate. The expected reply answers each known name once, with
    // the max-connections value taken from the assembler's second constructor argument.
    const std::string get_values = encode_name_value("FCGI_MAX_CONNS", "") + encode_name_value("FCGI_MPXS_CONNS", "") +
                                   encode_name_value("FCGI_UNHEARD_OF", "") + encode_name_value("FCGI_MAX_CONNS", "");
    struct Case {
        const char* what;
        std::string stream;
        Action last;
        Records reply;
    };
    const Case cases[] = {
        {"authorizer role", begin(1, false, 2), Action::Close, {{kEndRequest, 1, end_body(0, kProtocolUnknownRole)}}},
        {"authorizer role on a kept connection", begin(1, true, 2), Action::None,
         {{kEndRequest, 1, end_body(0, kProtocolUnknownRole)}}},
        {"abort", begin(1) + encode_records(kAbortRequest, 1, {}), Action::Close,
         {{kEndRequest, 1, end_body(0, kProtocolRequestComplete)}}},
        {"abort on a kept connection", begin(1, true) + encode_records(kAbortRequest, 1, {}), Action::None,
         {{kEndRequest, 1, end_body(0, kProtocolRequestComplete)}}},
        {"abort of another request", begin(1) + encode_records(kAbortRequest, 2, {}), Action::None, {}},
        {"get values", encode_records(kGetValues, 0, get_values), Action::None,
         {{kGetValuesResult, 0,
           encode_name_value("FCGI_MAX_CONNS", "7") + encode_name_value("FCGI_MPXS_CONNS", "0")}}},
        {"get values under a request id", encode_records(kGetValues, 3, get_values), Action::None, {}},
        {"unknown type", encode_records(200, 1, "x"), Action::None, {{kUnknownType, 0, std::string("\xc8\0\0\0\0\0\0\0", 8)}}},
        {"a type only a responder sends", encode_records(kStdout, 0, "x"), Action::None,
         {{kUnknownType, 0, std::string("\x06\0\0\0\0\0\0\0", 8)}}},
        {"short begin body is ignored", encode_records(kBeginRequest, 1, "abc"), Action::None, {}},
        {"stdin without a request", encode_records(kStdin, 1, {}), Action::None, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh assembler per case, reporting 7 as its connection limit in GET_VALUES replies.
        RequestAssembler a("", 7);
        std::string reply;
        EXPECT_EQ(feed_all(a, c.stream, &reply).back(), c.last);
        EXPECT_EQ(records_of(reply), c.reply);
    }
}

// Hostile sequences on one stream, each followed by a request that must
// see only what it carried itself.
TEST(FastcgiAssembler, NothingCarriesOverToTheNextRequest) {
    const std::string clean = begin(9, true) + params(9, encode_name_value("QUERY_STRING", "clean")) +
                              encode_records(kStdin, 9, {});
    std::string forged = encode_name_value("REMOTE_ADDR", "6.6.6.6") + encode_name_value("HTTP_COOKIE", "forged");
    const std::string params_chunk(60000, 'p');
    struct Case {
        const char* what;
        std::string before;
        // The hostile request is answered only in the over-limit and other-id cases. The others
        // are abandoned before their STDIN ends.
        bool first_answered;  // the hostile request itself is answered (413)
    };
    const Case cases[] = {
        {"aborted request with a cookie and a body",
         begin(1, true) + params(1, encode_name_value("HTTP_COOKIE", "A=1")) + encode_records(kStdin, 1, "body A") +
             encode_records(kAbortRequest, 1, {}),
         false},
        {"unfinished request replaced by a new BEGIN_REQUEST",
         begin(9, true) + params(9, encode_name_value("HTTP_COOKIE", "A=1")) + encode_records(kStdin, 9, "body A"), false},
        {"unfinished request under another id",
         begin(4, true) + params(4, encode_name_value("HTTP_COOKIE", "A=1")) + encode_records(kStdin, 4, "body A"), false},
        {"parameters over the limit, then bytes that decode as variables",
         begin(1, true) + encode_records(kParams, 1, params_chunk) + encode_records(kParams, 1, params_chunk) +
             encode_records(kParams, 1, forged) + encode_records(kParams, 1, {}) + encode_records(kStdin, 1, "b") +
             encode_records(kStdin, 1, {}),
         true},
        {"records of another request id",
         begin(1, true) + encode_records(kParams, 2, forged) + encode_records(kStdin, 2, "x") +
             encode_records(kStdin, 2, {}) + encode_records(kAbortRequest, 2, {}) + encode_records(kParams, 1, {}) +
             encode_records(kStdin, 1, {}),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RequestAssembler a("", 1);
        std::vector<Action> actions = feed_all(a, c.before);
        size_t answered = 0;
        for (Action action : actions) answered += action == Action::Respond;
        EXPECT_EQ(answered, c.first_answered ? 1u : 0u);
        if (c.first_answered) {
            // The case is picked by its name. The over-limit request is answered as too large, and
            // none of the forged pairs become variables.
            if (std::string(c.what).find("limit") != std::string::npos) {
                EXPECT_TRUE(a.too_large());
                EXPECT_FALSE(a.request()->variable("REMOTE_ADDR"));
            } else {
                // Records under id 2 were ignored, so request 1 is answered with no variables and
                // no body.
                EXPECT_EQ(a.request_id(), 1);
                EXPECT_TRUE(a.request()->variables.empty());
                EXPECT_FALSE(a.request()->body);
            }
            a.finish();
        }
        // Whatever came before, the clean request must finish on its own id, with exactly its one
        // variable and no size flag carried over.
        EXPECT_EQ(feed_all(a, clean).back(), Action::Respond);
        ASSERT_NE(a.request(), nullptr);
        EXPECT_FALSE(a.too_large());
        EXPECT_EQ(a.request_id(), 9);
        EXPECT_EQ(a.request()->variables.size(), 1u);
        EXPECT_EQ(a.request()->variable("QUERY_STRING"), "clean");
        EXPECT_FALSE(a.request()->body);
    }
}

TEST(FastcgiAssembler, OversizedRequestsAre413) {
    std::string chunk(60000, 'p');
    // Two 60000-byte chunks give 120000 parameter bytes, past the parameter limit.
    std::string big_params = encode_records(kParams, 1, chunk) + encode_records(kParams, 1, chunk);
    std::string big_body;
    // 129 records of 65535 bytes make 8454015 bytes, just over 8388608.
    for (int i = 0; i < 129; ++i) big_body += encode_records(kStdin, 1, std::string(65535, 'b'));  // > 8 MiB
    for (const std::string* extra : {&big_params, &big_body}) {
        std::string stream = begin(1) + *extra + encode_records(kParams, 1, {}) + encode_records(kStdin, 1, "tail") +
                             encode_records(kStdin, 1, {});
        RequestAssembler a("", 1);
        // An oversized request is still read to its end and answered. The request is marked too
        // large and its body is dropped.
        EXPECT_EQ(feed_all(a, stream).back(), Action::Respond);
        EXPECT_TRUE(a.too_large());
        EXPECT_FALSE(a.request()->body);
    }
}

TEST(FastcgiAssembler, NameValueEdgeCases) {
    // Empty names are dropped, the first value of a name wins, and a pair
    // whose lengths run past the stream ends decoding without harm.
    std::string bytes = encode_name_value("", "nameless") + encode_name_value("A", "1") + encode_name_value("A", "2") +
                        encode_name_value("B", "") + std::string("\x81\x00\x00\x00\x05", 5) + "AAAA";
    RequestAssembler a("", 1);
    EXPECT_EQ(feed_all(a, begin(1) + params(1, bytes) + encode_records(kStdin, 1, {})).back(), Action::Respond);
    EXPECT_EQ(a.request()->variables.size(), 2u);
    EXPECT_EQ(a.request()->variable("A"), "1");
    EXPECT_EQ(a.request()->variable("B"), "");
}

TEST(FastcgiAssembler, AnswersUnderTheRequestIdOfBeginRequest) {
    RequestAssembler a("", 1);
    // 513 does not fit in one byte, so both bytes of the request id must be carried through to the
    // answer.
    std::string stream = begin(513) + params(513, encode_name_value("A", "1")) + encode_records(kStdin, 513, {});
    EXPECT_EQ(feed_all(a, stream).back(), Action::Respond);
    EXPECT_EQ(a.request_id(), 513);
    std::string answer = encode_response(a.request_id(), "Status: 200 OK\r\n\r\n", "hi");
    SplitResult first = split_record(answer);
    ASSERT_EQ(first.status, SplitStatus::Complete);
    EXPECT_EQ(first.record.header.request_id, 513);
    a.finish();
    EXPECT_EQ(a.request(), nullptr);
    // Without a BEGIN_REQUEST an empty STDIN answers nothing.
    EXPECT_EQ(feed_all(a, encode_records(kStdin, 513, {})).back(), Action::None);
}

TEST(FastcgiAssembler, ResponseRecords) {
    std::string body(20000, 'r');
    // The 18-byte header goes alone in the first STDOUT record. The 20000-byte body goes out in
    // pieces of at most 8192 bytes: 8192, 8192 and 3616. An empty STDOUT closes the stream, and
    // END_REQUEST follows.
    std::string answer = encode_response(9, "Status: 200 OK\r\n\r\n", body);
    std::vector<std::pair<uint8_t, size_t>> records;
    std::string_view rest = answer;
    while (!rest.empty()) {
        SplitResult s = split_record(rest);
        ASSERT_EQ(s.status, SplitStatus::Complete);
        EXPECT_EQ(s.record.header.request_id, 9);
        records.emplace_back(s.record.header.type, s.record.content.size());
        rest.remove_prefix(s.consumed);
    }
    std::vector<std::pair<uint8_t, size_t>> expected = {
        {kStdout, 18}, {kStdout, 8192}, {kStdout, 8192}, {kStdout, 3616}, {kStdout, 0}, {kEndRequest, 8}};
    EXPECT_EQ(records, expected);
}

TEST(FastcgiClients, AllowedList) {
    // Each address becomes one 32-bit value with its first octet in the high byte.
    EXPECT_EQ(parse_allowed_clients("127.0.0.1"), (std::vector<uint32_t>{0x7f000001}));
    // Spaces around entries and a trailing comma are accepted. An empty text gives an empty list,
    // not a failure.
    EXPECT_EQ(parse_allowed_clients(" 10.0.0.2 , 192.168.1.255,"), (std::vector<uint32_t>{0x0a000002, 0xc0a801ff}));
    EXPECT_EQ(parse_allowed_clients(""), std::vector<uint32_t>{});
    // A bad octet, the wrong number of parts, an empty part, trailing letters, a host name, or
    // four digits in one octet each make the whole list fail.
    for (const char* bad : {"256.0.0.1", "1.2.3", "1.2.3.4.5", "a.b.c.d", "1.2.3.4x", "1..2.3", "localhost", "1.2.3.0004"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_allowed_clients(bad));
    }
}

TEST(Cgi, VariablesAreFilteredIgnoringCase) {
    // HTTP_ names, content_type and QUERY_STRING are kept whatever their case, even HTTP_ with
    // nothing after it. PATH, HOME and the entry without '=' are dropped, and the first
    // QUERY_STRING wins, which leaves five variables.
    std::vector<std::string> env = {"http_x_test=lower", "HTTP_HOST=example.org", "content_type=text/plain",
                                    "QUERY_STRING=a=1&b=2", "PATH=/usr/bin", "HOME=/root", "NOEQUALS",
                                    "HTTP_=empty suffix", "QUERY_STRING=second"};
    vok::WebRequest request("/site");
    vok::add_cgi_variables(request, env);
    EXPECT_EQ(request.variable("http_x_test"), "lower");
    EXPECT_EQ(request.variable("HTTP_HOST"), "example.org");
    EXPECT_EQ(request.variable("content_type"), "text/plain");
    EXPECT_EQ(request.variable("QUERY_STRING"), "a=1&b=2");
    EXPECT_EQ(request.variable("HTTP_"), "empty suffix");
    EXPECT_FALSE(request.variable("PATH"));
    EXPECT_FALSE(request.variable("HOME"));
    EXPECT_EQ(request.variables.size(), 5u);
}

}  // namespace
