// The request reader of the HTTP server: where heads end and what they
// say (variables, framing, keep-alive), the exact limits of lines, header
// counts and bodies, and chunked bodies arriving in any pieces.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "web/http_parser.h"

namespace vok::http {
namespace {

// Hands the scanner every byte in one call and copies out the refusal it recorded when asked.
HeadStatus scan_whole(std::string_view bytes, Refusal* refusal = nullptr) {
    HeadScanner scanner;
    HeadStatus status = scanner.scan(bytes);
    if (refusal) *refusal = scanner.refusal();
    return status;
}

// Scans the bytes as they would come one at a time.
HeadStatus scan_bytewise(std::string_view bytes) {
    HeadScanner scanner;
    HeadStatus status = HeadStatus::NeedMore;
    // Each call passes the whole prefix received so far, not only the new byte, and the loop stops
    // at the first status other than NeedMore; empty input stays NeedMore.
    for (size_t n = 1; n <= bytes.size() && status == HeadStatus::NeedMore; ++n)
        status = scanner.scan(bytes.substr(0, n));
    return status;
}

std::string headers(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "X-H: 1\r\n";
    return out;
}

TEST(HttpHeadScanner, LimitsHoldExactly) {
    struct Case {
        std::string head;
        HeadStatus status;
        int refusal;
    };
    // "GET /" and " HTTP/1.1" take 14 bytes, so 4081 filler bytes make a 4095-byte request line.
    // Each case sits at an edge: 4095-byte lines pass and 4096-byte lines fail, 100 headers pass
    // and 101 fail.
    const std::string line_4095 = "GET /" + std::string(4095 - 14, 'a') + " HTTP/1.1";
    ASSERT_EQ(line_4095.size(), 4095u);
    const Case cases[] = {
        {line_4095 + "\r\n\r\n", HeadStatus::Complete, 0},
        {"GET /a" + line_4095 + "\r\n\r\n", HeadStatus::Refused, 414},
        {"GET / HTTP/1.1\r\nX: " + std::string(4092, 'v') + "\r\n\r\n", HeadStatus::Complete, 0},
        {"GET / HTTP/1.1\r\nX: " + std::string(4093, 'v') + "\r\n\r\n", HeadStatus::Refused, 431},
        {"GET / HTTP/1.1\r\n" + headers(100) + "\r\n", HeadStatus::Complete, 0},
        {"GET / HTTP/1.1\r\n" + headers(101) + "\r\n", HeadStatus::Refused, 431},
        {"GET / HTTP/1.1\nHost: x\r\n\r\n", HeadStatus::Refused, 400},
        {"GET / HTTP/1.1\r\n\n", HeadStatus::Refused, 400},
        {"\r\nGET / HTTP/1.1\r\n\r\n", HeadStatus::Dropped, 0},
        {"GARBAGE\r\n\r\n", HeadStatus::Dropped, 0},
        {"GET / HTTP/1.1\r\nHost: x\r\n", HeadStatus::NeedMore, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head.substr(0, 40));
        Refusal refusal;
        EXPECT_EQ(scan_whole(c.head, &refusal), c.status);
        // Feeding byte by byte must reach the same status, so no limit may depend on how the bytes
        // are split.
        EXPECT_EQ(scan_bytewise(c.head), c.status);
        if (c.status == HeadStatus::Refused) {
            EXPECT_EQ(refusal.status, c.refusal);
        }
    }
}

TEST(HttpHeadScanner, CompleteHeadLeavesTheNextRequestAlone) {
    const std::string first = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
    HeadScanner scanner;
    // The bytes of the next request follow the first head; head_bytes must stop at its blank line
    // so that they stay for the next scan.
    ASSERT_EQ(scanner.scan(first + "GET /b HTTP/1.1\r\n"), HeadStatus::Complete);
    EXPECT_EQ(scanner.head_bytes(), first.size());
}

TEST(HttpParseHead, VariablesFramingAndKeepAlive) {
    // The Content-Length name matches without case and its value's surrounding spaces are dropped.
    // Headers become HTTP_ variables with dashes turned into underscores, but Content-Type has no
    // prefix, Content-Length gets no variable, and names holding an underscore are dropped.
    ParsedHead p = parse_request_head(
        "POST /x?q=1 HTTP/1.1\r\nContent-Type: text/plain\r\ncontent-length:  12 \r\nUser-Agent: t\r\n"
        "X_Skipped: 1\r\nX-Empty:\r\nConnection: Close\r\n\r\n");
    ASSERT_EQ(p.status, HeadStatus::Complete);
    const RequestHead& h = p.head;
    EXPECT_EQ(h.method, "POST");
    EXPECT_EQ(h.target, "/x?q=1");
    EXPECT_EQ(h.content_length, 12);
    EXPECT_FALSE(h.chunked);
    EXPECT_TRUE(h.keep_alive);  // the test for "close" is case-sensitive
    EXPECT_EQ(h.variable("CONTENT_TYPE"), "text/plain");
    EXPECT_EQ(h.variable("HTTP_USER_AGENT"), "t");
    EXPECT_EQ(h.variable("HTTP_X_EMPTY"), "");
    EXPECT_FALSE(h.variable("HTTP_X_SKIPPED"));
    EXPECT_FALSE(h.variable("HTTP_CONTENT_LENGTH"));

    struct KeepAlive {
        const char* head;
        bool keep_alive;
    };
    // HTTP/1.1 keeps the connection unless Connection is close, HTTP/1.0 closes it unless
    // Connection is keep-alive, and a request line without a protocol counts as HTTP/1.1.
    const KeepAlive keep[] = {
        {"GET / HTTP/1.1\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
        {"GET /\r\n\r\n", true},
    };
    for (const KeepAlive& k : keep) EXPECT_EQ(parse_request_head(k.head).head.keep_alive, k.keep_alive) << k.head;
    EXPECT_EQ(parse_request_head("GET /\r\n\r\n").head.protocol, "HTTP/1.1");
}

TEST(HttpParseHead, RefusesWhatCouldBeReadTwoWays) {
    struct Case {
        const char* headers;
        int status;
    };
    // Framing names with underscores or a space before the colon, both framings at once, differing
    // or negative lengths, folded lines and malformed names give 400; a Transfer-Encoding other
    // than chunked alone gives 501.
    const Case cases[] = {
        {"Content_Length: 5", 400},
        {"TRANSFER_ENCODING: chunked", 400},
        {"Content-Length : 5", 400},
        {"Content-Length: 5\r\nTransfer-Encoding: chunked", 400},
        {"Content-Length: 5\r\nContent-Length: 7", 400},
        {"Content-Length: -1", 400},
        {"Transfer-Encoding: gzip, chunked", 501},
        {"Transfer-Encoding: identity", 501},
        {"X-A: 1\r\n\tfolded", 400},
        {"no colon", 400},
        {": empty name", 400},
        {"X(A): 1", 400},
    };
    for (const Case& c : cases) {
        ParsedHead p = parse_request_head(std::string("POST / HTTP/1.1\r\n") + c.headers + "\r\n\r\n");
        EXPECT_EQ(p.status, HeadStatus::Refused) << c.headers;
        EXPECT_EQ(p.refusal.status, c.status) << c.headers;
    }
    // Two equal Content-Length values agree, so they pass; the chunked value matches without case.
    ParsedHead same = parse_request_head("POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(same.status, HeadStatus::Complete);
    ParsedHead chunked = parse_request_head("POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n");
    EXPECT_TRUE(chunked.head.chunked);
}

// Decodes the bytes delivered in pieces of `piece` bytes.
ChunkedDecoder::Status decode(std::string_view bytes, size_t piece, std::string& body, size_t& used) {
    ChunkedDecoder decoder;
    ChunkedDecoder::Status status = ChunkedDecoder::Status::NeedMore;
    used = 0;
    // A feed may consume fewer bytes than offered, so the next piece starts at the first
    // unconsumed byte; used ends as the count the decoder took.
    while (status == ChunkedDecoder::Status::NeedMore && used < bytes.size()) {
        size_t consumed = 0;
        status = decoder.feed(bytes.substr(used, piece), consumed, body);
        used += consumed;
    }
    return status;
}

TEST(HttpChunkedDecoder, DecodesInAnyPiecesAndStopsAtTheEnd) {
    // The chunk extension and the trailer line are skipped, and NEXT after the final blank line is
    // never consumed, whatever the piece size.
    const std::string chunked = "4\r\nbody\r\n3;name=\"v\"\r\nabc\r\n0\r\nX-T: 1\r\n\r\nNEXT";
    for (size_t piece : {1u, 2u, 5u, 100u}) {
        std::string body;
        size_t used = 0;
        EXPECT_EQ(decode(chunked, piece, body, used), ChunkedDecoder::Status::Complete);
        EXPECT_EQ(body, "bodyabc");
        EXPECT_EQ(chunked.substr(used), "NEXT");
    }
}

TEST(HttpChunkedDecoder, BodyLimitIsExact) {
    const std::string limit_hex = "800000";  // 8 MiB
    std::string body;
    size_t used = 0;
    // The chunk size 0x800000 is 8388608 bytes and the chunk holds kMaxBodyBytes bytes, so this
    // single chunk is expected to sit exactly at the limit.
    std::string whole = limit_hex + "\r\n" + std::string(kMaxBodyBytes, 'x') + "\r\n0\r\n\r\n";
    EXPECT_EQ(decode(whole, whole.size(), body, used), ChunkedDecoder::Status::Complete);
    body.clear();
    std::string over = "1\r\nx\r\n" + limit_hex + "\r\n";
    // After 1 byte, a header announcing the limit again makes 8388609 bytes, refused as soon as
    // that header is read with no data behind it.
    EXPECT_EQ(decode(over, over.size(), body, used), ChunkedDecoder::Status::TooLarge);
    body.clear();
    std::string trailers = "0\r\n";
    for (int i = 0; i <= kMaxTrailerLines; ++i) trailers += "T: 1\r\n";
    // kMaxTrailerLines + 1 trailer lines, fed in 7-byte pieces, are one too many.
    EXPECT_EQ(decode(trailers + "\r\n", 7, body, used), ChunkedDecoder::Status::Bad);
}

}  // namespace
}  // namespace vok::http
