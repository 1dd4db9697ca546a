// Linux implementation of the poller (epoll), the waker (eventfd) and the
// stop signals (a self-pipe written by the handler).
#include "platform/poller.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

namespace platform {

namespace {

// Events read from the system per wait call, at most.
constexpr int kMaxEventsPerWait = 256;

// EPOLLRDHUP makes a peer's half-close count as a read report, and EPOLLONESHOT disables the
// registration after one report until an EPOLL_CTL_MOD arms it again; without EPOLLET, data left
// unread when re-armed reports again at once.
uint32_t read_events(bool once_only) { return EPOLLIN | EPOLLRDHUP | (once_only ? EPOLLONESHOT : 0u); }
// Writing is always one-shot and replaces the read interest, so a handle armed for writing reports
// nothing about incoming data until it is re-armed for reading.
uint32_t write_events() { return EPOLLOUT | EPOLLONESHOT; }

std::atomic<bool> g_stop_requested{false};
int g_stop_pipe[2] = {-1, -1};

// errno is saved and restored because the write can change it, and the code the signal interrupted
// may be about to read it.
void on_stop_signal(int) {
    const int saved = errno;
    g_stop_requested.store(true);
    const char byte = 1;
    // The pipe never blocks; once it is full, readers see it readable anyway.
    ssize_t ignored = ::write(g_stop_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

}  // namespace

Poller::Poller() : handle_(epoll_create1(EPOLL_CLOEXEC)) {}

Poller::~Poller() {
    if (handle_ >= 0) ::close(handle_);
}

// Adding a handle that is already registered fails; a registered handle changes its interest only
// through rearm.
bool Poller::add(intptr_t handle, uint64_t token, bool once_only) {
    epoll_event e{};
    e.events = read_events(once_only);
    e.data.u64 = token;
    return epoll_ctl(handle_, EPOLL_CTL_ADD, static_cast<int>(handle), &e) == 0;
}

bool Poller::rearm(intptr_t handle, uint64_t token, bool for_writing) {
    epoll_event e{};
    e.events = for_writing ? write_events() : read_events(true);
    e.data.u64 = token;
    return epoll_ctl(handle_, EPOLL_CTL_MOD, static_cast<int>(handle), &e) == 0;
}

bool Poller::remove(intptr_t handle) {
    epoll_event e{};
    return epoll_ctl(handle_, EPOLL_CTL_DEL, static_cast<int>(handle), &e) == 0;
}

int Poller::wait(std::span<PollEvent> out, int milliseconds) {
    epoll_event events[kMaxEventsPerWait];
    // Caps the request at the local array, so an out span of 1000 still receives at most 256
    // events per call.
    int room = static_cast<int>(std::min<size_t>(out.size(), kMaxEventsPerWait));
    int n = epoll_wait(handle_, events, room, milliseconds < 0 ? -1 : milliseconds);
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        out[i].token = events[i].data.u64;
        // Hang-up and error also count as readable, so a caller that only reads still calls
        // receive and learns Closed or Failed there.
        out[i].readable = (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        out[i].writable = (events[i].events & EPOLLOUT) != 0;
        out[i].broken = (events[i].events & (EPOLLHUP | EPOLLERR)) != 0;
    }
    return n;
}

Waker::Waker() : handle_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waker::~Waker() {
    if (handle_ >= 0) ::close(handle_);
}

void Waker::wake() {
    uint64_t one = 1;
    ssize_t ignored = ::write(handle_, &one, sizeof one);
    (void)ignored;
}

// Reading returns the whole count and sets it to zero, so one drain clears any number of earlier
// wakes; on a zero count the non-blocking read fails at once.
void Waker::drain() {
    uint64_t count;
    ssize_t ignored = ::read(handle_, &count, sizeof count);
    (void)ignored;
}

intptr_t watch_stop_signals() {
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] {
        // A non-blocking pipe lets the handler's write fail instead of blocking inside a signal;
        // if the pipe cannot be made, installed stays false and every call returns -1.
        if (pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        struct sigaction action{};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        // SA_RESTART lets many interrupted system calls resume; epoll_wait is never restarted,
        // which is why Poller::wait turns EINTR into 0.
        action.sa_flags = SA_RESTART;
        installed = sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
    });
    return installed ? g_stop_pipe[0] : -1;
}

bool stop_requested() { return g_stop_requested.load(); }

// Only the soft limit moves, up to the hard one: with 1024 and 524288 the result is 524288, or
// still 1024 when setrlimit refuses.
uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<uint64_t>(limit.rlim_cur);
}

Received receive_now(const Socket& socket, void* buffer, size_t capacity) {
    for (;;) {
        // MSG_DONTWAIT makes only this call non-blocking, leaving the socket's mode and receive
        // time-out alone.
        ssize_t n = ::recv(static_cast<int>(socket.handle()), buffer, capacity, MSG_DONTWAIT);
        if (n > 0) return {ReceiveStatus::Data, static_cast<size_t>(n)};
        if (n == 0) return {ReceiveStatus::Closed, 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReceiveStatus::TimedOut, 0};
        return {ReceiveStatus::Failed, 0};
    }
}

SentNow send_now(const Socket& socket, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    SentNow result;
    // Stops when the system takes no more: with 10000 bytes of which 6000 fit before EAGAIN, the
    // result is 6000 and not failed; MSG_NOSIGNAL turns a vanished peer into EPIPE, which sets
    // failed.
    while (result.bytes < length) {
        const int fd = static_cast<int>(socket.handle());
        ssize_t n = ::send(fd, p + result.bytes, length - result.bytes, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.failed = errno != EAGAIN && errno != EWOULDBLOCK;
            break;
        }
        result.bytes += static_cast<size_t>(n);
    }
    return result;
}

}  // namespace platform
