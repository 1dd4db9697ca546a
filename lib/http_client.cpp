// 取网页: one GET over HTTP/1.0 with "Connection: close", the whole answer
// read until the server closes, then split into status code, headers and
// body. Nothing of the answer is decoded (an HTTP/1.0 request gets no
// chunked answer).
#include "lib/http_client.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/builtins.h"
#include "core/limits.h"
#include "lib/streams.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace vok {

namespace {

constexpr std::string_view kScheme = "http://";
constexpr size_t kMaxHostBytes = 255;
constexpr size_t kMaxPathBytes = 1023;
// The request head, its final blank line included, and each header line
// taken from the script's dictionary.
constexpr size_t kMaxHeadBytes = 1399;
constexpr size_t kMaxHeaderLineBytes = 599;
constexpr size_t kReceiveBlockBytes = 8192;
// How long connecting, sending the request, or waiting for the next bytes
// of the answer may take before the server counts as not answering;
// VOK_WANGYE_CHAOSHI sets it in milliseconds (0: wait for ever).
constexpr int64_t kDefaultFetchTimeoutMs = 30000;
constexpr const char* kFetchTimeoutVariable = "VOK_WANGYE_CHAOSHI";
// How long the whole exchange may take, however steadily the server
// trickles bytes; VOK_WANGYE_ZONGSHI sets it in milliseconds (0: no limit).
constexpr int64_t kDefaultFetchDeadlineMs = 120000;
constexpr const char* kFetchDeadlineVariable = "VOK_WANGYE_ZONGSHI";
// The most bytes of an answer (head and body) kept in memory;
// VOK_WANGYE_ZUIDA sets it in bytes (0: up to the longest string).
constexpr int64_t kDefaultFetchMaxBytes = int64_t{256} << 20;
constexpr const char* kFetchMaxBytesVariable = "VOK_WANGYE_ZUIDA";

constexpr const char* kMsgDeadline = "取网页：%s 超过总时限 %lld 毫秒（VOK_WANGYE_ZONGSHI）";
constexpr const char* kMsgTooLarge = "取网页：%s 的回答超过 %lld 字节（VOK_WANGYE_ZUIDA）";

// A setting of 0 or more from the environment; the default when it is
// unset or not a plain number.
int64_t setting_from_env(const char* name, int64_t fallback) {
    std::optional<std::string> text = platform::env_value(name);
    if (!text) return fallback;
    int64_t value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size() || value < 0) return fallback;
    return value;
}

// Bytes that would end a line or a field of the request: control
// characters and, in a request line, the space.
bool has_control_bytes(std::string_view text, bool space_too) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F || (space_too && c == ' ')) return true;
    return false;
}

// The request head, or a message naming what cannot go into one. The
// header values come from the script and often from outside input, so a
// line break in them is refused rather than sent as further header lines.
std::string build_request_head(RunState& rs, const HttpTarget& target, const Value* extra) {
    std::string head = "GET " + target.path + " HTTP/1.0\r\nHost: " + target.host + "\r\nUser-Agent: vok/" +
                       kVersion + "\r\nConnection: close\r\n";
    if (extra) {
        for (int32_t i = 0; i < extra->count; ++i) {
            const DictEntry& e = extra->as.entries[i];
            if (e.value->kind != Kind::String) continue;
            std::string_view name = e.key;
            std::string_view value = text_view(e.value);
            if (name.empty() || name.find(':') != name.npos || has_control_bytes(name, true) ||
                has_control_bytes(value, false))
                raise_script_error(rs, 0, 0, "取网页：头部 %s 的名字或值含有换行、冒号或控制字符", e.key);
            size_t line_bytes = name.size() + 2 + value.size() + 2;
            if (line_bytes > kMaxHeaderLineBytes)
                raise_script_error(rs, 0, 0, "取网页：头部 %s 太长（一行最多 %zu 字节）", e.key, kMaxHeaderLineBytes);
            head.append(name).append(": ").append(value).append("\r\n");
        }
    }
    head += "\r\n";
    if (head.size() > kMaxHeadBytes)
        raise_script_error(rs, 0, 0, "取网页：请求头太长（最多 %zu 字节）", kMaxHeadBytes);
    return head;
}

// The time limits of one exchange: each wait for the server (connecting,
// sending, the next bytes) and the whole of it.
class FetchClock {
public:
    FetchClock()
        : wait_ms_(setting_from_env(kFetchTimeoutVariable, kDefaultFetchTimeoutMs)),
          total_ms_(setting_from_env(kFetchDeadlineVariable, kDefaultFetchDeadlineMs)),
          start_(platform::tick_milliseconds()) {}

    int64_t total_ms() const { return total_ms_; }
    bool expired() const { return total_ms_ > 0 && platform::tick_milliseconds() - start_ >= total_ms_; }
    // The time-out of the next wait (0: none): the per-wait setting, cut
    // to what is left of the whole.
    int next_wait_ms() const {
        int64_t wait = wait_ms_;
        if (total_ms_ > 0) {
            int64_t left = std::max<int64_t>(1, total_ms_ - (platform::tick_milliseconds() - start_));
            wait = wait == 0 ? left : std::min(wait, left);
        }
        return static_cast<int>(std::min<int64_t>(wait, INT_MAX));
    }

private:
    int64_t wait_ms_;
    int64_t total_ms_;
    int64_t start_;
};

// Sends the request and reads the answer until the server closes the
// connection, a receive fails or the server stays silent too long.
// Nothing when no connection could be made. Passing the whole time limit
// or the size limit raises the script error of that limit.
std::optional<std::string> exchange(RunState& rs, const HttpTarget& target, std::string_view address,
                                    std::string_view head) {
    std::optional<uint32_t> ip = platform::resolve_ipv4(target.host);
    if (!ip) return std::nullopt;
    FetchClock clock;
    // Past the longest string a script can hold there is no use reading on.
    int64_t max_bytes = setting_from_env(kFetchMaxBytesVariable, kDefaultFetchMaxBytes);
    if (max_bytes == 0 || max_bytes > INT32_MAX) max_bytes = INT32_MAX;
    std::string shown(address.substr(0, kMaxHostBytes + kMaxPathBytes));
    auto check_clock = [&] {
        if (clock.expired())
            raise_script_error(rs, 0, 0, kMsgDeadline, shown.c_str(), static_cast<long long>(clock.total_ms()));
    };
    platform::Socket socket = platform::connect_ipv4(*ip, target.port, clock.next_wait_ms());
    check_clock();
    if (!socket.valid()) return std::nullopt;
    platform::set_send_timeout(socket, clock.next_wait_ms());
    std::string answer;
    if (!platform::send_all(socket, head)) {
        check_clock();
        return answer;
    }
    try {
        for (;;) {
            size_t used = answer.size();
            if (static_cast<int64_t>(used) > max_bytes)
                raise_script_error(rs, 0, 0, kMsgTooLarge, shown.c_str(), static_cast<long long>(max_bytes));
            platform::set_receive_timeout(socket, clock.next_wait_ms());
            answer.resize(used + kReceiveBlockBytes);
            platform::Received got = platform::receive(socket, answer.data() + used, kReceiveBlockBytes);
            answer.resize(used + got.bytes);
            if (got.status != platform::ReceiveStatus::Data) break;
            check_clock();
        }
    } catch (const std::bad_alloc&) {
        raise_out_of_memory(rs, "取网页");
    }
    check_clock();
    return answer;
}

}  // namespace

HttpTarget parse_http_address(std::string_view address) {
    HttpTarget target;
    std::string_view rest = address.substr(kScheme.size());
    size_t host_end = rest.find_first_of(":/");
    if (host_end == rest.npos) host_end = rest.size();
    target.host.assign(rest.substr(0, std::min(host_end, kMaxHostBytes)));
    std::string_view after = rest.substr(host_end);
    if (!after.empty() && after[0] == ':') {
        uint32_t port = 0;
        for (size_t i = 1; i < after.size() && after[i] >= '0' && after[i] <= '9'; ++i)
            port = (port * 10 + static_cast<uint32_t>(after[i] - '0')) % 65536;
        target.port = static_cast<uint16_t>(port);
    }
    size_t slash = after.find('/');
    if (slash != after.npos) target.path.assign(after.substr(slash, kMaxPathBytes));
    return target;
}

HttpAnswer parse_http_answer(std::string_view response) {
    HttpAnswer answer;
    if (response.size() > 12 && response.substr(0, 5) == "HTTP/") {
        size_t i = response.find(' ');
        while (i < response.size() && response[i] == ' ') ++i;
        for (; i < response.size() && response[i] >= '0' && response[i] <= '9'; ++i) {
            if (answer.code > (INT64_MAX - 9) / 10) break;
            answer.code = answer.code * 10 + (response[i] - '0');
        }
    }
    size_t head_end = response.find("\r\n\r\n");
    if (head_end == response.npos) return answer;
    answer.body = response.substr(head_end + 4);
    std::string_view head = response.substr(0, head_end);
    std::unordered_map<std::string, size_t> positions;  // header name -> index in answer.headers
    while (!head.empty()) {
        size_t cr = head.find('\r');
        std::string_view line = head.substr(0, cr);
        head = cr == head.npos ? std::string_view() : head.substr(cr + 1);
        if (!head.empty() && head[0] == '\n') head.remove_prefix(1);
        size_t colon = line.find(':');
        if (colon == line.npos || colon < 1 || colon > 254) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
        std::string name(line.substr(0, colon));
        auto [known, added] = positions.try_emplace(name, answer.headers.size());
        if (added) answer.headers.emplace_back(std::move(name), value);
        else answer.headers[known->second].second.assign(value);
    }
    return answer;
}

Value* builtin_fetch_page(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 2, "取网页 需要 1 或 2 个参数：网址[, 头部字典]");
    if (args[0]->kind != Kind::String) raise_script_error(rs, 0, 0, "取网页 的第 1 个参数应为字符串");
    std::string_view address = text_view(args[0]);
    if (address.substr(0, kScheme.size()) != kScheme)
        raise_script_error(rs, 0, 0, "取网页：只支持 http:// 开头的网址（https 需要 TLS，本版本不做）");
    const Value* extra = nullptr;
    if (args.size() > 1) {
        if (args[1]->kind != Kind::Dict) raise_script_error(rs, 0, 0, "取网页 的第 2 个参数应为字典");
        extra = args[1];
    }
    HttpTarget target = parse_http_address(address);
    if (has_control_bytes(target.host, true) || has_control_bytes(target.path, true))
        raise_script_error(rs, 0, 0, "取网页：网址不能含空格或控制字符");
    if (!platform::start_network()) raise_script_error(rs, 0, 0, "取网页：Winsock 初始化失败");
    if (target.host.empty()) return null_value();
    std::string head = build_request_head(rs, target, extra);
    std::optional<std::string> response = exchange(rs, target, address, head);
    if (!response || response->empty()) return null_value();

    HttpAnswer answer = parse_http_answer(*response);
    Value* result = new_dict(rs);
    dict_set(rs, result, "码", new_int(rs, answer.code));
    Value* headers = new_dict(rs);
    dict_set(rs, result, "头", headers);
    for (const auto& [name, value] : answer.headers) dict_set(rs, headers, name.c_str(), new_string(rs, value));
    dict_set(rs, result, "体", new_string(rs, answer.body));
    return result;
}

}  // namespace vok
