// Listeners and the thread-per-connection accept loop of the FastCGI
// responder. The loop runs on the calling thread until a stop signal;
// every connection it admits is served and closed on a detached thread of
// its own.
#include "web/listener.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/poller.h"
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

constexpr uint64_t kListenerToken = 1;
constexpr uint64_t kStopToken = 2;

bool is_port(int port) { return port >= 0 && port <= 65535; }

// The connections being served, counted so that a stop can wait for them.
struct ActiveConnections {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;

    void begin() {
        std::lock_guard lock(mutex);
        ++count;
    }
    void end() {
        std::lock_guard lock(mutex);
        if (--count == 0) ended.notify_all();
    }
    // True when every connection ended within the time.
    bool wait_all(int milliseconds) {
        std::unique_lock lock(mutex);
        return ended.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return count == 0; });
    }
};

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
    platform::raise_descriptor_limit();
    const intptr_t stop = platform::watch_stop_signals();
    platform::Poller poller;
    // Without a poller the loop still serves, it just cannot stop cleanly.
    const bool watching = stop >= 0 && poller.valid() && poller.add(listener.handle(), kListenerToken, false) &&
                          poller.add(stop, kStopToken, false);
    // Shared with the connection threads, which may outlive this frame
    // when the process ends before they do.
    auto active = std::make_shared<ActiveConnections>();
    for (;;) {
        if (watching) {
            platform::PollEvent events[2];
            int n = poller.wait(events, -1);
            if (platform::stop_requested()) break;
            if (n < 0) platform::sleep_milliseconds(kAcceptRetryMilliseconds);
            if (n <= 0) continue;
        }
        platform::Endpoint peer;
        platform::Socket connection = platform::accept_connection(listener, &peer);
        if (!connection.valid()) {
            platform::sleep_milliseconds(kAcceptRetryMilliseconds);
            continue;
        }
        if (admit && !admit(peer.address)) continue;  // closed as it goes out of scope
        set_idle_timeouts(connection);
        active->begin();
        try {
            // Each thread holds its own copy of the handler, so nothing it
            // uses lives on this thread's stack.
            std::thread([handler, active, connection = std::move(connection)]() mutable {
                handler(connection);
                platform::linger_and_close(connection);
                active->end();
            }).detach();
        } catch (const std::system_error&) {
            // No thread for it: the connection died with the failed start.
            active->end();
        }
    }
    platform::stop_listening(listener);
    active->wait_all(kStopGraceMilliseconds);
    std::fputs(kMsgStopped, stderr);
    std::fflush(stdout);
    // Connections still being served after the grace time end with the
    // process.
    std::_Exit(0);
}

}  // namespace vok
