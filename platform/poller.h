// Waiting on many sockets at once, for servers that hold thousands of
// connections without a thread each: a readiness poller, a waker other
// threads use to interrupt its wait, the stop signals of a server
// process, and the descriptor limit such a server needs raised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/socket.h"

namespace platform {

// What a poller reports about one handle.
struct PollEvent {
    uint64_t token = 0;     // the caller's token given when the handle was added
    bool readable = false;  // data, a pending connection, or the end of the stream waits
    bool writable = false;  // a send would take bytes now
    bool broken = false;    // the peer hung up or the handle failed
};

// A readiness poller. Handles are watched for reading (or, once-only
// handles armed for it, for writing); a handle added once-only reports
// once and then stays silent until it is armed again, so the thread that
// took the report owns it meanwhile.
class Poller {
public:
    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    bool valid() const { return handle_ >= 0; }

    bool add(intptr_t handle, uint64_t token, bool once_only);
    // Arms a once-only handle again, for reading or for writing.
    bool rearm(intptr_t handle, uint64_t token, bool for_writing = false);
    bool remove(intptr_t handle);

    // Waits at most `milliseconds` (negative: without limit) and fills
    // `out` from its start; the number of events, 0 on time-out or when a
    // signal interrupted the wait, -1 when waiting failed.
    int wait(std::span<PollEvent> out, int milliseconds);

private:
    int handle_ = -1;
};

// Wakes a poller from another thread: its handle turns readable after
// wake() until drain() is called.
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    bool valid() const { return handle_ >= 0; }
    intptr_t handle() const { return handle_; }
    void wake();
    void drain();

private:
    int handle_ = -1;
};

// Makes the terminate and interrupt signals (SIGTERM, SIGINT) ask the
// process to stop instead of ending it: the handler does nothing but
// make the returned handle readable (it stays so) and set the flag
// stop_requested reads. Calling it again returns the same handle; -1
// when it cannot be installed.
intptr_t watch_stop_signals();
bool stop_requested();

// Raises the process's limit of open descriptors as far as the system
// allows; the new limit (0 when it cannot be read).
uint64_t raise_descriptor_limit();

// Receive and send that never wait, whatever the socket's time-outs:
// receive answers TimedOut when nothing is there yet; send tells how many
// bytes the system took at once and whether the connection failed.
struct SentNow {
    size_t bytes = 0;
    bool failed = false;  // the peer went away or the system refused
};
Received receive_now(const Socket& socket, void* buffer, size_t capacity);
SentNow send_now(const Socket& socket, const void* data, size_t length);

}  // namespace platform
