// Linux implementation of the readiness queue: epoll with one-shot
// registrations, so that a report goes to exactly one waiting thread.
#include "platform/readiness.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

int fd_of(const Socket& socket) { return static_cast<int>(socket.handle()); }

}  // namespace

ReadinessQueue::ReadinessQueue() : handle_(epoll_create1(EPOLL_CLOEXEC)) {}

ReadinessQueue::~ReadinessQueue() {
    if (handle_ >= 0) close(handle_);
}

bool ReadinessQueue::arm(const Socket& socket, uint64_t tag, bool first) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = tag;
    return epoll_ctl(handle_, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd_of(socket), &event) == 0;
}

void ReadinessQueue::disarm(const Socket& socket) { epoll_ctl(handle_, EPOLL_CTL_DEL, fd_of(socket), nullptr); }

std::optional<uint64_t> ReadinessQueue::wait(int milliseconds) {
    for (;;) {
        epoll_event event{};
        int n = epoll_wait(handle_, &event, 1, milliseconds);
        if (n == 1) return static_cast<uint64_t>(event.data.u64);
        if (n < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
}

}  // namespace platform
