// Listeners of the TCP front ends, with the messages a failure prints.
#include "web/listener.h"

#include <cstdio>
#include <utility>

namespace vok {

namespace {

constexpr const char* kMsgNetworkStart = "网络初始化失败\n";
constexpr const char* kMsgSocket = "创建监听套接字失败\n";
constexpr const char* kMsgBind = "绑定端口 %d 失败（被占用？）\n";
constexpr const char* kMsgListen = "listen 失败\n";

// Checked before the cast to uint16_t, which would wrap an out-of-range value such as 65536 to 0.
bool is_port(int port) { return port >= 0 && port <= 65535; }

}  // namespace

platform::Socket open_listener(int port, bool loopback_only) {
    if (!is_port(port)) {
        std::fprintf(stderr, kMsgBind, port);
        return platform::Socket();
    }
    platform::Listener listener =
        platform::open_tcp_listener(static_cast<uint16_t>(port), loopback_only, kListenBacklog);
    // Each failure status prints its own message; the socket is moved out in every case, so
    // callers test its validity rather than the status.
    switch (listener.status) {
    case platform::ListenStatus::Ok: break;
    case platform::ListenStatus::NetworkStartFailed: std::fputs(kMsgNetworkStart, stderr); break;
    case platform::ListenStatus::SocketFailed: std::fputs(kMsgSocket, stderr); break;
    case platform::ListenStatus::BindFailed: std::fprintf(stderr, kMsgBind, port); break;
    case platform::ListenStatus::ListenFailed: std::fputs(kMsgListen, stderr); break;
    }
    return std::move(listener.socket);
}

platform::Socket open_listener_at(uint32_t address, int port) {
    if (!is_port(port)) {
        std::fprintf(stderr, kMsgBind, port);
        return platform::Socket();
    }
    platform::Listener listener = platform::open_tcp_listener_at(address, static_cast<uint16_t>(port), kListenBacklog);
    // Any failure status, whatever its cause, prints the bind message with the port.
    if (listener.status != platform::ListenStatus::Ok) std::fprintf(stderr, kMsgBind, port);
    return std::move(listener.socket);
}

void set_idle_timeouts(const platform::Socket& connection) {
    // Receives and sends get the same 60-second limit, so a silent peer and a stalled send both
    // end in a failed call.
    platform::set_receive_timeout(connection, kIdleMilliseconds);
    platform::set_send_timeout(connection, kIdleMilliseconds);
}

}  // namespace vok
