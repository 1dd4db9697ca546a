// Linux implementation of TCP sockets. Every descriptor is created
// close-on-exec so child processes never hold a connection open, and sends
// use MSG_NOSIGNAL so a vanished peer is an error, not a SIGPIPE.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>


namespace platform {

namespace {

int fd_of(const Socket& socket) { return static_cast<int>(socket.handle()); }

bool set_timeout(const Socket& socket, int option, int milliseconds) {
    if (milliseconds < 0) milliseconds = 0;
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    return setsockopt(fd_of(socket), SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

void Socket::close() {
    if (handle_ != kInvalid) {
        ::close(static_cast<int>(handle_));
        handle_ = kInvalid;
    }
}

Listener open_tcp_listener(uint16_t port, bool loopback_only, int backlog) {
    return open_tcp_listener_at(loopback_only ? INADDR_LOOPBACK : INADDR_ANY, port, backlog);
}

Socket accept_connection(const Socket& listener) {
    for (;;) {
        int fd = accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // Servers write whole answers themselves; a small last piece
            // must not wait for the peer to acknowledge the one before.
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // fails harmlessly on local sockets
            return Socket(fd);
        }
        if (errno != EINTR) return Socket();
    }
}

Socket connect_tcp(std::string_view host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string name(host);
    std::string service = std::to_string(port);
    if (name.find('\0') != std::string::npos) return Socket();
    if (getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0 || !found) return Socket();
    Socket s;
    for (addrinfo* a = found; a; a = a->ai_next) {
        Socket attempt(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!attempt.valid()) continue;
        int rc;
        do rc = ::connect(fd_of(attempt), a->ai_addr, a->ai_addrlen);
        while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            s = std::move(attempt);
            break;
        }
    }
    freeaddrinfo(found);
    return s;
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
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReceiveStatus::TimedOut, 0};
        return {ReceiveStatus::Failed, 0};
    }
}

bool send_all(const Socket& socket, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::send(fd_of(socket), p, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void shutdown_send(const Socket& socket) { ::shutdown(fd_of(socket), SHUT_WR); }

void linger_and_close(Socket& socket) {
    // How long to wait for the peer's last bytes, in what pieces, and how
    // much to swallow before giving up.
    constexpr int kLingerMilliseconds = 80;
    constexpr size_t kLingerPieceBytes = 512;
    constexpr size_t kLingerMaxBytes = 8192;
    shutdown_send(socket);
    set_receive_timeout(socket, kLingerMilliseconds);
    char scrap[kLingerPieceBytes];
    size_t discarded = 0;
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

std::optional<uint32_t> peer_ipv4(const Socket& socket) {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    if (getpeername(fd_of(socket), reinterpret_cast<sockaddr*>(&addr), &length) != 0) return std::nullopt;
    if (addr.ss_family != AF_INET) return std::nullopt;
    return ntohl(reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr.s_addr);
}

int last_socket_error() { return errno; }

Socket standard_input_listener() {
    int listening = 0;
    socklen_t length = sizeof listening;
    if (getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) return Socket();
    return Socket(0);
}

}  // namespace platform
