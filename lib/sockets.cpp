// The socket family: blocking IPv4 TCP connections and listeners held as
// handles, with send, receive, time-outs and readiness. 取网页, the last
// of the family, lives in lib/http_client.cpp.
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "core/builtins.h"
#include "core/run_state.h"
#include "lib/families.h"
#include "lib/handles.h"
#include "lib/http_client.h"
#include "lib/streams.h"
#include "platform/socket.h"

namespace vok {

namespace {

// The peer text of a connection is cut to fit this many bytes with its
// terminating zero.
constexpr size_t kPeerTextBytes = 64;
// The backlog handed to the listener that 监听 opens.
constexpr int kListenBacklog = 16;
constexpr int64_t kDefaultReceiveBytes = 4096;
// 8388608 is 8 × 1024 × 1024, the cap named in 接收's "一次最多 8 MB" message.
constexpr int64_t kMaxReceiveBytes = 8388608;
// Used by 设超时 when the script gives only the socket, for both the receive and the send time-out.
constexpr int64_t kDefaultTimeoutMs = 1000;

// The record behind a 连网 or 接受 handle; its tag is what lets 可读 and 关闭套接字 tell it from a listener
// before casting the handle's object.
struct SocketRecord {
    static constexpr uint32_t kTag = kSocketTag;
    SocketRecord(platform::Socket connected, const std::string& peer_text) : socket(std::move(connected)) {
        // snprintf cuts the peer text to at most 63 bytes and always writes the terminating zero,
        // so 对端地址 can return peer as a C string.
        std::snprintf(peer, sizeof peer, "%s", peer_text.c_str());
    }

    uint32_t tag = kTag;
    platform::Socket socket;
    char peer[kPeerTextBytes];
};

struct ListenerRecord {
    static constexpr uint32_t kTag = kListenerTag;
    explicit ListenerRecord(platform::Socket listening) : socket(std::move(listening)) {}

    uint32_t tag = kTag;
    platform::Socket socket;
};

// A port argument in 1..65535, else the builtin's range message.
uint16_t port_arg(RunState& rs, BuiltinArgs args, size_t i, const char* builtin) {
    // Range is checked on the 64-bit value before narrowing, so 0 or 70000 raise the message
    // instead of wrapping into a valid port.
    int64_t port = integer_arg(rs, args, i, builtin);
    if (port < 1 || port > 65535) raise_script_error(rs, 0, 0, "%s：端口应在 1-65535", builtin);
    return static_cast<uint16_t>(port);
}

void start_network(RunState& rs, const char* builtin) {
    // A start-up failure raises rather than returning 0, so scripts can tell it from an
    // unreachable host.
    if (!platform::start_network()) raise_script_error(rs, 0, 0, "%s：Winsock 初始化失败", builtin);
}

// Stores a record; a full table closes what the record holds and raises
// the builtin's message.
template <class Record>
int add_socket_record(RunState& rs, const char* builtin, platform::Socket socket, const auto&... rest) {
    // The socket is moved into the record, so from here the record owns it.
    std::unique_ptr<Record> record;
    try {
        record = std::make_unique<Record>(std::move(socket), rest...);
    } catch (const std::bad_alloc&) {
        raise_out_of_memory(rs, builtin);
    }
    // add_record gives 0 for a full table, which is also the value 连网 and 监听 return on failure;
    // raising here keeps a real handle from ever being 0.
    int h = add_record(rs, std::move(record));
    if (!h) raise_script_error(rs, 0, 0, "%s：句柄表已满", builtin);
    return h;
}

Value* b_connect(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 2, 2, "连网 需要 2 个参数：主机, 端口");
    std::string_view host = string_arg(rs, args, 0, "连网");
    uint16_t port = port_arg(rs, args, 1, "连网");
    start_network(rs, "连网");
    // The network is started before this check, so an empty host still needs a working start-up
    // and then yields 0 instead of an error.
    if (host.empty()) return new_int(rs, 0);
    std::optional<uint32_t> address = platform::resolve_ipv4(host);
    if (!address) return new_int(rs, 0);
    platform::Socket socket = platform::connect_ipv4(*address, port);
    if (!socket.valid()) return new_int(rs, 0);
    // The peer text keeps the host as the script wrote it, not the resolved address, e.g.
    // "localhost:8080".
    std::string peer = std::string(host) + ":" + std::to_string(port);
    return new_int(rs, add_socket_record<SocketRecord>(rs, "连网", std::move(socket), peer));
}

Value* b_listen(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 2, "监听 需要 1 或 2 个参数：端口[, 地址]");
    uint16_t port = port_arg(rs, args, 0, "监听");
    std::string_view host = args.size() > 1 ? string_arg(rs, args, 1, "监听") : "0.0.0.0";
    start_network(rs, "监听");
    if (host.empty()) return new_int(rs, 0);
    std::optional<uint32_t> address = platform::resolve_ipv4(host);
    if (!address) return new_int(rs, 0);
    platform::Listener listener = platform::open_tcp_listener_at(*address, port, kListenBacklog);
    // Every status other than Ok, whatever the cause, gives the script 0.
    if (listener.status != platform::ListenStatus::Ok) return new_int(rs, 0);
    return new_int(rs, add_socket_record<ListenerRecord>(rs, "监听", std::move(listener.socket)));
}

Value* b_accept(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "接受 需要 1 个参数：监听号");
    auto* listener = record_arg<ListenerRecord>(rs, args, 0, "接受", kWrongHandleKind);
    platform::Endpoint peer;
    platform::Socket socket = platform::accept_connection(listener->socket, &peer);
    // A failed accept gives null, not the 0 that 连网 and 监听 return.
    if (!socket.valid()) return null_value();
    std::string peer_text = platform::format_ipv4(peer.address) + ":" + std::to_string(peer.port);
    // The handle is stored before the dictionary is built, so a full table raises before any
    // result exists.
    int h = add_socket_record<SocketRecord>(rs, "接受", std::move(socket), peer_text);
    Value* result = new_dict(rs);
    dict_set(rs, result, "套接字", new_int(rs, h));
    dict_set(rs, result, "地址", new_string(rs, peer_text));
    return result;
}

Value* b_send(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 2, 2, "发送 需要 2 个参数：套接字, 数据");
    auto* record = record_arg<SocketRecord>(rs, args, 0, "发送", kWrongHandleKind);
    std::string_view data = string_arg(rs, args, 1, "发送");
    // The script gets whatever count send_bytes reports and can compare it with the data's length.
    size_t sent = platform::send_bytes(record->socket, data.data(), data.size());
    return new_int(rs, static_cast<int64_t>(sent));
}

Value* b_receive(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 2, "接收 需要 1 或 2 个参数：套接字[, 最大字节]");
    auto* record = record_arg<SocketRecord>(rs, args, 0, "接收", kWrongHandleKind);
    int64_t most = kDefaultReceiveBytes;
    if (args.size() > 1) {
        most = integer_arg(rs, args, 1, "接收");
        // Zero or a negative maximum becomes 1 rather than an error; only sizes above 8 MB raise.
        if (most <= 0) most = 1;
        if (most > kMaxReceiveBytes) raise_script_error(rs, 0, 0, "接收：一次最多 8 MB");
    }
    std::string buffer;
    try {
        // Resizing inside the try turns a failed allocation into 接收's out-of-memory error instead
        // of ending the process.
        buffer.resize(static_cast<size_t>(most));
    } catch (const std::bad_alloc&) {
        raise_out_of_memory(rs, "接收");
    }
    platform::Received got = platform::receive(record->socket, buffer.data(), buffer.size());
    // Any status other than Data gives null, so the script cannot tell a closed peer from a
    // time-out here.
    if (got.status != platform::ReceiveStatus::Data) return null_value();
    // Only the bytes actually received are copied out of the oversized buffer.
    return new_string(rs, std::string_view(buffer.data(), got.bytes));
}

Value* b_set_timeout(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 2, "设超时 需要 1 或 2 个参数：套接字[, 毫秒]");
    auto* record = record_arg<SocketRecord>(rs, args, 0, "设超时", kWrongHandleKind);
    int64_t ms = args.size() > 1 ? integer_arg(rs, args, 1, "设超时") : kDefaultTimeoutMs;
    // The milliseconds are clamped into int: -5 becomes 0 and 5000000000 becomes INT32_MAX.
    int timeout = ms < 0 ? 0 : ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
    platform::set_receive_timeout(record->socket, timeout);
    platform::set_send_timeout(record->socket, timeout);
    return bool_value(true);
}

Value* b_close_socket(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "关闭套接字 需要 1 个参数");
    // A non-number gives false instead of the argument error integer_arg would raise.
    if (!is_number(args[0])) return bool_value(false);
    int64_t h = integer_arg(rs, args, 0, "关闭套接字");
    uint32_t tag = handle_tag(rs, h);
    // Handles of other families, such as files or threads, are left open and the builtin gives
    // false.
    if (tag != kSocketTag && tag != kListenerTag) return bool_value(false);
    release_handle(rs, h);
    return bool_value(true);
}

Value* b_peer_address(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 1, "对端地址 需要 1 个参数");
    auto* record = record_arg<SocketRecord>(rs, args, 0, "对端地址", kWrongHandleKind);
    return new_string(rs, record->peer);
}

Value* b_readable(RunState& rs, BuiltinArgs args) {
    check_arg_count(rs, args, 1, 2, "可读 需要 1 或 2 个参数：套接字/监听号[, 毫秒]");
    // Only an integer names a handle here; even 1.0 does not.
    const platform::Socket* socket = nullptr;
    // A handle number not in the table leaves socket null and gives "句柄无效"; a live handle of
    // another kind gives "句柄类型不对".
    if (args[0]->kind == Kind::Int) {
        void* object = get_handle(rs, args[0]->as.i);
        uint32_t tag = handle_tag(rs, args[0]->as.i);
        if (tag == kSocketTag) socket = &static_cast<SocketRecord*>(object)->socket;
        else if (tag == kListenerTag) socket = &static_cast<ListenerRecord*>(object)->socket;
        else if (object) raise_script_error(rs, 0, 0, "可读：句柄类型不对");
    }
    if (!socket) raise_script_error(rs, 0, 0, "可读：句柄无效");
    // With no time given the wait is 0 ms, a check that does not block.
    int64_t ms = args.size() > 1 ? integer_arg(rs, args, 1, "可读") : 0;
    std::optional<bool> ready = platform::wait_readable(*socket, ms);
    // An empty answer from wait_readable counts as not readable.
    return bool_value(ready.value_or(false));
}

}  // namespace

// 取网页 is defined in the HTTP client but registered with this family, last.
void register_socket_builtins(RunState& rs) {
    register_builtin(rs, "连网", b_connect);
    register_builtin(rs, "监听", b_listen);
    register_builtin(rs, "接受", b_accept);
    register_builtin(rs, "发送", b_send);
    register_builtin(rs, "接收", b_receive);
    register_builtin(rs, "设超时", b_set_timeout);
    register_builtin(rs, "关闭套接字", b_close_socket);
    register_builtin(rs, "对端地址", b_peer_address);
    register_builtin(rs, "可读", b_readable);
    register_builtin(rs, "取网页", builtin_fetch_page);
}

}  // namespace vok
