// The request side of HTTP/1.1 as pure functions over bytes, so that the
// server's event loop, its workers and the fuzzer share one reading of
// every request: a scanner that finds where a head ends as bytes arrive
// (refusing heads that grow past their limits or use bare line feeds), a
// parser of a whole head into the request's fields and CGI-style
// variables, and a decoder of chunked bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vok::http {

// The longest request line or header line, CR LF not counted.
inline constexpr size_t kMaxLineBytes = 4095;
// The whole head may not grow past this, nor hold more header lines.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;
inline constexpr int kMaxHeaderLines = 100;
// Longest header name kept in a variable name, in bytes.
inline constexpr size_t kMaxHeaderNameBytes = 127;
// Request bodies are held in memory up to this size, chunked or not.
inline constexpr int64_t kMaxBodyBytes = 8 * 1024 * 1024;
// Request-line fields are cut to these sizes.
inline constexpr size_t kMaxMethodBytes = 15;
inline constexpr size_t kMaxTargetBytes = 1023;
inline constexpr size_t kMaxProtocolBytes = 15;
// A chunk-size line (with its extensions) and the trailer section of a
// chunked body.
inline constexpr size_t kMaxChunkLineBytes = 1024;
inline constexpr size_t kMaxTrailerBytes = 8 * 1024;
inline constexpr int kMaxTrailerLines = 32;

// A decimal number of digits only (Content-Length, byte ranges); values
// past the 64-bit range saturate. Nothing for empty text or another byte.
std::optional<int64_t> parse_decimal(std::string_view text);

// What reading a head came to.
enum class HeadStatus {
    NeedMore,  // the head is not complete yet
    Complete,  // a whole head, within every limit
    Refused,   // answer the refusal's status and close
    Dropped,   // close without an answer (not a request at all)
};

// A status the server answers before closing, with its reason phrase.
struct Refusal {
    int status = 400;
    const char* reason = "Bad Request";
};

// Finds the end of a head in a connection's bytes as they arrive. Each
// call looks only at the bytes after those it has seen, so a head that
// trickles in one byte at a time costs no more than one that comes whole.
class HeadScanner {
public:
    // `bytes` starts where the head starts and holds at least the bytes
    // passed before.
    HeadStatus scan(std::string_view bytes);
    // After Complete: the head's length, its empty line included.
    size_t head_bytes() const { return head_bytes_; }
    // After Refused.
    Refusal refusal() const { return refusal_; }
    // True once the first byte of a head has been seen.
    bool started() const { return seen_ > 0; }

private:
    HeadStatus refuse(int status, const char* reason);

    HeadStatus status_ = HeadStatus::NeedMore;
    size_t seen_ = 0;        // bytes looked at
    size_t line_start_ = 0;  // where the current line starts
    int lines_ = 0;          // complete lines, the request line included
    size_t head_bytes_ = 0;
    Refusal refusal_;
};

// A parsed head. The variables are CONTENT_TYPE and HTTP_<NAME> in the
// order sent (a request keeps the first value stored under a name).
struct RequestHead {
    std::string method;
    std::string target;
    std::string protocol = "HTTP/1.1";
    std::vector<std::pair<std::string, std::string>> variables;
    std::optional<int64_t> content_length;  // Content-Length, when sent
    bool chunked = false;                   // Transfer-Encoding: chunked
    bool keep_alive = true;                 // by the protocol and Connection
    bool expect_continue = false;           // Expect holds "100-continue"

    // The first value stored under a variable name.
    std::optional<std::string_view> variable(std::string_view name) const;
};

struct ParsedHead {
    HeadStatus status = HeadStatus::Dropped;  // Complete, Refused or Dropped
    Refusal refusal;
    RequestHead head;
};

// Parses a complete head as HeadScanner delimited it (CR LF line ends,
// the empty line last). Framing headers count only under their exact
// names (any case); a variant with "_" of Content-Length or
// Transfer-Encoding is refused, and any other header whose name holds "_"
// is dropped, so that no name can stand in for another's variable.
ParsedHead parse_request_head(std::string_view head);

// Decodes a chunked body as its bytes arrive.
class ChunkedDecoder {
public:
    enum class Status { NeedMore, Complete, Bad, TooLarge };

    // Decodes from the start of `bytes`, appending the data to `body`;
    // `consumed` tells how many bytes it took (all of them unless the body
    // ended within them). After Complete, Bad or TooLarge it takes no more.
    Status feed(std::string_view bytes, size_t& consumed, std::string& body);

private:
    enum class Part { Size, Data, DataEnd, Trailer, Done };

    Status line_ended(std::string& body);

    Part part_ = Part::Size;
    Status status_ = Status::NeedMore;
    std::string line_;      // the line being read, CR LF not included
    int64_t remaining_ = 0;  // data bytes left in the current chunk
    size_t trailer_bytes_ = 0;
    int trailer_lines_ = 0;
};

}  // namespace vok::http
