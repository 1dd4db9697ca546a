// Linux implementation of the pooled server's socket operations.
#include "platform/connection_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform {

namespace {

int fd_of(const Socket& socket) { return static_cast<int>(socket.handle()); }

}  // namespace

bool accept_when_data_arrives(const Socket& listener, int seconds) {
    int value = seconds;
    // TCP_DEFER_ACCEPT takes its wait in seconds. When setsockopt refuses the option, the listener
    // is left unchanged and this returns false.
    return setsockopt(fd_of(listener), IPPROTO_TCP, TCP_DEFER_ACCEPT, &value, sizeof value) == 0;
}

Received receive_ready(const Socket& socket, void* buffer, size_t capacity) {
    for (;;) {
        // MSG_DONTWAIT makes only this call non-blocking and leaves the socket's own mode alone,
        // so other receives on the same socket still wait.
        ssize_t n = ::recv(fd_of(socket), buffer, capacity, MSG_DONTWAIT);
        if (n > 0) return {ReceiveStatus::Data, static_cast<size_t>(n)};
        if (n == 0) return {ReceiveStatus::Closed, 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReceiveStatus::TimedOut, 0};
        return {ReceiveStatus::Failed, 0};
    }
}

}  // namespace platform
