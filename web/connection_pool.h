// The accept loop of the FastCGI responder: a few threads serve every
// connection in turns. A connection holds a thread only while it has
// something to do; while it waits for its client (the next request on a
// kept connection, the rest of a slow one) it waits in a readiness queue
// instead. So a web server that opens a connection per request pays
// neither for a thread start (and the release of its stack) nor for a
// switch between dozens of threads on two cores, and clients that hold
// connections open, busy or not, never keep the others out.
//
// A pool thread is active while it serves and idle while it waits for the
// next connection to be ready. The pool starts a thread to keep one idle
// while fewer than its active target are active; under load, ready
// connections then queue and are served a few at a time, the way a fixed
// set of worker processes serves them. A script that blocks (sleeps, waits
// for a child, a database) keeps its thread: when every thread is busy and
// none has come free for kStallMilliseconds, one more is started. A
// connection that is done is shut for sending and waits in the queue for
// its client's end before it is closed, so the client reads the last
// answer whole without a thread waiting for it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "web/listener.h"

namespace vok {

// Active threads the pool aims at: a few per core.
inline constexpr size_t kActiveThreadsPerCore = 2;
inline constexpr size_t kMinActiveThreads = 4;
// Threads the pool runs at most. Past it, ready connections wait.
inline constexpr size_t kMaxPoolWorkers = 256;
// Connections the pool holds while they wait for their clients; past it,
// a new connection is closed at once.
inline constexpr size_t kMaxParkedConnections = 10000;
// How long the pool waits for a thread to come free before it starts one
// more, and how often it looks.
inline constexpr int kStallMilliseconds = 20;
// A thread that has nothing to do for this long ends while another one
// waits too, so a burst does not leave its threads behind.
inline constexpr int kPoolIdleMilliseconds = 60 * 1000;

// What a connection says after a turn.
enum class Turn {
    Wait,   // it needs more bytes from its client: call serve again once they arrive
    Close,  // it is done: close it (lingering, so the client reads the last answer whole)
};

// A connection's state between its turns on the pool's threads.
class PooledConnection {
public:
    explicit PooledConnection(platform::Socket socket) : socket_(std::move(socket)) {}
    virtual ~PooledConnection() = default;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;

    // Serves what the client has sent so far. Reads must not wait: a read
    // that would wait ends the turn with Turn::Wait.
    virtual Turn serve() = 0;
    // The client sent nothing for kIdleSeconds while the connection waited;
    // it is closed after this.
    virtual void idle_timed_out() {}

    platform::Socket& socket() { return socket_; }

private:
    platform::Socket socket_;
};

// Makes the state of a connection just accepted.
using ConnectionFactory = std::function<std::unique_ptr<PooledConnection>(platform::Socket connection)>;

// Accepts connections forever, as serve_connections does (the filter, the
// idle time-outs, a lingering close), and serves them on the pool.
// Returns only when the pool cannot start (the system gives no readiness
// queue).
void serve_connections_pooled(const platform::Socket& listener, const ConnectionFactory& make,
                                           const PeerFilter& admit = {});

}  // namespace vok
