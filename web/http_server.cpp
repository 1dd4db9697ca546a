// The built-in HTTP/1.1 server. One event-loop thread accepts connections,
// reads request heads and bodies against deadlines and holds idle
// keep-alive connections, all without a thread each; a complete request
// goes to a bounded pool of worker threads, which maps its URL to a file
// under the root, runs ".vok" files as scripts or answers with the static
// file, sends as much of the answer as the client takes at once and hands
// the connection back to the loop, pipelined bytes included. The loop
// sends what a slow reader has not taken yet, so no worker waits on one.
//
// Sections: limits and messages; settings; connections; the worker pool;
// response heads; sending; static files; one request; the event loop; the
// server.
#include "web/http_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/limits.h"
#include "platform/filesystem.h"
#include "platform/platform.h"
#include "platform/poller.h"
#include "platform/process.h"
#include "web/http_parser.h"
#include "web/http_text.h"
#include "web/listener.h"
#include "web/response_head.h"
#include "web/web_request.h"

namespace vok {

namespace {

// ---------------------------------------------------------------------------
// Limits and messages

// Worker threads start as requests wait for one, up to this many; requests
// wait in a queue of at most kMaxQueuedRequests, beyond which they get 503.
// While fewer clients than workers are busy, each keeps a worker from one
// request to the next; past that every request takes the trip through the
// event loop, which costs about a third more, so the cap sits well above
// the few hundred busy clients a small site sees.
constexpr size_t kMaxWorkers = 512;
constexpr size_t kMaxQueuedRequests = 1024;
// Open connections when VOK_WEB_MAX_CONN does not say; connections beyond
// the limit get 503 and are closed.
constexpr int64_t kDefaultMaxConnections = 10000;
// Request bodies held by all connections together (being read, waiting
// for a worker or being answered) may not pass this; a request whose body
// would gets 503. Chunked bodies take their share in steps.
constexpr int64_t kMaxBufferedBodyBytes = 256 * 1024 * 1024;
constexpr int64_t kBodyShareStepBytes = 1024 * 1024;
// A head must arrive whole this long after its first byte.
constexpr int64_t kHeadDeadlineMilliseconds = 20000;
// A body must arrive within this time plus its size at this rate.
constexpr int64_t kBodyGraceMilliseconds = 20000;
constexpr int64_t kMinBodyBytesPerSecond = 32 * 1024;
// A closing connection reads (and drops) the peer's last bytes this long
// and this much, so that closing does not reset an answer still unread.
constexpr int64_t kLingerMilliseconds = 80;
constexpr size_t kLingerMaxBytes = 8192;
// How often the loop looks for connections past their deadline.
constexpr int kTickMilliseconds = 50;
// After accepting fails (out of descriptors, for instance) the loop stops
// accepting this long instead of spinning.
constexpr int64_t kAcceptPauseMilliseconds = 100;
// Connections accepted, and pieces read from one connection, per wake-up.
constexpr int kMaxAcceptsPerWake = 64;
constexpr int kMaxReadsPerWake = 16;
// Bytes the loop sends to one connection per wake-up at most, so that a
// fast reader of a large file does not hold up the others.
constexpr size_t kSendBytesPerWake = 1024 * 1024;
// Pieces in which the loop receives and static files are read and sent.
constexpr size_t kReadPieceBytes = 65536;
constexpr size_t kQuickReadBytes = 16384;
constexpr int64_t kFilePieceBytes = 65536;
// After answering, a worker waits this long for the client's next request
// on the same connection (unless every worker is taken and requests wait)
// and answers it itself, sparing it the trip through the event loop.
constexpr int kQuickWaitMilliseconds = 50;
// Events taken from the poller per wait.
constexpr size_t kEventsPerWait = 256;

constexpr uint64_t kListenerToken = 1;
constexpr uint64_t kWakerToken = 2;
constexpr uint64_t kStopToken = 3;
constexpr uint64_t kFirstConnectionToken = 16;

constexpr const char* kNotFoundBody = "404 找不到这个文件\n";

constexpr const char* kMsgStarted = "Vok语言 %s HTTP 服务已启动：http://127.0.0.1:%d/  根目录 %s\n";
constexpr const char* kMsgIdle = "[vok] HTTP 连接空闲 %d 秒，已断开\n";
constexpr const char* kLogAccess = "[访问] %s %s\n";
constexpr const char* kLogScript = "[脚本] %s %s -> %d (%d ms)\n";
constexpr const char* kLogStatic = "[静态] %s -> 200/304 (%d ms)\n";
constexpr const char* kLogNotFound = "[静态] %s -> 404 (%d ms)\n";
constexpr const char* kMsgNoPoller = "无法等待网络事件（epoll）\n";

std::atomic<bool> g_loopback_only{false};

int elapsed_since(int64_t start) { return static_cast<int>(platform::tick_milliseconds() - start); }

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
// Settings

struct Site {
    std::string root;       // as given, cut to the path capacity
    std::string real_root;  // with its links resolved; empty when it does not exist
    bool follow_links = false;

    const char* map_root() const { return root.empty() ? "." : root.c_str(); }

    // Whether every part of the path below the root exists and none is a
    // link (nor ".."): then the file lies inside the root as its path says,
    // at the cost of one examination per part instead of resolving the
    // whole path. False sends the caller the long way.
    bool no_links_below_root(std::string_view path) const {
        std::string_view base = map_root();
        if (path.size() <= base.size() || path.substr(0, base.size()) != base) return false;
        std::string_view below = path.substr(base.size());
        if (below.find("/..") != std::string_view::npos) return false;
        for (size_t at = base.size() + 1; at <= path.size(); ++at) {
            if (at < path.size() && path[at] != '/') continue;
            if (path[at - 1] == '/') continue;  // an empty part
            std::optional<platform::PathInfo> info = platform::examine_path(path.substr(0, at));
            if (!info || info->is_link) return false;
        }
        return true;
    }

    // Whether a mapped file may be served: it does not exist (the caller
    // answers that), or it lies inside the root once links are resolved.
    bool may_serve(const std::string& path) const {
        if (follow_links || no_links_below_root(path)) return true;
        std::optional<std::string> real = platform::real_path(path);
        if (!real) return !platform::examine_path(path);
        if (real_root.empty()) return false;
        if (real_root == "/") return true;
        return real->size() > real_root.size() && real->compare(0, real_root.size(), real_root) == 0 &&
               (*real)[real_root.size()] == '/';
    }
};

int64_t max_connections() {
    std::optional<std::string> text = platform::env_value("VOK_WEB_MAX_CONN");
    std::optional<int64_t> n = text ? http::parse_decimal(trim_blanks(*text)) : std::nullopt;
    return n && *n > 0 ? *n : kDefaultMaxConnections;
}

// ---------------------------------------------------------------------------
// Connections

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The bytes of request bodies the server holds, against kMaxBufferedBodyBytes.
std::atomic<int64_t> g_buffered_body_bytes{0};

// A connection's share of the body budget, given back when it goes.
class BodyShare {
public:
    BodyShare() = default;
    ~BodyShare() { release(); }
    BodyShare(const BodyShare&) = delete;
    BodyShare& operator=(const BodyShare&) = delete;

    // Grows the share to `bytes`; false (the share as it was) when the
    // budget has no room for it.
    bool grow_to(int64_t bytes) {
        if (bytes <= held_) return true;
        const int64_t more = bytes - held_;
        if (g_buffered_body_bytes.fetch_add(more) + more > kMaxBufferedBodyBytes) {
            g_buffered_body_bytes.fetch_sub(more);
            return false;
        }
        held_ = bytes;
        return true;
    }
    int64_t held() const { return held_; }
    void release() {
        g_buffered_body_bytes.fetch_sub(held_);
        held_ = 0;
    }

private:
    int64_t held_ = 0;
};

enum class Phase {
    Idle,       // between requests: waiting for the first byte of the next
    Head,       // reading a head
    Body,       // reading a body of known length
    Chunked,    // reading a chunked body
    Working,    // a worker has it
    Sending,    // the rest of an answer goes out as the client takes it
    Lingering,  // closing: the answer is out, the peer's last bytes are read and dropped
};

struct Connection {
    platform::Socket socket;
    uint64_t token = 0;
    Phase phase = Phase::Idle;
    std::string in;  // received and not yet consumed: the start of the next request
    int64_t deadline = 0;
    int64_t started = 0;  // when the request's first byte came (for the log)
    http::HeadScanner scanner;
    std::unique_ptr<http::RequestHead> head;  // while its body is read
    http::ChunkedDecoder chunked;
    std::string body;
    int64_t body_length = 0;
    int64_t body_started = 0;
    BodyShare body_share;
    // The answer not yet sent: bytes, then the rest of a file.
    std::string out;
    size_t out_at = 0;
    FilePtr file;
    int64_t file_left = 0;
    bool keep_after_send = false;
    size_t lingered = 0;
};

using ConnectionPtr = std::unique_ptr<Connection>;

// A complete request for a worker.
struct Job {
    ConnectionPtr conn;
    std::unique_ptr<http::RequestHead> head;
    std::optional<std::string> body;
    bool keep_alive = true;
    int64_t started = 0;
};

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The worker pool

// Runs jobs on worker threads that start as jobs wait for one, up to
// kMaxWorkers. Workers stay once started and wait for the next job.
class WorkerPool {
public:
    using Runner = std::function<void(Job&)>;

    explicit WorkerPool(Runner run) : run_(std::move(run)) {}
    ~WorkerPool() {
        if (!stop(0)) {
            // Busy past the stop: the process ends with them running.
            for (std::thread& t : threads_) t.detach();
        }
    }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the job (taking it over) and starts a worker when none is
    // free. False, with the job left as it was, when the queue is full or
    // no worker runs and none can be started.
    bool submit(Job& job) {
        std::lock_guard lock(mutex_);
        if (quit_ || queue_.size() >= kMaxQueuedRequests) return false;
        queue_.push_back(std::move(job));
        queued_ = queue_.size();
        if (idle_ < queue_.size() && threads_.size() < kMaxWorkers) {
            try {
                threads_.emplace_back([this] { work(); });
                started_ = threads_.size();
            } catch (const std::system_error&) {
                if (threads_.empty()) {
                    job = std::move(queue_.back());
                    queue_.pop_back();
                    queued_ = queue_.size();
                    return false;
                }
                // The workers already running take it in turn.
            }
        }
        wake_.notify_one();
        return true;
    }

    // Whether requests wait while no more workers can start.
    bool saturated() const { return queued_.load() > 0 && started_.load() >= kMaxWorkers; }

    // Lets the workers finish the queue and end; waits at most
    // `milliseconds` for that. False when some are still busy then.
    bool stop(int milliseconds) {
        {
            std::unique_lock lock(mutex_);
            quit_ = true;
            wake_.notify_all();
            if (!drained_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                   [this] { return busy_ == 0 && queue_.empty(); }))
                return false;
        }
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
        return true;
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return quit_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) return;
            Job job = std::move(queue_.front());
            queue_.pop_front();
            queued_ = queue_.size();
            ++busy_;
            lock.unlock();
            run_(job);
            lock.lock();
            if (--busy_ == 0 && queue_.empty()) drained_.notify_all();
        }
    }

    Runner run_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<Job> queue_;
    std::atomic<size_t> queued_{0};
    std::atomic<size_t> started_{0};
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    size_t busy_ = 0;
    bool quit_ = false;
};

// ---------------------------------------------------------------------------
// Response heads

bool is_head(std::string_view method) { return equals_ignoring_case(method, "HEAD"); }

// The head form of an answer sent now.
HeadForm head_form(bool keep_alive) { return HeadForm::http(keep_alive, platform::unix_time()); }

// The whole answer a request gets when the server will not read further
// and closes: the bytes that follow cannot be trusted to start the next
// request.
std::string refusal_answer(int status, const char* reason) {
    std::string body = std::to_string(status) + " " + reason + "\n";
    const std::string length = std::to_string(body.size());
    const HeadLine lines[] = {{"Content-Type", kPlainTextContentType}, {"Content-Length", length}};
    return write_head(head_form(false), {status, reason}, lines) + body;
}

void queue_not_found(Connection& conn, std::string_view method, bool keep_alive) {
    const std::string length = std::to_string(std::strlen(kNotFoundBody));
    const HeadLine lines[] = {{"Content-Type", kPlainTextContentType}, {"Content-Length", length}};
    conn.out += write_head(head_form(keep_alive), {404}, lines);
    if (!is_head(method)) conn.out += kNotFoundBody;
}

// ---------------------------------------------------------------------------
// Sending

enum class Flush { Done, Blocked, Broken };

struct Flushed {
    Flush status;
    size_t bytes;  // sent by this call
};

// Sends what the connection has queued as far as the socket takes it now,
// at most about `budget` bytes, reading the file in pieces as they are
// wanted (the first piece goes out with the head, so a small file is one
// write). Broken when the client went away or the file ended before the
// length promised.
Flushed flush_output(Connection& conn, size_t budget) {
    size_t sent = 0;
    for (;;) {
        if (conn.file && conn.file_left > 0 && conn.out.size() - conn.out_at < static_cast<size_t>(kFilePieceBytes)) {
            conn.out.erase(0, conn.out_at);
            conn.out_at = 0;
            const size_t want = static_cast<size_t>(std::min<int64_t>(conn.file_left, kFilePieceBytes));
            const size_t at = conn.out.size();
            conn.out.resize(at + want);
            const size_t got = std::fread(conn.out.data() + at, 1, want, conn.file.get());
            conn.out.resize(at + got);
            if (got < want) return {Flush::Broken, sent};
            conn.file_left -= static_cast<int64_t>(got);
        }
        if (conn.file && conn.file_left == 0) conn.file.reset();
        if (conn.out_at == conn.out.size()) {
            conn.out.clear();
            conn.out_at = 0;
            return {Flush::Done, sent};
        }
        if (sent >= budget) return {Flush::Blocked, sent};
        const std::string_view rest = std::string_view(conn.out).substr(conn.out_at);
        const platform::SentNow r = platform::send_now(conn.socket, rest.data(), rest.size());
        conn.out_at += r.bytes;
        sent += r.bytes;
        if (r.failed) return {Flush::Broken, sent};
        if (conn.out_at < conn.out.size()) return {Flush::Blocked, sent};
    }
}

// ---------------------------------------------------------------------------
// Static files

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
        std::optional<int64_t> suffix = http::parse_decimal(second);
        if (!suffix) return std::nullopt;
        if (*suffix <= 0) return ByteRange{false, 0, 0};
        int64_t n = std::min(*suffix, size);
        return ByteRange{size - n <= size - 1, size - n, size - 1};
    }
    std::optional<int64_t> start = http::parse_decimal(first);
    if (!start) return std::nullopt;
    int64_t end = size - 1;
    if (!second.empty()) {
        std::optional<int64_t> last = http::parse_decimal(second);
        if (!last) return std::nullopt;
        end = std::min(*last, size - 1);
    }
    return ByteRange{end >= *start, *start, end};
}

bool bridge_wanted() {
    auto qiao = platform::env_value("VOK_QIAO");
    return qiao && !qiao->empty();
}

enum class StaticResult { NotServed, Served, ServedClose };

// Queues a static file's answer on the connection.
StaticResult queue_static_file(Connection& conn, const std::string& path, std::string_view method,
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
            conn.out += write_head(form, {304}, lines);
            return StaticResult::Served;
        }
    }

    if (!head_only && bridge_wanted() && type.find("html") != std::string_view::npos && size >= 1 &&
        size < http::kMaxBodyBytes) {
        WebResponse page;
        page.body.resize(static_cast<size_t>(size));
        if (std::fread(page.body.data(), 1, page.body.size(), file.get()) == page.body.size()) {
            inject_bridge(page, type);
            const std::string length = std::to_string(page.body.size());
            const HeadLine lines[] = {{"Content-Type", type}, {"Content-Length", length}, {"Last-Modified", modified}};
            conn.out += write_head(form, {200}, lines);
            conn.out += page.body;
            return StaticResult::Served;
        }
        std::rewind(file.get());
    }

    if (auto range_header = request.variable("HTTP_RANGE")) {
        if (std::optional<ByteRange> range = parse_range(*range_header, size)) {
            if (!range->satisfiable) {
                const std::string whole = "bytes */" + std::to_string(size);
                const HeadLine lines[] = {{"Content-Range", whole}, {"Content-Length", "0"}};
                conn.out += write_head(form, {416, "Range Not Satisfiable"}, lines);
                return StaticResult::Served;
            }
            int64_t length = range->end - range->start + 1;
            const std::string length_text = std::to_string(length);
            const std::string part = "bytes " + std::to_string(range->start) + "-" + std::to_string(range->end) + "/" +
                                     std::to_string(size);
            const HeadLine lines[] = {{"Content-Type", type},        {"Content-Length", length_text},
                                      {"Content-Range", part},       {"Accept-Ranges", "bytes"},
                                      {"Last-Modified", modified}};
            if (!head_only && std::fseek(file.get(), static_cast<long>(range->start), SEEK_SET) != 0)
                return StaticResult::ServedClose;
            conn.out += write_head(form, {206, "Partial Content"}, lines);
            if (head_only) return StaticResult::Served;
            conn.file = std::move(file);
            conn.file_left = length;
            return StaticResult::Served;
        }
    }

    const std::string length = std::to_string(size);
    const HeadLine lines[] = {
        {"Content-Type", type}, {"Content-Length", length}, {"Accept-Ranges", "bytes"}, {"Last-Modified", modified}};
    conn.out += write_head(form, {200}, lines);
    if (head_only) return StaticResult::Served;
    conn.file = std::move(file);
    conn.file_left = size;
    return StaticResult::Served;
}

// ---------------------------------------------------------------------------
// One request

// Answers a complete request on a worker, queueing the answer on the
// connection; true when the connection may carry the next request.
bool serve_request(const Site& site, Job& job, const std::atomic<bool>& stopping) {
    const http::RequestHead& head = *job.head;
    Connection& conn = *job.conn;
    const std::string& method = head.method;
    const std::string& target = head.target;
    bool keep_alive = job.keep_alive && !stopping.load();

    auto request = std::make_unique<WebRequest>(site.map_root());
    for (const auto& [name, value] : head.variables) request->set_variable(name, value);
    if (job.body) request->body = std::move(*job.body);
    size_t question = target.find('?');
    std::string_view raw_path = std::string_view(target).substr(0, question);
    const std::string_view query =
        question == std::string::npos ? std::string_view() : std::string_view(target).substr(question + 1);
    request->set_variable("QUERY_STRING", query);
    std::string path_info = percent_decode(raw_path);
    request->set_variable("PATH_INFO", path_info);
    request->set_variable("REQUEST_METHOD", method);
    request->set_variable("SERVER_PROTOCOL", head.protocol);
    request->set_variable("DOCUMENT_ROOT", site.root);

    // A NUL byte would let the system see a shorter path than the one checked.
    std::optional<std::string> mapped;
    if (path_info.find('\0') == std::string::npos) mapped = resolve_request_path(site.map_root(), path_info);
    if (!mapped || !site.may_serve(*mapped)) {
        queue_not_found(conn, method, keep_alive);
        if (web_log_enabled())
            std::fprintf(stderr, kLogNotFound, mapped ? escape_for_log(*mapped).c_str() : "",
                         elapsed_since(job.started));
        return keep_alive;
    }

    if (mapped->size() >= 4 && ends_with_ignoring_case(*mapped, ".vok")) {
        request->set_variable("SCRIPT_FILENAME", *mapped);
        WebResponse response;
        run_web_script(*request, response);
        const int status = static_cast<int>(response.status);
        if (web_log_enabled())
            std::fprintf(stderr, kLogScript, escape_for_log(method).c_str(), escape_for_log(raw_path).c_str(), status,
                         elapsed_since(job.started));
        // An informational status is no final answer: the client would
        // read whatever follows as the answer, so nothing follows. A stop
        // that came while the script ran closes the connection too.
        if (status < 200 || stopping.load()) keep_alive = false;
        std::string answer = write_script_head(head_form(keep_alive), *request, response);
        if (!is_head(method) && status_allows_body(status)) answer += response.body;
        // The request goes (and its upload files with it) before the client
        // can see the answer.
        request.reset();
        if (conn.out.empty()) conn.out = std::move(answer);
        else conn.out += answer;
        return keep_alive;
    }

    StaticResult sent = queue_static_file(conn, *mapped, method, *request, keep_alive);
    if (sent == StaticResult::NotServed) {
        queue_not_found(conn, method, keep_alive);
        if (web_log_enabled())
            std::fprintf(stderr, kLogNotFound, escape_for_log(*mapped).c_str(), elapsed_since(job.started));
        return keep_alive;
    }
    if (web_log_enabled())
        std::fprintf(stderr, kLogStatic, escape_for_log(*mapped).c_str(), elapsed_since(job.started));
    return keep_alive && sent == StaticResult::Served;
}

// ---------------------------------------------------------------------------
// The event loop

class EventLoop {
public:
    EventLoop(const platform::Socket& listener, Site site)
        : listener_(listener),
          site_(std::move(site)),
          pool_([this](Job& job) { run_job(job); }),
          max_connections_(max_connections()),
          piece_(kReadPieceBytes) {}

    // Serves until a stop signal and then until every request in flight
    // has ended, for at most the stop's grace time. False when the poller
    // cannot be set up; the reason is printed.
    bool run(bool& finished_in_time);

private:
    enum class Step { Mine, HandedOver, Closed };

    int64_t open_connections() const { return static_cast<int64_t>(conns_.size() + in_pool_); }

    void accept_pending(int64_t now);
    void on_readable(Connection& conn, int64_t now);
    void on_writable(Connection& conn, int64_t now);
    Step advance(Connection& conn, bool ended, int64_t now);
    Step dispatch(Connection& conn, std::optional<std::string> body, bool keep_alive);
    Step refuse(Connection& conn, const http::Refusal& refusal, int64_t now);
    void wait_for_request(Connection& conn, int64_t now);
    void start_lingering(Connection& conn, int64_t now);
    void linger(Connection& conn);
    void close(Connection& conn) { conns_.erase(conn.token); }
    void expire(int64_t now);
    void take_returns(int64_t now);
    void begin_stop(int64_t now);
    void arm(Connection& conn) {
        if (!poller_.rearm(conn.socket.handle(), conn.token)) close(conn);
    }
    void arm_for_sending(Connection& conn) {
        if (!poller_.rearm(conn.socket.handle(), conn.token, true)) close(conn);
    }
    // After the request's answer: the next request, the rest of the answer
    // or the end.
    void answered(Connection& conn, bool keep_alive, int64_t now);

    // On a worker: answers the job's request, and the requests that follow
    // it at once, and hands the connection back.
    void run_job(Job& job);
    // On a worker: the connection's next request when it is there whole
    // (waiting briefly for it); false leaves it to the loop.
    bool take_next_request(Job& job);
    // What a worker hands back: the connection, and whether it may carry
    // the next request once its answer is out.
    void give_back(ConnectionPtr conn, bool keep_alive) {
        {
            std::lock_guard lock(returns_mutex_);
            returns_.emplace_back(std::move(conn), keep_alive);
        }
        waker_.wake();
    }

    const platform::Socket& listener_;
    const Site site_;
    platform::Poller poller_;
    platform::Waker waker_;
    std::unordered_map<uint64_t, ConnectionPtr> conns_;
    uint64_t next_token_ = kFirstConnectionToken;
    size_t in_pool_ = 0;
    bool listening_ = true;
    int64_t accept_resumes_at_ = 0;
    std::atomic<bool> stopping_{false};
    int64_t stop_deadline_ = 0;
    std::mutex returns_mutex_;
    std::vector<std::pair<ConnectionPtr, bool>> returns_;
    WorkerPool pool_;  // after everything its workers use, so that it ends first
    const int64_t max_connections_;
    std::vector<char> piece_;
};

void EventLoop::run_job(Job& job) {
    Connection& conn = *job.conn;
    bool keep_alive = false;
    try {
        for (;;) {
            keep_alive = serve_request(site_, job, stopping_);
            job.head.reset();
            job.body.reset();
            // As much of the answer as the client takes at once; a client
            // that reads slowly gets the rest from the loop, and the worker
            // is free.
            const Flush flushed = flush_output(conn, SIZE_MAX).status;
            if (flushed == Flush::Broken) keep_alive = false;
            if (flushed != Flush::Done) break;
            if (!keep_alive || stopping_.load() || !take_next_request(job)) break;
        }
    } catch (const std::exception&) {
        // Out of memory, most likely: the answer may be cut short, and the
        // connection closes.
        keep_alive = false;
        conn.out.clear();
        conn.out_at = 0;
        conn.file.reset();
    }
    give_back(std::move(job.conn), keep_alive);
}

bool EventLoop::take_next_request(Job& job) {
    Connection& conn = *job.conn;
    if (conn.in.empty()) {
        if (pool_.saturated()) return false;
        std::optional<bool> ready = platform::wait_readable(conn.socket, kQuickWaitMilliseconds);
        if (!ready || !*ready) return false;
        char piece[kQuickReadBytes];
        platform::Received r = platform::receive_now(conn.socket, piece, sizeof piece);
        if (r.status != platform::ReceiveStatus::Data) return false;
        conn.in.append(piece, r.bytes);
    }
    // Only a whole, plain request is taken here; anything else (a part, a
    // body still to come, a refusal) is the loop's.
    http::HeadScanner scanner;
    if (scanner.scan(conn.in) != http::HeadStatus::Complete) return false;
    const size_t head_bytes = scanner.head_bytes();
    http::ParsedHead parsed = http::parse_request_head(std::string_view(conn.in).substr(0, head_bytes));
    if (parsed.status != http::HeadStatus::Complete || parsed.head.chunked || parsed.head.expect_continue) return false;
    const int64_t length = parsed.head.content_length.value_or(0);
    if (length > http::kMaxBodyBytes || static_cast<int64_t>(conn.in.size() - head_bytes) < length) return false;
    if (web_log_enabled())
        std::fprintf(stderr, kLogAccess, escape_for_log(parsed.head.method).c_str(),
                     escape_for_log(parsed.head.target).c_str());
    job.started = platform::tick_milliseconds();
    job.keep_alive = parsed.head.keep_alive;
    job.head = std::make_unique<http::RequestHead>(std::move(parsed.head));
    if (length > 0) job.body = conn.in.substr(head_bytes, static_cast<size_t>(length));
    conn.in.erase(0, head_bytes + static_cast<size_t>(length));
    return true;
}

void EventLoop::wait_for_request(Connection& conn, int64_t now) {
    conn.phase = Phase::Idle;
    conn.deadline = now + kIdleMilliseconds;
    conn.scanner = http::HeadScanner();
    conn.head.reset();
    conn.body_share.release();
    // An idle connection keeps no buffer it does not need.
    if (conn.in.empty() && conn.in.capacity() > kReadPieceBytes / 16) std::string().swap(conn.in);
    if (conn.body.capacity()) std::string().swap(conn.body);
}

void EventLoop::answered(Connection& conn, bool keep_alive, int64_t now) {
    if (conn.out_at < conn.out.size() || conn.file) {
        conn.phase = Phase::Sending;
        conn.keep_after_send = keep_alive;
        conn.deadline = now + kIdleMilliseconds;
        arm_for_sending(conn);
    } else if (keep_alive && !stopping_.load()) {
        wait_for_request(conn, now);
        advance(conn, false, now);
    } else {
        start_lingering(conn, now);
    }
}

void EventLoop::on_writable(Connection& conn, int64_t now) {
    const Flushed flushed = flush_output(conn, kSendBytesPerWake);
    switch (flushed.status) {
    case Flush::Broken: close(conn); return;
    case Flush::Done: answered(conn, conn.keep_after_send, now); return;
    case Flush::Blocked:
        // A send that makes no progress for the idle time fails.
        if (flushed.bytes > 0) conn.deadline = now + kIdleMilliseconds;
        arm_for_sending(conn);
        return;
    }
}

void EventLoop::start_lingering(Connection& conn, int64_t now) {
    conn.out.clear();
    conn.out_at = 0;
    conn.file.reset();
    platform::shutdown_send(conn.socket);
    conn.phase = Phase::Lingering;
    conn.deadline = now + kLingerMilliseconds;
    conn.lingered = 0;
    conn.head.reset();
    conn.body_share.release();
    std::string().swap(conn.in);
    std::string().swap(conn.body);
    arm(conn);
}

void EventLoop::linger(Connection& conn) {
    for (;;) {
        platform::Received r = platform::receive_now(conn.socket, piece_.data(), piece_.size());
        if (r.status == platform::ReceiveStatus::TimedOut) break;
        if (r.status != platform::ReceiveStatus::Data || (conn.lingered += r.bytes) > kLingerMaxBytes) {
            close(conn);
            return;
        }
    }
    arm(conn);
}

EventLoop::Step EventLoop::refuse(Connection& conn, const http::Refusal& refusal, int64_t now) {
    const std::string answer = refusal_answer(refusal.status, refusal.reason);
    platform::send_now(conn.socket, answer.data(), answer.size());
    start_lingering(conn, now);
    return Step::Mine;
}

EventLoop::Step EventLoop::dispatch(Connection& conn, std::optional<std::string> body, bool keep_alive) {
    auto it = conns_.find(conn.token);
    Job job;
    job.conn = std::move(it->second);
    conns_.erase(it);
    job.head = std::move(conn.head);
    job.body = std::move(body);
    job.keep_alive = keep_alive && !stopping_.load();
    job.started = conn.started;
    conn.phase = Phase::Working;
    if (pool_.submit(job)) {
        ++in_pool_;
        return Step::HandedOver;
    }
    // No worker can take it: the connection comes back and gets 503.
    Connection& back = *job.conn;
    conns_.emplace(back.token, std::move(job.conn));
    return refuse(back, {503, "Service Unavailable"}, platform::tick_milliseconds());
}

// Reads what the connection's bytes hold as far as they go: a whole
// request goes to a worker, a part waits for more.
EventLoop::Step EventLoop::advance(Connection& conn, bool ended, int64_t now) {
    for (;;) {
        switch (conn.phase) {
        case Phase::Idle:
            if (conn.in.empty()) {
                if (ended) break;
                arm(conn);
                return Step::Mine;
            }
            conn.phase = Phase::Head;
            conn.started = now;
            conn.deadline = now + kHeadDeadlineMilliseconds;
            continue;
        case Phase::Head: {
            const http::HeadStatus scanned = conn.scanner.scan(conn.in);
            if (scanned == http::HeadStatus::NeedMore) {
                if (ended) break;
                arm(conn);
                return Step::Mine;
            }
            if (scanned == http::HeadStatus::Dropped) break;
            if (scanned == http::HeadStatus::Refused) return refuse(conn, conn.scanner.refusal(), now);
            const size_t head_bytes = conn.scanner.head_bytes();
            http::ParsedHead parsed = http::parse_request_head(std::string_view(conn.in).substr(0, head_bytes));
            conn.in.erase(0, head_bytes);
            if (web_log_enabled() && !parsed.head.method.empty())
                std::fprintf(stderr, kLogAccess, escape_for_log(parsed.head.method).c_str(),
                             escape_for_log(parsed.head.target).c_str());
            if (parsed.status == http::HeadStatus::Dropped) break;
            if (parsed.status == http::HeadStatus::Refused) return refuse(conn, parsed.refusal, now);
            conn.head = std::make_unique<http::RequestHead>(std::move(parsed.head));
            const int64_t length = conn.head->content_length.value_or(0);
            if (length > http::kMaxBodyBytes) return refuse(conn, {413, "Payload Too Large"}, now);
            if (conn.head->expect_continue) {
                constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                platform::send_now(conn.socket, kContinue.data(), kContinue.size());
            }
            conn.body_started = now;
            if (conn.head->chunked) {
                conn.phase = Phase::Chunked;
                conn.chunked = http::ChunkedDecoder();
                conn.body.clear();
                conn.deadline = now + kBodyGraceMilliseconds;
                continue;
            }
            if (length == 0) return dispatch(conn, std::nullopt, conn.head->keep_alive);
            if (!conn.body_share.grow_to(length)) return refuse(conn, {503, "Service Unavailable"}, now);
            conn.phase = Phase::Body;
            conn.body_length = length;
            conn.deadline = now + kBodyGraceMilliseconds + length * 1000 / kMinBodyBytesPerSecond;
            continue;
        }
        case Phase::Body: {
            const size_t length = static_cast<size_t>(conn.body_length);
            if (conn.in.size() >= length) {
                std::string body = conn.in.substr(0, length);
                conn.in.erase(0, length);
                return dispatch(conn, std::move(body), conn.head->keep_alive);
            }
            if (ended) {
                // The client stopped short: the request goes on without its
                // body, and nothing after it can be a request.
                conn.in.clear();
                return dispatch(conn, std::nullopt, false);
            }
            arm(conn);
            return Step::Mine;
        }
        case Phase::Chunked: {
            size_t consumed = 0;
            const http::ChunkedDecoder::Status status = conn.chunked.feed(conn.in, consumed, conn.body);
            conn.in.erase(0, consumed);
            switch (status) {
            case http::ChunkedDecoder::Status::Complete: {
                if (!conn.body_share.grow_to(static_cast<int64_t>(conn.body.size())))
                    return refuse(conn, {503, "Service Unavailable"}, now);
                std::string body = std::move(conn.body);
                conn.body.clear();
                return dispatch(conn, std::move(body), conn.head->keep_alive);
            }
            case http::ChunkedDecoder::Status::Bad: return refuse(conn, {400, "Bad Request"}, now);
            case http::ChunkedDecoder::Status::TooLarge: return refuse(conn, {413, "Payload Too Large"}, now);
            case http::ChunkedDecoder::Status::NeedMore: break;
            }
            const int64_t held = static_cast<int64_t>(conn.body.size());
            if (held > conn.body_share.held() && !conn.body_share.grow_to(held + kBodyShareStepBytes))
                return refuse(conn, {503, "Service Unavailable"}, now);
            if (ended) break;
            // The deadline grows with what has come, at the least rate.
            conn.deadline = conn.body_started + kBodyGraceMilliseconds +
                            static_cast<int64_t>(conn.body.size()) * 1000 / kMinBodyBytesPerSecond;
            arm(conn);
            return Step::Mine;
        }
        case Phase::Lingering: {
            const uint64_t token = conn.token;
            linger(conn);
            return conns_.count(token) ? Step::Mine : Step::Closed;
        }
        case Phase::Working: return Step::HandedOver;
        case Phase::Sending: return Step::Mine;
        }
        // The client is gone, or what it sent cannot be answered.
        close(conn);
        return Step::Closed;
    }
}

void EventLoop::on_readable(Connection& conn, int64_t now) {
    if (conn.phase == Phase::Lingering) {
        linger(conn);
        return;
    }
    bool ended = false;
    for (int i = 0; i < kMaxReadsPerWake; ++i) {
        // No more than the current part can use: the rest stays with the
        // system until it is wanted.
        const size_t wanted = conn.phase == Phase::Body ? static_cast<size_t>(conn.body_length)
                              : conn.phase == Phase::Chunked ? kReadPieceBytes
                                                             : http::kMaxHeadBytes + 1;
        if (conn.in.size() >= wanted) break;
        platform::Received r = platform::receive_now(conn.socket, piece_.data(), piece_.size());
        if (r.status == platform::ReceiveStatus::TimedOut) break;
        if (r.status != platform::ReceiveStatus::Data) {
            ended = true;
            break;
        }
        conn.in.append(piece_.data(), r.bytes);
        if (r.bytes < piece_.size()) break;  // the system had no more just now
    }
    advance(conn, ended, now);
}

void EventLoop::accept_pending(int64_t now) {
    for (int i = 0; i < kMaxAcceptsPerWake; ++i) {
        platform::Accepted accepted = platform::accept_connection_now(listener_);
        if (accepted.status == platform::AcceptStatus::NoneWaiting) return;
        if (accepted.status == platform::AcceptStatus::Failed) {
            // Out of descriptors or memory: pause instead of spinning on a
            // listener that stays readable.
            poller_.remove(listener_.handle());
            listening_ = false;
            accept_resumes_at_ = now + kAcceptPauseMilliseconds;
            return;
        }
        set_idle_timeouts(accepted.socket);
        auto conn = std::make_unique<Connection>();
        conn->socket = std::move(accepted.socket);
        conn->token = next_token_++;
        if (!poller_.add(conn->socket.handle(), conn->token, true)) continue;
        const bool over_limit = open_connections() >= max_connections_;
        Connection& c = *conn;
        conns_.emplace(c.token, std::move(conn));
        if (over_limit) {
            refuse(c, {503, "Service Unavailable"}, now);
        } else {
            wait_for_request(c, now);
        }
    }
}

void EventLoop::expire(int64_t now) {
    std::vector<uint64_t> due;
    for (const auto& [token, conn] : conns_)
        if (conn->deadline <= now) due.push_back(token);
    for (uint64_t token : due) {
        Connection& conn = *conns_.find(token)->second;
        switch (conn.phase) {
        case Phase::Idle:
            std::fprintf(stderr, kMsgIdle, kIdleSeconds);
            close(conn);
            break;
        case Phase::Head:
        case Phase::Body:
        case Phase::Chunked:
            // Too slow with its request: told so, then closed.
            refuse(conn, {408, "Request Timeout"}, now);
            break;
        default: close(conn); break;
        }
    }
}

void EventLoop::take_returns(int64_t now) {
    waker_.drain();
    std::vector<std::pair<ConnectionPtr, bool>> returned;
    {
        std::lock_guard lock(returns_mutex_);
        returned.swap(returns_);
    }
    for (auto& [owned, keep_alive] : returned) {
        --in_pool_;
        Connection& conn = *owned;
        conns_.emplace(conn.token, std::move(owned));
        try {
            answered(conn, keep_alive, now);
        } catch (const std::bad_alloc&) {
            close(conn);
        }
    }
}

void EventLoop::begin_stop(int64_t now) {
    if (stopping_.load()) return;
    stopping_ = true;
    stop_deadline_ = now + kStopGraceMilliseconds;
    platform::stop_listening(listener_);
    if (listening_) poller_.remove(listener_.handle());
    listening_ = false;
    // Idle connections go at once; requests still arriving are read and
    // answered, each with Connection: close.
    std::vector<uint64_t> idle;
    for (const auto& [token, conn] : conns_)
        if (conn->phase == Phase::Idle) idle.push_back(token);
    for (uint64_t token : idle) conns_.erase(token);
}

bool EventLoop::run(bool& finished_in_time) {
    const intptr_t stop = platform::watch_stop_signals();
    if (!poller_.valid() || !waker_.valid() || !poller_.add(listener_.handle(), kListenerToken, false) ||
        !poller_.add(waker_.handle(), kWakerToken, false) || (stop >= 0 && !poller_.add(stop, kStopToken, false)))
        return false;
    std::vector<platform::PollEvent> events(kEventsPerWait);
    int64_t next_check = platform::tick_milliseconds() + kTickMilliseconds;
    for (;;) {
        const int n = poller_.wait(events, kTickMilliseconds);
        const int64_t now = platform::tick_milliseconds();
        for (int i = 0; i < n; ++i) {
            const uint64_t token = events[i].token;
            try {
                if (token == kListenerToken) {
                    if (listening_) accept_pending(now);
                } else if (token == kWakerToken) {
                    take_returns(now);
                } else if (token == kStopToken) {
                    begin_stop(now);
                } else if (auto it = conns_.find(token); it != conns_.end()) {
                    Connection& conn = *it->second;
                    if (conn.phase == Phase::Sending) on_writable(conn, now);
                    else on_readable(conn, now);
                }
            } catch (const std::bad_alloc&) {
                // Out of memory: only the connection at hand is lost (a
                // connection being accepted closes with its socket).
                conns_.erase(token);
            }
        }
        if (platform::stop_requested()) begin_stop(now);
        if (now >= next_check) {
            expire(now);
            next_check = now + kTickMilliseconds;
            if (!listening_ && !stopping_.load() && now >= accept_resumes_at_)
                listening_ = poller_.add(listener_.handle(), kListenerToken, false);
        }
        if (stopping_.load()) {
            if (conns_.empty() && in_pool_ == 0) {
                finished_in_time = pool_.stop(std::max<int64_t>(0, stop_deadline_ - now));
                return true;
            }
            if (now >= stop_deadline_) {
                finished_in_time = false;
                return true;
            }
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The server

int serve_http(int port, const char* root, const HttpServeOptions& options) {
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    // Running out of memory for one connection ends that connection, not
    // the server.
    std::set_new_handler(nullptr);
    platform::raise_descriptor_limit();
    platform::Socket listener = open_listener(port, g_loopback_only);
    if (!listener.valid()) return 2;
    Site site;
    site.root = root ? std::string(root).substr(0, kWebPathCapacity - 1) : std::string();
    site.real_root = platform::real_path(site.map_root()).value_or("");
    site.follow_links = options.follow_links;
    std::fprintf(stderr, kMsgStarted, kVersion, port, site.root.empty() ? "." : site.root.c_str());
    auto loop = std::make_unique<EventLoop>(listener, std::move(site));
    bool finished_in_time = true;
    if (!loop->run(finished_in_time)) {
        std::fputs(kMsgNoPoller, stderr);
        return 2;
    }
    std::fputs(kMsgStopped, stderr);
    if (!finished_in_time) {
        // Requests still running past the grace time end with the process.
        std::fflush(stdout);
        std::_Exit(0);
    }
    return 0;
}

}  // namespace vok
