// Listeners and the accept loop of the TCP front ends. The loop runs on
// the calling thread for ever; every connection it admits is served and
// closed on a detached thread of its own.
#include "web/listener.h"

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/process.h"

namespace vok {

namespace {

constexpr const char* kMsgNetworkStart = "网络初始化失败\n";
constexpr const char* kMsgSocket = "创建监听套接字失败\n";
constexpr const char* kMsgBind = "绑定端口 %d 失败（被占用？）\n";
constexpr const char* kMsgListen = "listen 失败\n";

// After a failed accept (out of descriptors, for instance) the loop waits
// this long instead of spinning.
constexpr int kAcceptRetryMilliseconds = 10;

bool is_port(int port) { return port >= 0 && port <= 65535; }

}  // namespace

platform::Socket open_listener(int port, bool loopback_only) {
    if (!is_port(port)) {
        std::fprintf(stderr, kMsgBind, port);
        return platform::Socket();
    }
    platform::Listener listener =
        platform::open_tcp_listener(static_cast<uint16_t>(port), loopback_only, kListenBacklog);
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
    if (listener.status != platform::ListenStatus::Ok) std::fprintf(stderr, kMsgBind, port);
    return std::move(listener.socket);
}

void set_idle_timeouts(const platform::Socket& connection) {
    platform::set_receive_timeout(connection, kIdleMilliseconds);
    platform::set_send_timeout(connection, kIdleMilliseconds);
}

void serve_connections(const platform::Socket& listener, const ConnectionHandler& handler, const PeerFilter& admit) {
    for (;;) {
        platform::Endpoint peer;
        platform::Socket connection = platform::accept_connection(listener, &peer);
        if (!connection.valid()) {
            platform::sleep_milliseconds(kAcceptRetryMilliseconds);
            continue;
        }
        if (admit && !admit(peer.address)) continue;  // closed as it goes out of scope
        set_idle_timeouts(connection);
        try {
            // Each thread holds its own copy of the handler, so nothing it
            // uses lives on this thread's stack.
            std::thread([handler, connection = std::move(connection)]() mutable {
                handler(connection);
                platform::linger_and_close(connection);
            }).detach();
        } catch (const std::system_error&) {
            // No thread for it: the connection died with the failed start.
        }
    }
}

}  // namespace vok
