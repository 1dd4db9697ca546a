// The FastCGI responder. The record layer (splitting, name-value pairs,
// encoding) and the request assembly are pure; the TCP server and the
// standard-stream loop around them only move bytes.
// Sections: the record layer; request assembly; client addresses; the TCP
// server; the standard-stream responder.
#include "web/fastcgi.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/limits.h"
#include "platform/connection_io.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "web/connection_pool.h"
#include "web/listener.h"
#include "web/response_head.h"

namespace vok {

namespace fcgi {

// ---------------------------------------------------------------------------
// The record layer

RecordHeader decode_header(std::string_view bytes) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    RecordHeader h;
    h.version = byte(0);
    h.type = byte(1);
    h.request_id = static_cast<uint16_t>(byte(2) << 8 | byte(3));
    h.content_length = static_cast<uint16_t>(byte(4) << 8 | byte(5));
    h.padding_length = byte(6);
    return h;
}

SplitResult split_record(std::string_view stream) {
    SplitResult result;
    if (stream.size() < kHeaderBytes) return result;
    RecordHeader h = decode_header(stream);
    if (h.version != kVersion) {
        result.status = SplitStatus::BadVersion;
        return result;
    }
    size_t total = kHeaderBytes + h.content_length + h.padding_length;
    if (stream.size() < total) return result;
    result.status = SplitStatus::Complete;
    result.record.header = h;
    result.record.content = stream.substr(kHeaderBytes, h.content_length);
    result.consumed = total;
    return result;
}

namespace {

// Reads one length of a name-value pair at `pos`; false when the bytes run out.
bool read_length(std::string_view bytes, size_t& pos, size_t& length) {
    if (pos >= bytes.size()) return false;
    uint8_t first = static_cast<uint8_t>(bytes[pos]);
    if (first < 0x80) {
        length = first;
        pos += 1;
        return true;
    }
    if (bytes.size() - pos < 4) return false;
    length = (static_cast<size_t>(first & 0x7f) << 24) | (static_cast<size_t>(static_cast<uint8_t>(bytes[pos + 1])) << 16) |
             (static_cast<size_t>(static_cast<uint8_t>(bytes[pos + 2])) << 8) | static_cast<uint8_t>(bytes[pos + 3]);
    pos += 4;
    return true;
}

void append_length(std::string& out, size_t length) {
    if (length < 0x80) {
        out += static_cast<char>(length);
        return;
    }
    out += static_cast<char>(0x80 | ((length >> 24) & 0x7f));
    out += static_cast<char>((length >> 16) & 0xff);
    out += static_cast<char>((length >> 8) & 0xff);
    out += static_cast<char>(length & 0xff);
}

void append_header(std::string& out, uint8_t type, uint16_t request_id, size_t content_length, size_t padding) {
    out += static_cast<char>(kVersion);
    out += static_cast<char>(type);
    out += static_cast<char>(request_id >> 8);
    out += static_cast<char>(request_id & 0xff);
    out += static_cast<char>((content_length >> 8) & 0xff);
    out += static_cast<char>(content_length & 0xff);
    out += static_cast<char>(padding);
    out += '\0';
}

}  // namespace

std::vector<std::pair<std::string_view, std::string_view>> decode_name_values(std::string_view bytes) {
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t name_length = 0;
        size_t value_length = 0;
        if (!read_length(bytes, pos, name_length) || !read_length(bytes, pos, value_length)) break;
        size_t left = bytes.size() - pos;
        if (name_length > left || value_length > left - name_length) break;
        pairs.emplace_back(bytes.substr(pos, name_length), bytes.substr(pos + name_length, value_length));
        pos += name_length + value_length;
    }
    return pairs;
}

std::string encode_name_value(std::string_view name, std::string_view value) {
    std::string out;
    append_length(out, name.size());
    append_length(out, value.size());
    out += name;
    out += value;
    return out;
}

std::string encode_records(uint8_t type, uint16_t request_id, std::string_view content) {
    std::string out;
    do {
        size_t take = std::min(content.size(), kMaxRecordContent);
        size_t padding = (8 - take % 8) % 8;
        append_header(out, type, request_id, take, padding);
        out.append(content.substr(0, take));
        out.append(padding, '\0');
        content.remove_prefix(take);
    } while (!content.empty());
    return out;
}

std::string encode_end_request(uint16_t request_id, uint32_t app_status, uint8_t protocol_status) {
    std::string body(8, '\0');
    body[0] = static_cast<char>(app_status >> 24);
    body[1] = static_cast<char>((app_status >> 16) & 0xff);
    body[2] = static_cast<char>((app_status >> 8) & 0xff);
    body[3] = static_cast<char>(app_status & 0xff);
    body[4] = static_cast<char>(protocol_status);
    return encode_records(kEndRequest, request_id, body);
}

std::string encode_response(uint16_t request_id, std::string_view header_block, std::string_view body) {
    std::string out = encode_records(kStdout, request_id, header_block);
    out.reserve(out.size() + body.size() + body.size() / kBodyPieceBytes * kHeaderBytes + 64);
    for (size_t at = 0; at < body.size(); at += kBodyPieceBytes)
        out += encode_records(kStdout, request_id, body.substr(at, kBodyPieceBytes));
    out += encode_records(kStdout, request_id, {});
    out += encode_end_request(request_id, 0, 0);
    return out;
}

std::string encode_unknown_type(uint8_t type) {
    std::string body(8, '\0');
    body[0] = static_cast<char>(type);
    return encode_records(kUnknownType, kManagementId, body);
}

// ---------------------------------------------------------------------------
// Request assembly

namespace {

// The variables GET_VALUES may ask about that the responder answers.
constexpr std::string_view kMaxConnsName = "FCGI_MAX_CONNS";
constexpr std::string_view kMaxReqsName = "FCGI_MAX_REQS";
constexpr std::string_view kMultiplexName = "FCGI_MPXS_CONNS";

uint16_t read_u16(std::string_view bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) << 8 | static_cast<uint8_t>(bytes[at + 1]));
}

}  // namespace

RequestAssembler::RequestAssembler(std::string root, uint32_t capacity)
    : root_(std::move(root)), capacity_(capacity) {}

void RequestAssembler::start_request(uint16_t request_id, bool keep_connection) {
    request_ = std::make_unique<WebRequest>(root_.c_str());
    request_id_ = request_id;
    keep_connection_ = keep_connection;
    params_done_ = false;
    too_large_ = false;
    params_.clear();
}

void RequestAssembler::finish() {
    request_.reset();
    params_done_ = false;
    too_large_ = false;
    // Keep the collecting buffer from holding on to a large allocation.
    std::string().swap(params_);
}

// The request starts without variables, so the first value of a name is
// the one kept; the set of names seen keeps that check linear in the
// number of pairs however many a stream packs in.
void RequestAssembler::decode_params() {
    auto pairs = decode_name_values(params_);
    std::unordered_set<std::string_view> seen;
    seen.reserve(pairs.size());
    request_->variables.reserve(pairs.size());
    for (const auto& [name, value] : pairs)
        if (!name.empty() && seen.insert(name).second) request_->variables.emplace_back(name, value);
    params_done_ = true;
    std::string().swap(params_);
}

void RequestAssembler::answer_get_values(std::string_view query, std::string& reply) const {
    const std::string capacity = std::to_string(capacity_);
    std::string content;
    bool answered[3] = {};
    for (const auto& [name, value] : decode_name_values(query)) {
        int which = name == kMaxConnsName ? 0 : name == kMaxReqsName ? 1 : name == kMultiplexName ? 2 : -1;
        if (which < 0 || answered[which]) continue;
        answered[which] = true;
        content += encode_name_value(name, which == 2 ? std::string_view("0") : std::string_view(capacity));
    }
    reply += encode_records(kGetValuesResult, kManagementId, content);
}

Action RequestAssembler::feed(const Record& record, std::string& reply) {
    const uint16_t id = record.header.request_id;
    std::string_view content = record.content;
    const bool current = request_ && id == request_id_;
    switch (record.header.type) {
    case kBeginRequest: {
        if (content.size() < 8) return Action::None;
        // Whatever request was still open is dropped: a connection carries
        // one request at a time, and a web server that begins another has
        // given up on it.
        const bool keep = (static_cast<uint8_t>(content[2]) & 1) != 0;
        if (read_u16(content, 0) != kRoleResponder) {
            finish();
            reply += encode_end_request(id, 0, kProtocolUnknownRole);
            return keep ? Action::None : Action::Close;
        }
        start_request(id, keep);
        return Action::None;
    }
    case kAbortRequest: {
        if (!current) return Action::None;
        const bool keep = keep_connection_;
        finish();
        reply += encode_end_request(id, 0, kProtocolRequestComplete);
        return keep ? Action::None : Action::Close;
    }
    case kParams:
        if (!current || params_done_) return Action::None;
        if (content.empty()) {
            if (too_large_) {
                params_done_ = true;
            } else {
                decode_params();
            }
            return Action::None;
        }
        if (too_large_) return Action::None;
        if (params_.size() + content.size() > kMaxParamBytes) {
            too_large_ = true;
            std::string().swap(params_);
            return Action::None;
        }
        if (params_.capacity() < kParamBufferStart) params_.reserve(kParamBufferStart);
        params_.append(content);
        return Action::None;
    case kStdin:
        if (!current) return Action::None;
        if (content.empty()) {
            if (!params_done_ && !too_large_) decode_params();
            return Action::Respond;
        }
        if (too_large_) return Action::None;
        if ((request_->body ? request_->body->size() : 0) + content.size() > kMaxBodyBytes) {
            too_large_ = true;
            request_->body.reset();
            return Action::None;
        }
        if (!request_->body) request_->body.emplace();
        request_->body->append(content);
        return Action::None;
    case kGetValues:
        if (id == kManagementId) answer_get_values(content, reply);
        return Action::None;
    case kData:
        // The filter role's second stream; a responder has no use for it.
        return Action::None;
    default:
        reply += encode_unknown_type(record.header.type);
        return Action::None;
    }
}

// ---------------------------------------------------------------------------
// Client addresses

std::optional<uint32_t> parse_ipv4(std::string_view text) {
    uint32_t address = 0;
    int parts = 0;
    size_t pos = 0;
    while (parts < 4) {
        size_t digits = 0;
        uint32_t part = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 3) {
            part = part * 10 + static_cast<uint32_t>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || part > 255) return std::nullopt;
        address = address << 8 | part;
        ++parts;
        if (parts < 4) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
    }
    if (pos != text.size()) return std::nullopt;
    return address;
}

std::optional<std::vector<uint32_t>> parse_allowed_clients(std::string_view text) {
    std::vector<uint32_t> addresses;
    while (true) {
        size_t comma = text.find(',');
        std::string_view entry = text.substr(0, comma);
        while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
        if (!entry.empty()) {
            std::optional<uint32_t> address = parse_ipv4(entry);
            if (!address) return std::nullopt;
            addresses.push_back(*address);
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return addresses;
}

}  // namespace fcgi

namespace {

// ---------------------------------------------------------------------------
// The TCP server

// Bytes asked of the socket per receive.
constexpr size_t kReceiveBytes = 16384;
// A connection keeps its reply buffer between requests up to this size.
constexpr size_t kKeptReplyBytes = 65536;

constexpr const char* kMsgStarted = "Vok语言 %s 正在监听 %s:%d，根目录 %s\n";
constexpr const char* kMsgIdle = "[vok] FastCGI 连接空闲 %d 秒，已断开\n";
constexpr const char* kMsgFirstRecord = "[vok] FastCGI 读首包失败，错误码 %d\n";
constexpr const char* kMsgBadAddress = "监听地址无效：%s\n";
constexpr const char* kMsgBadAllowed = "VOK_FCGI_ALLOWED 无效：%s\n";
constexpr const char* kNoRoot = "（未指定）";
// 127.0.0.1 in host order.
constexpr uint32_t kLoopbackAddress = 0x7f000001;

// The records answering the assembled request: the fixed 413 answer for
// one that was too large, else what its script run gives.
std::string answer_request(const fcgi::RequestAssembler& assembler) {
    if (assembler.too_large()) {
        const HeadLine lines[] = {{"Content-Type", kPlainTextContentType}};
        return fcgi::encode_response(assembler.request_id(), write_head(HeadForm::gateway(), {413}, lines),
                                     fcgi::kTooLargeBody);
    }
    WebResponse response;
    run_web_script(*assembler.request(), response);
    return fcgi::encode_response(assembler.request_id(),
                                 write_script_head(HeadForm::gateway(), *assembler.request(), response), response.body);
}

// One connection's record stream, served in turns on the pool: every
// complete record is handled as it arrives, and the turn ends when the
// client has sent nothing more yet.
class FastcgiConnection : public PooledConnection {
public:
    FastcgiConnection(platform::Socket socket, const std::string& root)
        : PooledConnection(std::move(socket)), assembler_(root, kMaxParkedConnections) {}

    Turn serve() override {
        for (;;) {
            fcgi::SplitResult split = fcgi::split_record(std::string_view(buffer_).substr(consumed_));
            if (split.status == fcgi::SplitStatus::BadVersion) return Turn::Close;
            if (split.status == fcgi::SplitStatus::Complete) {
                consumed_ += split.consumed;
                if (!handle(split.record)) return Turn::Close;
                continue;
            }
            // A record is at most 8 + 65535 + 255 bytes, so the buffer
            // never holds much more than one.
            buffer_.erase(0, consumed_);
            consumed_ = 0;
            const size_t had = buffer_.size();
            buffer_.resize(had + kReceiveBytes);
            platform::Received r = platform::receive_ready(socket(), buffer_.data() + had, kReceiveBytes);
            buffer_.resize(had + r.bytes);
            switch (r.status) {
            case platform::ReceiveStatus::Data: received_ = true; break;
            case platform::ReceiveStatus::TimedOut:
                // Nothing more yet. A connection that waits between
                // requests keeps no buffer.
                if (buffer_.empty()) std::string().swap(buffer_);
                return Turn::Wait;
            case platform::ReceiveStatus::Closed: return Turn::Close;
            case platform::ReceiveStatus::Failed:
                if (!received_ && platform::last_socket_error() != 0)
                    std::fprintf(stderr, kMsgFirstRecord, platform::last_socket_error());
                return Turn::Close;
            }
        }
    }

    void idle_timed_out() override { std::fprintf(stderr, kMsgIdle, kIdleSeconds); }

private:
    // Feeds one record and sends what it calls for; false when the
    // connection is to end.
    bool handle(const fcgi::Record& record) {
        reply_.clear();
        fcgi::Action action = assembler_.feed(record, reply_);
        if (action == fcgi::Action::Respond) {
            reply_ += answer_request(assembler_);
            const bool keep = assembler_.keep_connection();
            assembler_.finish();
            if (!keep) action = fcgi::Action::Close;
        }
        const bool sent = reply_.empty() || platform::send_all(socket(), reply_);
        // A kept connection does not hold on to a large answer's buffer.
        if (reply_.capacity() > kKeptReplyBytes) std::string().swap(reply_);
        return sent && action != fcgi::Action::Close;
    }

    fcgi::RequestAssembler assembler_;
    std::string buffer_;
    size_t consumed_ = 0;    // bytes of the buffer already handled
    bool received_ = false;  // anything arrived yet
    std::string reply_;
};

// ---------------------------------------------------------------------------
// The standard-stream responder

// Where the standard-stream responder reads records and writes answers:
// standard input and output, or one connection accepted on a listening
// standard input.
struct RecordChannel {
    virtual ~RecordChannel() = default;
    // Exactly `length` bytes; false when the stream ends first.
    virtual bool read(std::string& out, size_t length) = 0;
    virtual bool write(std::string_view bytes) = 0;
};

struct StdioChannel : RecordChannel {
    bool read(std::string& out, size_t length) override {
        out.resize(length);
        return length == 0 || std::fread(out.data(), 1, length, stdin) == length;
    }
    bool write(std::string_view bytes) override {
        bool ok = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
        return std::fflush(stdout) == 0 && ok;
    }
};

struct SocketChannel : RecordChannel {
    explicit SocketChannel(platform::Socket s) : socket(std::move(s)) {}
    bool read(std::string& out, size_t length) override {
        out.resize(length);
        size_t have = 0;
        while (have < length) {
            platform::Received r = platform::receive(socket, out.data() + have, length - have);
            if (r.status != platform::ReceiveStatus::Data) return false;
            have += r.bytes;
        }
        return true;
    }
    bool write(std::string_view bytes) override { return platform::send_all(socket, bytes); }
    platform::Socket socket;
};

int request_limit() {
    std::optional<std::string> text = platform::env_value("VOK_FCGI_MAXREQ");
    if (!text) return 500;
    return std::atoi(text->c_str());
}

// Answers requests read from the channel until it ends or is malformed
// (false) or the request limit is reached (true). The channel is the web
// server's for good, so a request without the keep-connection flag does
// not end it.
bool serve_channel(RecordChannel& channel, fcgi::RequestAssembler& assembler, int& answered, int limit) {
    std::string header;
    std::string rest;
    std::string reply;
    for (;;) {
        if (!channel.read(header, fcgi::kHeaderBytes)) return false;
        fcgi::RecordHeader h = fcgi::decode_header(header);
        if (h.version != fcgi::kVersion) return false;
        if (!channel.read(rest, static_cast<size_t>(h.content_length) + h.padding_length)) return false;
        fcgi::Record record{h, std::string_view(rest).substr(0, h.content_length)};
        reply.clear();
        const bool respond = assembler.feed(record, reply) == fcgi::Action::Respond;
        if (respond) {
            reply += answer_request(assembler);
            assembler.finish();
        }
        if (!reply.empty()) channel.write(reply);
        if (respond && limit > 0 && ++answered >= limit) return true;
    }
}

}  // namespace

int serve_fastcgi_tcp(int port, const char* root, const FastcgiListen& listen) {
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    std::optional<uint32_t> address = fcgi::parse_ipv4(listen.address);
    if (!address) {
        std::fprintf(stderr, kMsgBadAddress, listen.address.c_str());
        return 2;
    }
    std::optional<std::vector<uint32_t>> allowed;
    if (std::optional<std::string> text = platform::env_value("VOK_FCGI_ALLOWED")) {
        allowed = fcgi::parse_allowed_clients(*text);
        if (!allowed) {
            std::fprintf(stderr, kMsgBadAllowed, text->c_str());
            return 2;
        }
    }
    // The wildcard and loopback addresses go the HTTP server's way, with its
    // messages; any other address is bound as it is.
    platform::Socket listener = *address == 0 || *address == kLoopbackAddress ? open_listener(port, *address != 0)
                                                                              : open_listener_at(*address, port);
    if (!listener.valid()) return 2;
    std::string root_text = root ? std::string(root).substr(0, kWebPathCapacity - 1) : std::string();
    std::fprintf(stderr, kMsgStarted, kVersion, listen.address.c_str(), port,
                 root_text.empty() ? kNoRoot : root_text.c_str());
    PeerFilter admit;
    if (allowed)
        admit = [list = std::move(*allowed)](uint32_t peer) {
            return std::find(list.begin(), list.end(), peer) != list.end();
        };
    serve_connections_pooled(
        listener,
        [root_text](platform::Socket connection) -> std::unique_ptr<PooledConnection> {
            return std::make_unique<FastcgiConnection>(std::move(connection), root_text);
        },
        admit);
    return 2;
}

int serve_fastcgi_stdio(const char* root) {
    // Standard input and output are the web server's: no child or script
    // thread may read or write them.
    platform::reserve_standard_streams();
    const int limit = request_limit();
    std::string root_text = root ? std::string(root).substr(0, kWebPathCapacity - 1) : std::string();
    int answered = 0;
    platform::Socket listener = platform::standard_input_listener();
    if (!listener.valid()) {
        fcgi::RequestAssembler assembler(root_text, 1);
        StdioChannel channel;
        serve_channel(channel, assembler, answered, limit);
        return 0;
    }
    // Standard input is a listening socket: serve its connections one
    // after the other, each as its own record stream.
    for (;;) {
        platform::Socket client = platform::accept_connection(listener);
        if (!client.valid()) return 0;
        set_idle_timeouts(client);
        fcgi::RequestAssembler assembler(root_text, 1);
        SocketChannel channel(std::move(client));
        bool limit_reached = serve_channel(channel, assembler, answered, limit);
        platform::linger_and_close(channel.socket);
        if (limit_reached) return 0;
    }
}

}  // namespace vok
