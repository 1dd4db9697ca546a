// IPv4 TCP sockets: listeners, accepted and outgoing connections, receive
// and send with time-outs. A Socket owns its system handle and closes it
// when destroyed. Sockets are never inherited by child processes, and a
// send to a peer that went away fails instead of ending the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Socket {
public:
    Socket() = default;
    explicit Socket(intptr_t handle) : handle_(handle) {}
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept : handle_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.release();
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool valid() const { return handle_ != kInvalid; }
    intptr_t handle() const { return handle_; }
    // Gives up ownership; the caller closes the returned handle.
    intptr_t release() {
        intptr_t h = handle_;
        handle_ = kInvalid;
        return h;
    }
    void close();

    static constexpr intptr_t kInvalid = -1;

private:
    intptr_t handle_ = kInvalid;
};

// Why opening a listener failed.
enum class ListenStatus { Ok, NetworkStartFailed, SocketFailed, BindFailed, ListenFailed };

struct Listener {
    Socket socket;
    ListenStatus status = ListenStatus::Ok;
};

// Opens a TCP listener on every interface (0.0.0.0), or on 127.0.0.1 only,
// with address reuse switched on.
Listener open_tcp_listener(uint16_t port, bool loopback_only, int backlog);

// Waits for the next connection (sent without delaying small writes); an
// invalid socket when accepting failed.
Socket accept_connection(const Socket& listener);

// Connects to host:port (a dotted IPv4 address or a host name looked up
// for an IPv4 address); an invalid socket when that fails.
Socket connect_tcp(std::string_view host, uint16_t port);

// Limits how long one receive or one send may wait; 0 means forever.
bool set_receive_timeout(const Socket& socket, int milliseconds);
bool set_send_timeout(const Socket& socket, int milliseconds);

// What a receive came back with.
enum class ReceiveStatus { Data, Closed, TimedOut, Failed };

struct Received {
    ReceiveStatus status;
    size_t bytes;  // > 0 exactly when status is Data
};

// Receives at most `capacity` bytes (retrying after signals).
Received receive(const Socket& socket, void* buffer, size_t capacity);

// Sends every byte; false when the peer went away, the send timed out or
// the system refused.
bool send_all(const Socket& socket, const void* data, size_t length);
inline bool send_all(const Socket& socket, std::string_view bytes) {
    return send_all(socket, bytes.data(), bytes.size());
}

// Announces that nothing more will be sent; receiving still works.
void shutdown_send(const Socket& socket);

// Sends the last bytes, lets the peer's last bytes arrive (briefly, and
// only so many), then closes: closing with unread data would reset the
// connection and could destroy an answer the peer has not read yet.
void linger_and_close(Socket& socket);

// Opens a TCP listener on one IPv4 address (host byte order; 0 is every
// interface), with address reuse switched on.
Listener open_tcp_listener_at(uint32_t address, uint16_t port, int backlog);

// The IPv4 address (host byte order) of the peer of a connection; nothing
// when the system cannot tell or the peer is not IPv4.
std::optional<uint32_t> peer_ipv4(const Socket& socket);

// The system's code for the last failed socket call of this thread.
int last_socket_error();

// Standard input as a listening socket when a web server started the
// process that way (the usual way of spawning FastCGI responders); an
// invalid socket when standard input is anything else. The returned socket
// owns descriptor 0.
Socket standard_input_listener();

}  // namespace platform
