// Waiting for many sockets at once: a socket is armed with a tag, and the
// next time it has bytes to read (or its peer closed it) one thread
// waiting on the queue gets the tag, once. Any number of threads may wait
// on one queue.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/socket.h"

namespace platform {

class ReadinessQueue {
public:
    ReadinessQueue();
    ~ReadinessQueue();
    ReadinessQueue(const ReadinessQueue&) = delete;
    ReadinessQueue& operator=(const ReadinessQueue&) = delete;

    // False when the system would not make a queue.
    bool valid() const { return handle_ >= 0; }

    // Arms the socket for one report under `tag`; `first` for a socket the
    // queue has not seen yet. A socket that is closed leaves the queue by
    // itself. False when the system refuses.
    bool arm(const Socket& socket, uint64_t tag, bool first);
    // Forgets an armed socket.
    void disarm(const Socket& socket);

    // Waits up to `milliseconds` for an armed socket to be ready; its tag,
    // or nothing when the time ran out.
    std::optional<uint64_t> wait(int milliseconds);

private:
    int handle_ = -1;
};

}  // namespace platform
