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

// Starts the system's socket library when it needs starting (once per
// process; calling it again is harmless); false when that fails.
bool start_network();

// Why opening a listener failed.
enum class ListenStatus { Ok, NetworkStartFailed, SocketFailed, BindFailed, ListenFailed };

struct Listener {
    Socket socket;
    ListenStatus status = ListenStatus::Ok;
};

// Opens a TCP listener on every interface (0.0.0.0), or on 127.0.0.1 only,
// with address reuse switched on.
Listener open_tcp_listener(uint16_t port, bool loopback_only, int backlog);

// An IPv4 address (host byte order) and a port.
struct Endpoint {
    uint32_t address = 0;
    uint16_t port = 0;
};

// Waits for the next connection (sent without delaying small writes); an
// invalid socket when accepting failed. The peer's address is stored in
// *peer when asked for.
Socket accept_connection(const Socket& listener, Endpoint* peer = nullptr);

// What accepting without waiting came to.
enum class AcceptStatus { Accepted, NoneWaiting, Failed };

struct Accepted {
    Socket socket;  // valid exactly when status is Accepted
    AcceptStatus status = AcceptStatus::Failed;
    Endpoint peer;
};

// Accepts a pending connection if there is one, never waiting for one
// (the listener is switched to not waiting for good); the connection
// itself is set up as accept_connection sets it up.
Accepted accept_connection_now(const Socket& listener);

// Reads host as a dotted IPv4 address, else looks the name up and takes
// the first IPv4 address of the answer; nothing when neither works.
std::optional<uint32_t> resolve_ipv4(std::string_view host);

// Connects to address:port; an invalid socket when that fails. With a
// time-out (milliseconds, > 0) connecting gives up after that long,
// otherwise the system's own connect time-out applies.
Socket connect_ipv4(uint32_t address, uint16_t port, int timeout_ms = 0);

// "a.b.c.d" of an address in host byte order.
std::string format_ipv4(uint32_t address);

// Waits at most `milliseconds` (0: just looks) until a receive would not
// block: data or a closed connection waiting, or a pending connection on
// a listener. Nothing when waiting fails (a negative time included).
std::optional<bool> wait_readable(const Socket& socket, int64_t milliseconds);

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

// Sends bytes until all are sent or a send fails (the peer went away,
// the send timed out or the system refused); returns how many were sent.
size_t send_bytes(const Socket& socket, const void* data, size_t length);
// Sends every byte; false when not all of them could be sent.
inline bool send_all(const Socket& socket, const void* data, size_t length) {
    return send_bytes(socket, data, length) == length;
}
inline bool send_all(const Socket& socket, std::string_view bytes) {
    return send_all(socket, bytes.data(), bytes.size());
}

// Announces that nothing more will be sent; receiving still works.
void shutdown_send(const Socket& socket);

// Stops a listener at once: connections not yet accepted are refused and
// no new ones come; the handle stays open until the socket is closed.
void stop_listening(const Socket& listener);

// Sends the last bytes, lets the peer's last bytes arrive (briefly, and
// only so many), then closes: closing with unread data would reset the
// connection and could destroy an answer the peer has not read yet.
void linger_and_close(Socket& socket);

// Opens a TCP listener on one IPv4 address (host byte order; 0 is every
// interface), with address reuse switched on (a port whose last
// connections are still closing can be listened on again; a port another
// socket listens on cannot).
Listener open_tcp_listener_at(uint32_t address, uint16_t port, int backlog);

// The system's code for the last failed socket call of this thread.
int last_socket_error();

// Standard input as a listening socket when a web server started the
// process that way (the usual way of spawning FastCGI responders); an
// invalid socket when standard input is anything else. The returned socket
// owns descriptor 0.
Socket standard_input_listener();

}  // namespace platform
