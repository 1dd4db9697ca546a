// Linux implementation of TCP sockets. Every descriptor is created
// close-on-exec so child processes never hold a connection open, and sends
// use MSG_NOSIGNAL so a vanished peer is an error, not a SIGPIPE.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>


namespace platform {

namespace {

int fd_of(const Socket& socket) { return static_cast<int>(socket.handle()); }

// Negative times become 0, which the system takes as no limit; 1500 ms becomes 1 s plus 500000 µs.
bool set_timeout(const Socket& socket, int option, int milliseconds) {
    if (milliseconds < 0) milliseconds = 0;
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    return setsockopt(fd_of(socket), SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Waits until a connect in progress has ended (no limit when timeout_ms
// is negative) and tells whether it succeeded.
bool finish_connect(int fd, int timeout_ms) {
    // POLLOUT appears when the connect ends either way, so SO_ERROR decides the outcome; a poll
    // time-out (0) or failure counts as not connected.
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do ready = poll(&p, 1, timeout_ms);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

bool start_network() { return true; }  // sockets need no starting here

// Setting kInvalid after closing keeps a second close, or the destructor, from closing a
// descriptor number the system has since handed to something else.
void Socket::close() {
    if (handle_ != kInvalid) {
        ::close(static_cast<int>(handle_));
        handle_ = kInvalid;
    }
}

Listener open_tcp_listener(uint16_t port, bool loopback_only, int backlog) {
    return open_tcp_listener_at(loopback_only ? INADDR_LOOPBACK : INADDR_ANY, port, backlog);
}

Socket accept_connection(const Socket& listener, Endpoint* peer) {
    for (;;) {
        sockaddr_in addr{};
        socklen_t length = sizeof addr;
        // accept4 marks the descriptor close-on-exec in the same call, so a child started by
        // another thread meanwhile cannot inherit it; an interrupted accept is retried, any other
        // failure gives an invalid socket.
        int fd = accept4(fd_of(listener), reinterpret_cast<sockaddr*>(&addr), &length, SOCK_CLOEXEC);
        if (fd >= 0) {
            // Servers write whole answers themselves; a small last piece
            // must not wait for the peer to acknowledge the one before.
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // fails harmlessly on local sockets
            if (peer) *peer = Endpoint{ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port)};
            return Socket(fd);
        }
        if (errno != EINTR) return Socket();
    }
}

Accepted accept_connection_now(const Socket& listener) {
    Accepted result;
    // The listener itself never waits from now on; accepted connections
    // do not inherit that and block as usual.
    int flags = fcntl(fd_of(listener), F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd_of(listener), F_SETFL, flags | O_NONBLOCK);
    for (;;) {
        sockaddr_in addr{};
        socklen_t length = sizeof addr;
        int fd = accept4(fd_of(listener), reinterpret_cast<sockaddr*>(&addr), &length, SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR) continue;
        if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            result.status = AcceptStatus::NoneWaiting;
            return result;
        }
        if (fd < 0) {
            // Aborted before it was taken: just look again.
            if (errno == ECONNABORTED || errno == EPROTO) continue;
            // Any other failure, such as running out of descriptors, returns the default result:
            // status Failed and an invalid socket.
            return result;
        }
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        result.socket = Socket(fd);
        result.status = AcceptStatus::Accepted;
        result.peer = Endpoint{ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port)};
        return result;
    }
}

std::optional<uint32_t> resolve_ipv4(std::string_view host) {
    std::string name(host);
    // A name with an embedded NUL is refused, since c_str would cut it short and look up a
    // different name.
    if (name.find('\0') != std::string::npos) return std::nullopt;
    in_addr dotted{};
    if (inet_pton(AF_INET, name.c_str(), &dotted) == 1) return ntohl(dotted.s_addr);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    std::optional<uint32_t> address;
    // The hints already ask for IPv4; the loop stops at the first AF_INET entry, and the list is
    // freed whether one was found or not.
    for (addrinfo* a = found; a && !address; a = a->ai_next)
        if (a->ai_family == AF_INET) address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return address;
}

Socket connect_ipv4(uint32_t address, uint16_t port, int timeout_ms) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return s;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(address);
    const sockaddr* target = reinterpret_cast<const sockaddr*>(&addr);
    // Every failure path returns a fresh Socket, and s closes its descriptor as it goes out of
    // scope.
    if (timeout_ms <= 0) {
        // A connect interrupted by a signal goes on in the background.
        if (::connect(fd_of(s), target, sizeof addr) != 0 && !(errno == EINTR && finish_connect(fd_of(s), -1)))
            return Socket();
        return s;
    }
    // With a time-out: connect without blocking and wait for the outcome.
    int flags = fcntl(fd_of(s), F_GETFL);
    // Non-blocking only for the connect: the original flags are restored at the end so later
    // receives and sends block and obey their time-outs.
    if (flags < 0 || fcntl(fd_of(s), F_SETFL, flags | O_NONBLOCK) != 0) return Socket();
    if (::connect(fd_of(s), target, sizeof addr) != 0 &&
        !((errno == EINPROGRESS || errno == EINTR) && finish_connect(fd_of(s), timeout_ms)))
        return Socket();
    if (fcntl(fd_of(s), F_SETFL, flags) != 0) return Socket();
    return s;
}

std::string format_ipv4(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<bool> wait_readable(const Socket& socket, int64_t milliseconds) {
    if (milliseconds < 0) return std::nullopt;
    // poll takes an int, so longer waits are clamped to INT_MAX milliseconds, about 24.8 days.
    int timeout = milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
    pollfd p{fd_of(socket), POLLIN, 0};
    int ready = poll(&p, 1, timeout);
    if (ready < 0) return std::nullopt;
    // Hang-up and error count as ready, so the caller's next receive reports Closed or Failed
    // instead of waiting.
    return ready > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool set_receive_timeout(const Socket& socket, int milliseconds) {
    return set_timeout(socket, SO_RCVTIMEO, milliseconds);
}

bool set_send_timeout(const Socket& socket, int milliseconds) {
    return set_timeout(socket, SO_SNDTIMEO, milliseconds);
}

Received receive(const Socket& socket, void* buffer, size_t capacity) {
    for (;;) {
        ssize_t n = ::recv(fd_of(socket), buffer, capacity, 0);
        if (n > 0) return {ReceiveStatus::Data, static_cast<size_t>(n)};
        if (n == 0) return {ReceiveStatus::Closed, 0};
        if (errno == EINTR) continue;
        // On a blocking socket EAGAIN means the time-out set by set_receive_timeout ran out.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReceiveStatus::TimedOut, 0};
        return {ReceiveStatus::Failed, 0};
    }
}

size_t send_bytes(const Socket& socket, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < length) {
        // A blocking send can take only part of the bytes, so the loop sends the rest; a send
        // time-out or a vanished peer ends it with the count so far, and MSG_NOSIGNAL keeps the
        // peer's absence from raising SIGPIPE.
        ssize_t n = ::send(fd_of(socket), p + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        sent += static_cast<size_t>(n);
    }
    return sent;
}

// SHUT_WR sends the peer an end of stream while the receiving side stays open.
void shutdown_send(const Socket& socket) { ::shutdown(fd_of(socket), SHUT_WR); }

void stop_listening(const Socket& listener) { ::shutdown(fd_of(listener), SHUT_RDWR); }

void linger_and_close(Socket& socket) {
    // How long to wait for the peer's last bytes, in what pieces, and how
    // much to swallow before giving up.
    constexpr int kLingerMilliseconds = 80;
    constexpr size_t kLingerPieceBytes = 512;
    constexpr size_t kLingerMaxBytes = 8192;
    // Shutting down first tells the peer no more is coming, so it can stop sending; each receive
    // then waits at most 80 ms for more.
    shutdown_send(socket);
    set_receive_timeout(socket, kLingerMilliseconds);
    char scrap[kLingerPieceBytes];
    size_t discarded = 0;
    // Stops at end of stream, time-out or failure, or once 8192 bytes are swallowed: a peer that
    // keeps sending 20000 bytes, each receive filling 512, is read 16 times and the rest is left
    // to close.
    while (discarded < kLingerMaxBytes) {
        Received r = receive(socket, scrap, sizeof scrap);
        if (r.status != ReceiveStatus::Data) break;
        discarded += r.bytes;
    }
    socket.close();
}

Listener open_tcp_listener_at(uint32_t address, uint16_t port, int backlog) {
    Listener result;
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
        result.status = ListenStatus::SocketFailed;
        return result;
    }
    int one = 1;
    setsockopt(fd_of(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(address);
    // On each early return s closes the descriptor, and result.socket stays invalid.
    if (bind(fd_of(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        result.status = ListenStatus::BindFailed;
        return result;
    }
    if (listen(fd_of(s), backlog) != 0) {
        result.status = ListenStatus::ListenFailed;
        return result;
    }
    result.socket = std::move(s);
    return result;
}

// errno is per thread, so this reports the calling thread's last failure, provided nothing since
// has changed errno.
int last_socket_error() { return errno; }

Socket standard_input_listener() {
    int listening = 0;
    socklen_t length = sizeof listening;
    // SO_ACCEPTCONN is nonzero only on a listening socket; on a file, pipe or terminal getsockopt
    // fails, and either way an invalid socket comes back.
    if (getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) return Socket();
    return Socket(0);
}

}  // namespace platform
