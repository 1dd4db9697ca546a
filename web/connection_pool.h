// The accept loop of the FastCGI responder: connections are served by a
// pool of threads that outlive them, so a web server that opens one
// connection per request pays neither for a thread start (and the release
// of its stack) nor for handing the connection to another thread.
//
// A pool thread is active while it serves a connection and idle while it
// waits in accept; one that waits for more bytes from its client (the
// next request on a kept connection, the rest of a slow request) counts
// as neither. The pool starts a thread only to keep one waiting in accept
// while fewer than kActiveThreads are active: under load from a web server
// that opens a connection per request, the connections then queue in the
// listener's backlog and are served a few at a time, the way a fixed set
// of worker processes serves them, instead of dozens of threads taking
// turns on two cores; clients that hold connections open, busy or not,
// never keep the others out.
#pragma once

#include <cstddef>

#include "web/listener.h"

namespace vok {

// Active threads the pool aims at: a few per core, so that a script that
// waits (on a file, a database, a child) leaves room for others.
inline constexpr size_t kActiveThreadsPerCore = 2;
inline constexpr size_t kMinActiveThreads = 4;
// Threads the pool runs at most, waiting clients included. Past it, new
// connections wait in the listener's backlog until a thread comes free.
inline constexpr size_t kMaxPoolWorkers = 512;
// A thread that waits this long in accept ends while another one waits
// too, so a burst does not leave its threads behind.
inline constexpr int kPoolIdleMilliseconds = 60 * 1000;

// Accepts connections forever, as serve_connections does (the filter, the
// idle time-outs, the lingering close after the handler), on the pool.
[[noreturn]] void serve_connections_pooled(const platform::Socket& listener, const ConnectionHandler& handler,
                                           const PeerFilter& admit = {});

// While it lives, the calling pool thread waits for its client and is not
// counted as active. Outside a pool thread it does nothing.
class ClientWait {
public:
    ClientWait();
    ~ClientWait();
    ClientWait(const ClientWait&) = delete;
    ClientWait& operator=(const ClientWait&) = delete;
};

}  // namespace vok
