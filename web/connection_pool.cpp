// A pool of threads taking turns on connections that a readiness queue
// reports. The pool lives as long as the process: the calling thread serves
// in it and never returns, so the detached threads never outlive the state
// they share.
#include "web/connection_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/connection_io.h"
#include "platform/process.h"
#include "platform/poller.h"

namespace vok {

namespace {

// The readiness queue's tag of the listener; connections get the tags after
// it. The stop signals have the last tag.
constexpr uint64_t kListenerTag = 0;
constexpr uint64_t kStopTag = UINT64_MAX;
// How long a waiting thread sleeps at most, so that connections whose
// clients went quiet are closed on time.
constexpr int kSweepMilliseconds = 1000;
// After a failed accept (out of descriptors, for instance) the thread
// waits this long before the listener is armed again.
constexpr int kAcceptRetryMilliseconds = 10;
// How often a stop looks whether the turns in service have ended.
constexpr int kStopPollMilliseconds = 10;
// A connection that sends nothing is handed out after this long all the
// same (and then waits in the queue like any other).
constexpr int kDeferAcceptSeconds = 5;

// A closing connection waits this long at most for its client to close
// its end, and reads this much of what the client still sends meanwhile.
constexpr int64_t kLingerMilliseconds = 1000;
constexpr size_t kLingerMaxBytes = 8192;
constexpr size_t kLingerPieceBytes = 512;

// A connection with what the pool keeps about it.
struct Held {
    std::unique_ptr<PooledConnection> connection;
    bool in_queue = false;   // registered with the readiness queue once already
    int64_t since = 0;       // when it began to wait for its client
    bool closing = false;    // answered and shut for sending: it waits for the client's end
    size_t discarded = 0;    // bytes read and dropped while closing
};

class ConnectionPool {
public:
    ConnectionPool(const platform::Socket& listener, const ConnectionFactory& make, const PeerFilter& admit)
        : listener_(listener), make_(make), admit_(admit) {
        size_t cores = std::thread::hardware_concurrency();
        active_target_ = std::max(kMinActiveThreads, cores * kActiveThreadsPerCore);
    }

    bool start() {
        if (!queue_.valid() || !queue_.add(listener_.handle(), kListenerTag, true)) return false;
        // Without the signals watched the pool still serves; a signal then
        // simply ends the process.
        const intptr_t stop = platform::watch_stop_signals();
        if (stop >= 0) queue_.add(stop, kStopTag, true);
        // A web server sends its request as soon as it has connected: the
        // connection is reported once, with the request to read.
        platform::accept_when_data_arrives(listener_, kDeferAcceptSeconds);
        try {
            std::thread([this] { watch(); }).detach();
        } catch (const std::system_error&) {
            // Without the watcher a pool whose threads all block waits for them.
        }
        return true;
    }

    [[noreturn]] void run_lasting() {
        int64_t idle_since = platform::tick_milliseconds();
        for (;;) take_turn(true, idle_since);
    }

private:
    void run() {
        int64_t idle_since = platform::tick_milliseconds();
        while (take_turn(false, idle_since)) {
        }
    }

    // One wait and the turn that follows; false when the thread is to end.
    bool take_turn(bool lasting, int64_t& idle_since) {
        platform::PollEvent event;
        std::optional<uint64_t> tag;
        if (queue_.wait({&event, 1}, kSweepMilliseconds) == 1) tag = event.token;
        if (tag == kStopTag) stop();
        int64_t now = platform::tick_milliseconds();
        close_quiet_connections(now);
        if (!tag) {
            std::lock_guard lock(mutex_);
            if (lasting || idle_ <= 1 || now - idle_since < kPoolIdleMilliseconds) return true;
            --idle_;
            --workers_;
            return false;
        }
        begin_work();
        std::optional<Held> held = *tag == kListenerTag ? accept_one() : claim(*tag);
        if (held) serve(std::move(*held));
        idle_since = platform::tick_milliseconds();
        return end_work(lasting);
    }

    std::optional<Held> accept_one() {
        platform::Endpoint peer;
        platform::Socket connection = platform::accept_connection(listener_, &peer);
        if (!connection.valid()) platform::sleep_milliseconds(kAcceptRetryMilliseconds);
        // The next connection may go to another thread meanwhile.
        queue_.rearm(listener_.handle(), kListenerTag);
        if (!connection.valid()) return std::nullopt;
        if (admit_ && !admit_(peer.address)) return std::nullopt;  // closed as it goes out of scope
        // Reads never wait; sends that stall end the connection.
        platform::set_send_timeout(connection, kIdleMilliseconds);
        Held held;
        try {
            held.connection = make_(std::move(connection));
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
        return held;
    }

    // The waiting connection the tag was given to, unless it was closed
    // for being quiet meanwhile.
    std::optional<Held> claim(uint64_t tag) {
        std::lock_guard lock(mutex_);
        auto found = waiting_.find(tag);
        if (found == waiting_.end()) return std::nullopt;
        Held held = std::move(found->second);
        waiting_.erase(found);
        return held;
    }

    void serve(Held held) {
        if (held.closing) {
            if (!drain(held)) return;  // closed as it goes out of scope
        } else {
            Turn turn = Turn::Close;
            try {
                turn = held.connection->serve();
            } catch (const std::bad_alloc&) {
                // The connection is dropped; the thread serves the next one.
            }
            if (turn == Turn::Close) {
                // The client is to read the last answer whole: the
                // connection is shut for sending and closed once the
                // client has closed its end (or sent too much, or taken
                // too long), without holding a thread meanwhile.
                platform::shutdown_send(held.connection->socket());
                held.closing = true;
                held.since = platform::tick_milliseconds();
                if (!drain(held)) return;
            }
        }
        // The connection is put where the tag leads before it is armed: the
        // report may reach another thread at once.
        std::lock_guard lock(mutex_);
        if (waiting_.size() >= kMaxParkedConnections) return;  // closed as it goes out of scope
        const uint64_t tag = ++last_tag_;
        const bool first = !held.in_queue;
        held.in_queue = true;
        if (!held.closing) held.since = platform::tick_milliseconds();
        const platform::Socket& socket = held.connection->socket();
        try {
            waiting_.emplace(tag, std::move(held));
        } catch (const std::bad_alloc&) {
            return;
        }
        const bool armed = first ? queue_.add(socket.handle(), tag, true) : queue_.rearm(socket.handle(), tag);
        if (!armed) waiting_.erase(tag);
    }

    // Reads and drops what a closing connection's client sent; false when
    // the connection is to close now.
    static bool drain(Held& held) {
        char scrap[kLingerPieceBytes];
        while (held.discarded < kLingerMaxBytes) {
            platform::Received r = platform::receive_ready(held.connection->socket(), scrap, sizeof scrap);
            if (r.status == platform::ReceiveStatus::TimedOut) return true;
            if (r.status != platform::ReceiveStatus::Data) return false;
            held.discarded += r.bytes;
        }
        return false;
    }

    // Closes the connections whose clients sent nothing for the idle time,
    // and closing ones whose clients keep their end open, at most once a
    // sweep interval.
    void close_quiet_connections(int64_t now) {
        std::vector<Held> quiet;
        {
            std::lock_guard lock(mutex_);
            if (now - last_sweep_ < kSweepMilliseconds) return;
            last_sweep_ = now;
            for (auto it = waiting_.begin(); it != waiting_.end();) {
                const int64_t limit = it->second.closing ? kLingerMilliseconds : kIdleMilliseconds;
                if (now - it->second.since < limit) {
                    ++it;
                    continue;
                }
                quiet.push_back(std::move(it->second));
                it = waiting_.erase(it);
            }
        }
        for (Held& held : quiet) {
            queue_.remove(held.connection->socket().handle());
            if (!held.closing) held.connection->idle_timed_out();
        }
    }

    void begin_work() {
        std::lock_guard lock(mutex_);
        --idle_;
        ++active_;
        if (idle_ == 0 && active_ < active_target_) add_waiting_thread();
    }

    // False when the thread is to end.
    bool end_work(bool lasting) {
        std::unique_lock lock(mutex_);
        --active_;
        ++turns_done_;
        if (lasting || idle_ == 0 || active_ + idle_ < active_target_) {
            ++idle_;
            return true;
        }
        // Enough threads wait or serve without this one: it stands by until
        // one is wanted (and counted as waiting for it), or ends when none
        // has been for a while.
        ++spares_;
        bool wanted = spare_wanted_.wait_for(lock, std::chrono::milliseconds(kPoolIdleMilliseconds),
                                             [this] { return wakeups_ > 0; });
        --spares_;
        if (!wanted) {
            --workers_;
            return false;
        }
        --wakeups_;
        return true;
    }

    // With the lock held: one more thread waits for the queue, a spare one
    // when there is one.
    void add_waiting_thread() {
        if (spares_ > wakeups_) {
            ++wakeups_;
            ++idle_;
            spare_wanted_.notify_one();
            return;
        }
        if (workers_ >= kMaxPoolWorkers) return;
        // Counted as waiting from here on, so that no other thread starts
        // one more before it gets there.
        ++workers_;
        ++idle_;
        try {
            std::thread([this] { run(); }).detach();
        } catch (const std::system_error&) {
            --workers_;
            --idle_;
        }
    }

    // On SIGTERM or SIGINT: no new connection is taken, the turns being
    // served get up to kStopGraceMilliseconds to end, then the process
    // says so and ends with status 0. Connections waiting for their
    // clients end with it.
    [[noreturn]] void stop() {
        queue_.remove(listener_.handle());
        platform::stop_listening(listener_);
        const int64_t deadline = platform::tick_milliseconds() + kStopGraceMilliseconds;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (active_ == 0) break;
            }
            if (platform::tick_milliseconds() >= deadline) break;
            platform::sleep_milliseconds(kStopPollMilliseconds);
        }
        std::fputs(kMsgStopped, stderr);
        std::fflush(stdout);
        std::_Exit(0);
    }

    // When every thread is busy and none has finished a turn for a while,
    // they are blocked (in scripts that sleep or wait): one more thread
    // serves the connections that are ready meanwhile.
    [[noreturn]] void watch() {
        uint64_t seen = 0;
        for (;;) {
            platform::sleep_milliseconds(kStallMilliseconds);
            std::lock_guard lock(mutex_);
            if (idle_ == 0 && turns_done_ == seen) add_waiting_thread();
            seen = turns_done_;
        }
    }

    const platform::Socket& listener_;
    const ConnectionFactory& make_;
    const PeerFilter& admit_;
    platform::Poller queue_;
    size_t active_target_;

    std::mutex mutex_;
    std::unordered_map<uint64_t, Held> waiting_;  // connections waiting for their clients, by tag
    uint64_t last_tag_ = kListenerTag;
    int64_t last_sweep_ = 0;
    size_t workers_ = 1;      // threads in the pool, the first one included
    size_t idle_ = 1;         // threads waiting for the queue (or about to)
    size_t active_ = 0;       // threads serving a connection
    size_t spares_ = 0;       // threads standing by
    size_t wakeups_ = 0;      // spares called back and not yet up
    uint64_t turns_done_ = 0;  // turns finished, for the watcher
    std::condition_variable spare_wanted_;
};

}  // namespace

void serve_connections_pooled(const platform::Socket& listener, const ConnectionFactory& make,
                              const PeerFilter& admit) {
    ConnectionPool pool(listener, make, admit);
    if (pool.start()) pool.run_lasting();
}

}  // namespace vok
