// The FastCGI responder: scripts run for a web server that speaks FastCGI
// 1.0, over TCP (connections served by a pool of threads, any number of
// requests on a kept connection) or over standard input and output (one
// request at a time). Only the responder role is served and a connection
// carries one request at a time.
//
// The record layer and the request assembly below are pure functions of
// their input bytes, so tests and the fuzzer drive them without sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/web_request.h"

namespace vok {

namespace fcgi {

// Record types.
inline constexpr uint8_t kBeginRequest = 1;
inline constexpr uint8_t kAbortRequest = 2;
inline constexpr uint8_t kEndRequest = 3;
inline constexpr uint8_t kParams = 4;
inline constexpr uint8_t kStdin = 5;
inline constexpr uint8_t kStdout = 6;
inline constexpr uint8_t kData = 8;
inline constexpr uint8_t kGetValues = 9;
inline constexpr uint8_t kGetValuesResult = 10;
inline constexpr uint8_t kUnknownType = 11;

inline constexpr uint8_t kVersion = 1;
inline constexpr uint16_t kRoleResponder = 1;
// Request id of the management records (GET_VALUES and the answers to it).
inline constexpr uint16_t kManagementId = 0;
// Protocol status of END_REQUEST.
inline constexpr uint8_t kProtocolRequestComplete = 0;
inline constexpr uint8_t kProtocolUnknownRole = 3;
inline constexpr size_t kHeaderBytes = 8;
// The most content one record can carry (its length field is 16 bits).
inline constexpr size_t kMaxRecordContent = 65535;
// Response bodies go out in STDOUT records of this much content.
inline constexpr size_t kBodyPieceBytes = 8192;
// The parameter stream of one request may not pass this; the buffer that
// collects it starts small and doubles up to it.
inline constexpr size_t kMaxParamBytes = 65536;
inline constexpr size_t kParamBufferStart = 4096;
// Request bodies are held in memory up to this size.
inline constexpr size_t kMaxBodyBytes = 8388608;

struct RecordHeader {
    uint8_t version = 0;
    uint8_t type = 0;
    uint16_t request_id = 0;
    uint16_t content_length = 0;
    uint8_t padding_length = 0;
};

// Reads the 8 header bytes at the front of `bytes` (which must hold them).
RecordHeader decode_header(std::string_view bytes);

struct Record {
    RecordHeader header;
    std::string_view content;  // points into the stream that was split
};

enum class SplitStatus { Complete, NeedMore, BadVersion };

struct SplitResult {
    SplitStatus status = SplitStatus::NeedMore;
    Record record;
    size_t consumed = 0;  // header, content and padding of a complete record
};

// Takes one record off the front of a byte stream: Complete with the record
// when header, content and padding are all there; NeedMore when the stream
// stops short; BadVersion when the version byte is not 1.
SplitResult split_record(std::string_view stream);

// Decodes name-value pairs (one- or four-byte lengths) until the bytes run
// out or a pair does not fit in what is left.
std::vector<std::pair<std::string_view, std::string_view>> decode_name_values(std::string_view bytes);

// One name-value pair in the wire form (the short length form below 128).
std::string encode_name_value(std::string_view name, std::string_view value);

// The bytes of `content` as records of `type`: at most 65535 content bytes
// each, padded with zero bytes to a multiple of 8. Empty content gives one
// empty record.
std::string encode_records(uint8_t type, uint16_t request_id, std::string_view content);

// END_REQUEST with the application and protocol status.
std::string encode_end_request(uint16_t request_id, uint32_t app_status, uint8_t protocol_status);

// What the front end must do after a record was fed. Whatever the
// assembler put in the reply goes out first in every case.
enum class Action {
    None,     // read on
    Respond,  // the current request is complete: answer it, then finish()
    Close,    // the request ended without the keep-connection flag: end the connection
};

// Builds requests out of records, one request at a time. Every
// BEGIN_REQUEST starts from nothing (an unfinished request is dropped);
// records of any other request id are ignored, and ABORT_REQUEST ends the
// open request. A parameter stream or
// body over its limit fails the request: the rest of it is read and
// dropped, and the request is answered with 413.
class RequestAssembler {
public:
    // `capacity`: the connections (and so requests) the front end serves
    // at once, as GET_VALUES reports it.
    RequestAssembler(std::string root, uint32_t capacity);

    // Takes one record. The records the protocol answers at once
    // (END_REQUEST for a refused or aborted request, GET_VALUES_RESULT,
    // UNKNOWN_TYPE) are appended to `reply`.
    Action feed(const Record& record, std::string& reply);

    // The open request, or null between requests.
    WebRequest* request() const { return request_.get(); }
    // The request id to answer with: that of the open request's BEGIN_REQUEST.
    uint16_t request_id() const { return request_id_; }
    bool keep_connection() const { return keep_connection_; }
    // True when the request is to get the 413 answer instead of a script run.
    bool too_large() const { return too_large_; }

    // Ends the answered request.
    void finish();

private:
    void start_request(uint16_t request_id, bool keep_connection);
    void decode_params();
    void answer_get_values(std::string_view query, std::string& reply) const;

    std::string root_;
    uint32_t capacity_;
    std::unique_ptr<WebRequest> request_;
    uint16_t request_id_ = 0;
    bool keep_connection_ = false;
    bool params_done_ = false;  // the empty PARAMS record was seen
    bool too_large_ = false;
    std::string params_;  // collected PARAMS bytes not yet decoded
};

// UNKNOWN_TYPE naming a record type the responder does not take.
std::string encode_unknown_type(uint8_t type);

// The body of the answer to an oversized request (status 413, plain text).
inline constexpr std::string_view kTooLargeBody = "413 请求过大\n";

// The records answering a request: the header block as STDOUT, the body in
// STDOUT records of 8192 content bytes, an empty STDOUT and END_REQUEST
// with both statuses 0, all under the request id.
std::string encode_response(uint16_t request_id, std::string_view header_block, std::string_view body);

// A comma-separated list of dotted IPv4 addresses (spaces around entries
// allowed) as addresses in host order; nothing when an entry is not one.
std::optional<std::vector<uint32_t>> parse_allowed_clients(std::string_view text);
// One dotted IPv4 address in host order.
std::optional<uint32_t> parse_ipv4(std::string_view text);

}  // namespace fcgi

// Where and for whom the TCP responder listens.
struct FastcgiListen {
    std::string address = "127.0.0.1";  // dotted IPv4; "0.0.0.0" for every interface
};

// Serves FastCGI over TCP on the port forever. Returns 2 when the listener
// cannot be opened, the address or VOK_FCGI_ALLOWED is not valid, or the
// connection pool cannot start.
int serve_fastcgi_tcp(int port, const char* root, const FastcgiListen& listen = {});

// Serves FastCGI over standard input and output until input ends, the
// stream is malformed or VOK_FCGI_MAXREQ requests were answered; 0 then.
int serve_fastcgi_stdio(const char* root);

}  // namespace vok
