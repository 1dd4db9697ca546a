// Feeds arbitrary bytes to the HTTP request reader as the byte stream of
// one connection: heads are found with the incremental scanner, parsed,
// and their bodies taken by length or through the chunked decoder, request
// after request, exactly as the server's event loop does. The stream is
// read twice, once whole and once in pieces whose sizes the input's first
// bytes choose; both readings must see the same requests, and every
// request must stay inside the reader's limits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "web/http_parser.h"

namespace {

namespace http = vok::http;

// Prints the message and aborts, so the fuzzer keeps the input as a crashing case.
[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Accepts uppercase letters, digits, '_' and the listed punctuation; lowercase letters and '-'
// fail, so a stored variable name may hold neither.
bool is_variable_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           (c != '\0' && std::string_view("!#$%&'*+.^`|~").find(c) != std::string_view::npos);
}

// Checks one parsed head against the reader's limits and the shape of its CGI-style variables.
void check_head(const http::RequestHead& head) {
    if (head.method.size() > http::kMaxMethodBytes || head.target.size() > http::kMaxTargetBytes ||
        head.protocol.size() > http::kMaxProtocolBytes)
        fault("request-line field over its limit");
    if (head.content_length && head.chunked) fault("both a length and chunked");
    for (const auto& [name, value] : head.variables) {
        // rfind with position 0 only matches at the start, so this is a prefix test for "HTTP_".
        if (name != "CONTENT_TYPE" && name.rfind("HTTP_", 0) != 0) fault("variable outside HTTP_ and CONTENT_TYPE");
        // The 5 is the length of the "HTTP_" prefix, which sits on top of the header name's own
        // limit.
        if (name.size() > 5 + http::kMaxHeaderNameBytes) fault("variable name over its limit");
        for (char c : name)
            if (!is_variable_char(c)) fault("variable name with a character no header name gives");
        if (name == "HTTP_CONTENT_LENGTH") fault("Content-Length stored as a variable");
        if (value.find('\r') != std::string::npos || value.find('\n') != std::string::npos ||
            value.find('\0') != std::string::npos)
            fault("line break or NUL in a header value");
        if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) fault("value not trimmed");
    }
}

// Re-encodes a body in chunks of the given size and decodes it again.
void check_chunked_round_trip(const std::string& body, size_t piece) {
    // For body "hello" and piece 2 this builds "2\r\nhe\r\n2\r\nll\r\n1\r\no\r\n0\r\n\r\n"; a
    // fresh decoder must return Complete, rebuild the body exactly and consume every byte.
    std::string encoded;
    char size_line[32];
    for (size_t at = 0; at < body.size(); at += piece) {
        size_t n = std::min(piece, body.size() - at);
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        encoded += size_line;
        encoded.append(body, at, n);
        encoded += "\r\n";
    }
    encoded += "0\r\n\r\n";
    http::ChunkedDecoder decoder;
    std::string again;
    size_t consumed = 0;
    if (decoder.feed(encoded, consumed, again) != http::ChunkedDecoder::Status::Complete || again != body ||
        consumed != encoded.size())
        fault("a chunked body does not survive encoding");
}

// Reads one connection's stream delivered in the given pieces and writes
// what the server would do with it as text lines.
std::string read_connection(std::string_view stream, const std::vector<size_t>& pieces) {
    enum class Part { Head, Body, Chunked };
    std::string log;
    std::string in;
    size_t delivered = 0;
    size_t next_piece = 0;
    Part part = Part::Head;
    http::HeadScanner scanner;
    http::RequestHead head;
    http::ChunkedDecoder chunked;
    std::string body;
    int64_t length = 0;
    for (;;) {
        // Handles everything already buffered, possibly several pipelined requests, before the
        // outer loop delivers the next piece.
        bool progress = true;
        while (progress) {
            progress = false;
            if (part == Part::Head) {
                // The whole buffer is rescanned each time, while the scanner itself persists
                // across pieces and is reset only after a request's body is taken.
                http::HeadStatus status = scanner.scan(in);
                if (status == http::HeadStatus::NeedMore) break;
                if (status == http::HeadStatus::Dropped) return log + "dropped\n";
                if (status == http::HeadStatus::Refused)
                    return log + "refused " + std::to_string(scanner.refusal().status) + "\n";
                size_t head_bytes = scanner.head_bytes();
                // The head must fit in the buffer, stay within the head limit plus one line and
                // its CRLF, and end with the empty line.
                if (head_bytes > in.size() || head_bytes > http::kMaxHeadBytes + http::kMaxLineBytes + 2 ||
                    std::string_view(in).substr(0, head_bytes).substr(head_bytes - 4) != "\r\n\r\n")
                    fault("a head that does not end with its empty line");
                http::ParsedHead parsed = http::parse_request_head(std::string_view(in).substr(0, head_bytes));
                in.erase(0, head_bytes);
                if (parsed.status == http::HeadStatus::Dropped) return log + "dropped head\n";
                if (parsed.status == http::HeadStatus::Refused)
                    return log + "refused head " + std::to_string(parsed.refusal.status) + "\n";
                if (parsed.status != http::HeadStatus::Complete) fault("parse gave NeedMore");
                head = std::move(parsed.head);
                check_head(head);
                log += head.method + " " + head.target + " " + head.protocol + " " +
                       std::to_string(head.variables.size()) + (head.keep_alive ? " keep\n" : " close\n");
                // Without a Content-Length the body is empty, so such a request logs "body 0 " and
                // the next head follows at once.
                length = head.content_length.value_or(0);
                // The 413 is decided from the declared length alone, before any body bytes are
                // read.
                if (length > http::kMaxBodyBytes) return log + "413\n";
                if (head.chunked) {
                    part = Part::Chunked;
                    chunked = http::ChunkedDecoder();
                    body.clear();
                } else {
                    part = Part::Body;
                }
                progress = true;
            } else if (part == Part::Body) {
                // A fixed-length body is taken only once all of it is buffered; until then the
                // loop waits for more input.
                if (in.size() < static_cast<size_t>(length)) break;
                log += "body " + std::to_string(length) + " " + in.substr(0, static_cast<size_t>(length)) + "\n";
                in.erase(0, static_cast<size_t>(length));
                part = Part::Head;
                // A fresh scanner for the next pipelined request, so no state from the previous
                // head carries over.
                scanner = http::HeadScanner();
                progress = true;
            } else {
                size_t consumed = 0;
                // The decoder appends decoded bytes to body and reports how many input bytes it
                // used; those are dropped from the buffer.
                http::ChunkedDecoder::Status status = chunked.feed(in, consumed, body);
                if (consumed > in.size()) fault("the decoder took more than it was given");
                in.erase(0, consumed);
                if (body.size() > static_cast<size_t>(http::kMaxBodyBytes)) fault("chunked body over its limit");
                if (status == http::ChunkedDecoder::Status::NeedMore) {
                    // NeedMore with bytes left over would leave them stuck in the buffer and stall
                    // the connection.
                    if (!in.empty()) fault("the decoder left bytes while it needs more");
                    break;
                }
                if (status == http::ChunkedDecoder::Status::Bad) return log + "chunked 400\n";
                if (status == http::ChunkedDecoder::Status::TooLarge) return log + "chunked 413\n";
                // The piece size depends on the body, from 1 to 7; a 10-byte body is re-encoded in
                // 4-byte chunks.
                check_chunked_round_trip(body, 1 + body.size() % 7);
                log += "chunked " + std::to_string(body.size()) + " " + body + "\n";
                part = Part::Head;
                scanner = http::HeadScanner();
                progress = true;
            }
        }
        // Reached only when nothing more can be read from what was delivered, so the log records
        // where the stream stopped.
        if (delivered == stream.size()) return log + "end\n";
        // With no piece sizes the stream arrives in one piece; otherwise the sizes repeat in turn,
        // e.g. {3, 5} delivers 3, 5, 3, 5 bytes.
        size_t n = pieces.empty() ? stream.size() : pieces[next_piece++ % pieces.size()];
        n = std::min(n, stream.size() - delivered);
        in.append(stream.substr(delivered, n));
        delivered += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte tells how many of the next bytes are piece sizes.
    if (size == 0) return 0;
    // At most seven piece sizes, each from 1 to 64: a size byte of 130 gives 1 + 130 % 64 = 3.
    size_t count = data[0] % 8;
    if (size < 1 + count) return 0;
    std::vector<size_t> pieces;
    for (size_t i = 0; i < count; ++i) pieces.push_back(1 + data[1 + i] % 64);
    std::string_view stream(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);
    std::string whole = read_connection(stream, {});
    std::string split = read_connection(stream, pieces);
    // The log holds every request line, body and final outcome, so any result that depends on how
    // the bytes were split shows here.
    if (whole != split) fault("the stream reads differently in pieces");
    return 0;
}
