// The built-in HTTP/1.1 server. The acceptor gives every connection its
// own detached thread; the thread reads requests through a per-connection
// buffer (so pipelined requests and bodies follow each other exactly as
// sent), maps each URL to a file under the root, runs ".vok" files as
// scripts and sends everything else as a static file.
//
// Sections: limits and messages; the connection reader; response heads; static files; one request; the server.
#include "web/http_server.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/limits.h"
#include "platform/filesystem.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "web/http_text.h"
#include "web/listener.h"
#include "web/response_head.h"
#include "web/web_request.h"

namespace vok {

namespace {

// ---------------------------------------------------------------------------
// Limits and messages

// The longest request line or header line, line feed not counted.
constexpr size_t kMaxLineBytes = 4095;
// The whole head (request line and headers) may not grow past this, nor
// hold more header lines: a client cannot make a thread buffer without
// bound by never sending the empty line.
constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr int kMaxHeaderLines = 100;
// Longest header name kept, in bytes.
constexpr size_t kMaxHeaderNameBytes = 127;
// Request bodies are held in memory up to this size; larger ones are not
// read and the connection closes after the response.
constexpr int64_t kMaxBodyBytes = 8 * 1024 * 1024;
// Request-line fields are cut to these sizes.
constexpr size_t kMaxMethodBytes = 15;
constexpr size_t kMaxTargetBytes = 1023;
constexpr size_t kMaxProtocolBytes = 15;
// Pieces in which request bodies move.
constexpr size_t kPieceBytes = 8192;
// Pieces in which static files are read and sent.
constexpr int64_t kFilePieceBytes = 65536;

constexpr const char* kNotFoundBody = "404 找不到这个文件\n";

constexpr const char* kMsgStarted = "Vok语言 %s HTTP 服务已启动：http://127.0.0.1:%d/  根目录 %s\n";
constexpr const char* kMsgIdle = "[vok] HTTP 连接空闲 %d 秒，已断开\n";
constexpr const char* kLogAccess = "[访问] %s %s\n";
constexpr const char* kLogScript = "[脚本] %s %s -> %d (%d ms)\n";
constexpr const char* kLogStatic = "[静态] %s -> 200/304 (%d ms)\n";
constexpr const char* kLogNotFound = "[静态] %s -> 404 (%d ms)\n";

std::atomic<bool> g_loopback_only{false};

// ---------------------------------------------------------------------------
// Small text helpers

bool contains(std::optional<std::string_view> text, std::string_view part) {
    return text && text->find(part) != std::string_view::npos;
}

int elapsed_since(int64_t start) { return static_cast<int>(platform::tick_milliseconds() - start); }

// A decimal number of digits only; values past the 64-bit range saturate.
std::optional<int64_t> parse_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (value > (INT64_MAX - 9) / 10) value = INT64_MAX;
        else value = value * 10 + (c - '0');
    }
    return value;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

bool web_log_enabled() {
    static const bool enabled = [] {
        auto value = platform::env_value("VOK_WEB_RIZHI");
        return value && !value->empty() && (*value)[0] != '0';
    }();
    return enabled;
}

void set_loopback_only(bool flag) { g_loopback_only = flag; }

namespace {

// ---------------------------------------------------------------------------
// The connection reader

enum class LineResult { Ok, TooLong, TimedOut, Ended };

class Connection {
public:
    Connection(platform::Socket& socket, std::string root) : socket_(socket), root_(std::move(root)) {}

    const platform::Socket& socket() const { return socket_; }
    const std::string& root() const { return root_; }

    // One line up to its line feed, without the line feed and without a
    // carriage return right before it.
    LineResult read_line(std::string& line) {
        line.clear();
        for (;;) {
            if (pos_ == end_) {
                LineResult fill = refill();
                if (fill != LineResult::Ok) return fill;
            }
            const char* start = buffer_ + pos_;
            const void* lf = std::memchr(start, '\n', end_ - pos_);
            size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) : end_ - pos_;
            line.append(start, take);
            pos_ += take;
            if (lf) {
                ++pos_;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line.size() > kMaxLineBytes ? LineResult::TooLong : LineResult::Ok;
            }
            // One byte of slack for a carriage return still to come.
            if (line.size() > kMaxLineBytes + 1) return LineResult::TooLong;
        }
    }

    // Exactly `length` bytes; false when the client stops short.
    bool read_exact(size_t length, std::string& out) {
        out.clear();
        out.reserve(length);
        while (out.size() < length) {
            if (pos_ == end_ && refill() != LineResult::Ok) return false;
            size_t take = std::min(end_ - pos_, length - out.size());
            out.append(buffer_ + pos_, take);
            pos_ += take;
        }
        return true;
    }

private:
    LineResult refill() {
        platform::Received r = platform::receive(socket_, buffer_, sizeof buffer_);
        switch (r.status) {
        case platform::ReceiveStatus::Data:
            pos_ = 0;
            end_ = r.bytes;
            return LineResult::Ok;
        case platform::ReceiveStatus::TimedOut: return LineResult::TimedOut;
        default: return LineResult::Ended;
        }
    }

    platform::Socket& socket_;
    std::string root_;
    char buffer_[kPieceBytes];
    size_t pos_ = 0;
    size_t end_ = 0;
};

// ---------------------------------------------------------------------------
// Response heads

bool is_head(std::string_view method) { return equals_ignoring_case(method, "HEAD"); }

// The head form of an answer sent now.
HeadForm head_form(bool keep_alive) { return HeadForm::http(keep_alive, platform::unix_time()); }

// Answers a request the server refuses to read further and closes: the
// bytes that follow cannot be trusted to start the next request.
void send_refusal(const Connection& conn, int status, const char* reason) {
    std::string body = std::to_string(status) + " " + reason + "\n";
    const std::string length = std::to_string(body.size());
    const HeadLine lines[] = {{"Content-Type", kPlainTextContentType}, {"Content-Length", length}};
    platform::send_all(conn.socket(), write_head(head_form(false), {status, reason}, lines) + body);
}

void send_not_found(const Connection& conn, std::string_view method, bool keep_alive) {
    const std::string length = std::to_string(std::strlen(kNotFoundBody));
    const HeadLine lines[] = {{"Content-Type", kPlainTextContentType}, {"Content-Length", length}};
    std::string answer = write_head(head_form(keep_alive), {404}, lines);
    if (!is_head(method)) answer += kNotFoundBody;
    platform::send_all(conn.socket(), answer);
}

// ---------------------------------------------------------------------------
// Static files

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A byte range of the Range header, when it asks for exactly one.
struct ByteRange {
    bool satisfiable;
    int64_t start;
    int64_t end;
};

// Reads "bytes=A-B", "bytes=A-" or "bytes=-N". Anything else (another
// unit, several ranges, text that is not a number) is no range at all and
// the whole file is sent.
std::optional<ByteRange> parse_range(std::string_view header, int64_t size) {
    if (!starts_with_ignoring_case(header, "bytes=") || header.find(',') != std::string_view::npos)
        return std::nullopt;
    std::string_view spec = trim_blanks(header.substr(6));
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view first = trim_blanks(spec.substr(0, dash));
    std::string_view second = trim_blanks(spec.substr(dash + 1));
    if (first.empty()) {
        std::optional<int64_t> suffix = parse_decimal(second);
        if (!suffix) return std::nullopt;
        if (*suffix <= 0) return ByteRange{false, 0, 0};
        int64_t n = std::min(*suffix, size);
        return ByteRange{size - n <= size - 1, size - n, size - 1};
    }
    std::optional<int64_t> start = parse_decimal(first);
    if (!start) return std::nullopt;
    int64_t end = size - 1;
    if (!second.empty()) {
        std::optional<int64_t> last = parse_decimal(second);
        if (!last) return std::nullopt;
        end = std::min(*last, size - 1);
    }
    return ByteRange{end >= *start, *start, end};
}

enum class SendResult { Sent, Broken };

// Sends `length` bytes of the file from where it stands; Broken when the
// file ends early (the promised length can no longer be kept) or the
// client went away.
SendResult send_file_bytes(const Connection& conn, std::string head, std::FILE* f, int64_t length) {
    // The head goes out together with the first piece of the file, so a
    // small file is one write and never waits for the client to
    // acknowledge the head first.
    std::string buffer = std::move(head);
    for (;;) {
        size_t want = static_cast<size_t>(std::min<int64_t>(length, kFilePieceBytes));
        size_t at = buffer.size();
        buffer.resize(at + want);
        size_t got = want ? std::fread(buffer.data() + at, 1, want, f) : 0;
        buffer.resize(at + got);
        if (!buffer.empty() && !platform::send_all(conn.socket(), buffer)) return SendResult::Broken;
        if (got < want) return SendResult::Broken;
        length -= static_cast<int64_t>(got);
        if (length <= 0) return SendResult::Sent;
        buffer.clear();
    }
}

bool bridge_wanted() {
    auto qiao = platform::env_value("VOK_QIAO");
    return qiao && !qiao->empty();
}

enum class StaticResult { NotServed, Served, ServedClose };

StaticResult send_static_file(const Connection& conn, const std::string& path, std::string_view method,
                              const WebRequest& request, bool keep_alive) {
    std::optional<platform::PathInfo> info = platform::examine_path(path);
    if (!info || info->is_directory) return StaticResult::NotServed;
    FilePtr file(platform::open_existing_file(path));
    if (!file) return StaticResult::NotServed;
    const int64_t size = info->size;
    const std::string_view type = mime_type_for(path);
    const bool head_only = is_head(method);
    const std::string modified = format_http_date(info->modified_seconds);
    const HeadForm form = head_form(keep_alive);

    if (auto since = request.variable("HTTP_IF_MODIFIED_SINCE")) {
        std::optional<int64_t> t = parse_http_date(*since);
        if (t && *t >= info->modified_seconds) {
            const HeadLine lines[] = {{"Last-Modified", modified}};
            platform::send_all(conn.socket(), write_head(form, {304}, lines));
            return StaticResult::Served;
        }
    }

    if (!head_only && bridge_wanted() && type.find("html") != std::string_view::npos && size >= 1 &&
        size < kMaxBodyBytes) {
        WebResponse page;
        page.body.resize(static_cast<size_t>(size));
        if (std::fread(page.body.data(), 1, page.body.size(), file.get()) == page.body.size()) {
            inject_bridge(page, type);
            const std::string length = std::to_string(page.body.size());
            const HeadLine lines[] = {{"Content-Type", type}, {"Content-Length", length}, {"Last-Modified", modified}};
            platform::send_all(conn.socket(), write_head(form, {200}, lines) + page.body);
            return StaticResult::Served;
        }
        std::rewind(file.get());
    }

    if (auto range_header = request.variable("HTTP_RANGE")) {
        if (std::optional<ByteRange> range = parse_range(*range_header, size)) {
            if (!range->satisfiable) {
                const std::string whole = "bytes */" + std::to_string(size);
                const HeadLine lines[] = {{"Content-Range", whole}, {"Content-Length", "0"}};
                platform::send_all(conn.socket(), write_head(form, {416, "Range Not Satisfiable"}, lines));
                return StaticResult::Served;
            }
            int64_t length = range->end - range->start + 1;
            const std::string length_text = std::to_string(length);
            const std::string part = "bytes " + std::to_string(range->start) + "-" + std::to_string(range->end) + "/" +
                                     std::to_string(size);
            const HeadLine lines[] = {{"Content-Type", type},        {"Content-Length", length_text},
                                      {"Content-Range", part},       {"Accept-Ranges", "bytes"},
                                      {"Last-Modified", modified}};
            std::string head = write_head(form, {206, "Partial Content"}, lines);
            if (head_only) return platform::send_all(conn.socket(), head) ? StaticResult::Served : StaticResult::ServedClose;
            if (std::fseek(file.get(), static_cast<long>(range->start), SEEK_SET) != 0)
                return StaticResult::ServedClose;
            return send_file_bytes(conn, std::move(head), file.get(), length) == SendResult::Sent
                       ? StaticResult::Served
                       : StaticResult::ServedClose;
        }
    }

    const std::string length = std::to_string(size);
    const HeadLine lines[] = {
        {"Content-Type", type}, {"Content-Length", length}, {"Accept-Ranges", "bytes"}, {"Last-Modified", modified}};
    std::string head = write_head(form, {200}, lines);
    if (head_only) return platform::send_all(conn.socket(), head) ? StaticResult::Served : StaticResult::ServedClose;
    return send_file_bytes(conn, std::move(head), file.get(), size) == SendResult::Sent ? StaticResult::Served
                                                                                       : StaticResult::ServedClose;
}

// ---------------------------------------------------------------------------
// One request

struct Outcome {
    bool ok;          // false: close the connection without another request
    bool keep_alive;  // true: read the next request on this connection
};

constexpr Outcome kStop{false, false};

// The variable name of a request header: "-" becomes "_", letters upper case.
std::string header_variable_name(std::string_view name) {
    name = name.substr(0, kMaxHeaderNameBytes);
    std::string out;
    out.reserve(name.size());
    for (char c : name) out.push_back(c == '-' ? '_' : ascii_upper(c));
    return out;
}

Outcome handle_request(Connection& conn) {
    const int64_t started = platform::tick_milliseconds();
    std::string line;
    switch (conn.read_line(line)) {
    case LineResult::Ok: break;
    case LineResult::TooLong: send_refusal(conn, 414, "URI Too Long"); return kStop;
    case LineResult::TimedOut: std::fprintf(stderr, kMsgIdle, kIdleSeconds); return kStop;
    case LineResult::Ended: return kStop;
    }
    if (line.empty()) return kStop;
    size_t head_bytes = line.size();

    size_t space = line.find(' ');
    if (space == std::string::npos) return kStop;
    std::string method = line.substr(0, std::min(space, kMaxMethodBytes));
    std::string target;
    std::string protocol = "HTTP/1.1";
    std::string_view rest = std::string_view(line).substr(space + 1);
    size_t second = rest.find(' ');
    if (second != std::string_view::npos) {
        target = std::string(rest.substr(0, std::min(second, kMaxTargetBytes)));
        protocol = std::string(rest.substr(second + 1, kMaxProtocolBytes));
    } else {
        target = std::string(rest.substr(0, kMaxTargetBytes));
    }
    if (web_log_enabled()) std::fprintf(stderr, kLogAccess, method.c_str(), target.c_str());

    // An empty root would turn every URL path into an absolute path.
    const char* map_root = conn.root().empty() ? "." : conn.root().c_str();
    auto request = std::make_unique<WebRequest>(map_root);
    std::optional<int64_t> content_length;
    bool bad_length = false;
    bool has_transfer_coding = false;
    int header_lines = 0;
    for (;;) {
        LineResult r = conn.read_line(line);
        if (r == LineResult::TimedOut || r == LineResult::Ended) return kStop;
        head_bytes += line.size() + 2;
        if (r == LineResult::Ok && line.empty()) break;
        if (r == LineResult::TooLong || ++header_lines > kMaxHeaderLines || head_bytes > kMaxHeadBytes) {
            send_refusal(conn, 431, "Request Header Fields Too Large");
            return kStop;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = header_variable_name(std::string_view(line).substr(0, colon));
        std::string_view value = std::string_view(line).substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (name == "CONTENT_LENGTH") {
            // A length that is not a plain number, or two that disagree,
            // leave no way to tell where this request ends and the next begins.
            std::optional<int64_t> n = parse_decimal(trim_blanks(value));
            if (!n || (content_length && *content_length != *n)) bad_length = true;
            else content_length = n;
        } else if (name == "CONTENT_TYPE") {
            request->set_variable(name, value);
        } else {
            if (name == "TRANSFER_ENCODING") has_transfer_coding = true;
            request->set_variable("HTTP_" + name, value);
        }
    }
    if (bad_length) {
        send_refusal(conn, 400, "Bad Request");
        return kStop;
    }

    size_t question = target.find('?');
    std::string_view raw_path = std::string_view(target).substr(0, question);
    request->set_variable("QUERY_STRING",
                          question == std::string::npos ? std::string_view() : std::string_view(target).substr(question + 1));
    std::string path_info = percent_decode(raw_path);
    request->set_variable("PATH_INFO", path_info);
    request->set_variable("REQUEST_METHOD", method);
    request->set_variable("SERVER_PROTOCOL", protocol);
    request->set_variable("DOCUMENT_ROOT", conn.root());

    std::optional<std::string_view> connection = request->variable("HTTP_CONNECTION");
    bool keep_alive = true;
    if (contains(connection, "close")) keep_alive = false;
    if (equals_ignoring_case(protocol, "HTTP/1.0") && !contains(connection, "keep-alive")) keep_alive = false;
    // A body in a transfer coding is not read; what follows the head is
    // not a request.
    if (has_transfer_coding) keep_alive = false;

    if (contains(request->variable("HTTP_EXPECT"), "100-continue"))
        platform::send_all(conn.socket(), std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));

    int64_t length = content_length.value_or(0);
    if (length > kMaxBodyBytes) {
        keep_alive = false;
    } else if (length > 0) {
        std::string body;
        if (conn.read_exact(static_cast<size_t>(length), body)) request->body = std::move(body);
        else keep_alive = false;
    }

    // A NUL byte would let the system see a shorter path than the one checked.
    std::optional<std::string> mapped;
    if (path_info.find('\0') == std::string::npos) mapped = resolve_request_path(map_root, path_info);
    if (!mapped) {
        send_not_found(conn, method, keep_alive);
        if (web_log_enabled()) std::fprintf(stderr, kLogNotFound, "", elapsed_since(started));
        return {true, keep_alive};
    }

    if (mapped->size() >= 4 && ends_with_ignoring_case(*mapped, ".vok")) {
        request->set_variable("SCRIPT_FILENAME", *mapped);
        WebResponse response;
        run_web_script(*request, response);
        if (web_log_enabled())
            std::fprintf(stderr, kLogScript, method.c_str(), std::string(raw_path).c_str(),
                         static_cast<int>(response.status), elapsed_since(started));
        std::string answer = write_script_head(head_form(keep_alive), *request, response);
        if (!is_head(method)) answer += response.body;
        // The request goes (and its upload files with it) before the client
        // can see the answer.
        request.reset();
        if (!platform::send_all(conn.socket(), answer)) keep_alive = false;
        return {true, keep_alive};
    }

    StaticResult sent = send_static_file(conn, *mapped, method, *request, keep_alive);
    if (sent == StaticResult::NotServed) {
        send_not_found(conn, method, keep_alive);
        if (web_log_enabled()) std::fprintf(stderr, kLogNotFound, mapped->c_str(), elapsed_since(started));
        return {true, keep_alive};
    }
    if (web_log_enabled()) std::fprintf(stderr, kLogStatic, mapped->c_str(), elapsed_since(started));
    return {true, keep_alive && sent == StaticResult::Served};
}

void serve_connection(platform::Socket& socket, const std::string& root) {
    // The read buffer goes on the heap, not on the stack the scripts of
    // this connection run on.
    auto conn = std::make_unique<Connection>(socket, root);
    for (;;) {
        Outcome outcome = handle_request(*conn);
        if (!outcome.ok || !outcome.keep_alive) break;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The server

int serve_http(int port, const char* root) {
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    platform::Socket listener = open_listener(port, g_loopback_only);
    if (!listener.valid()) return 2;
    std::string root_text = root ? std::string(root).substr(0, kWebPathCapacity - 1) : std::string();
    std::fprintf(stderr, kMsgStarted, kVersion, port, root_text.empty() ? "." : root_text.c_str());
    serve_connections(listener, [root_text](platform::Socket& socket) { serve_connection(socket, root_text); });
}

}  // namespace vok
