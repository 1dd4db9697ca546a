// A pool of threads that accept and serve connections in turn. The pool
// lives as long as the process: the calling thread serves in it and never
// returns, so the detached threads never outlive the state they share.
#include "web/connection_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/connection_io.h"
#include "platform/process.h"

namespace vok {

namespace {

// After a failed accept (out of descriptors, for instance) a thread waits
// this long instead of spinning.
constexpr int kAcceptRetryMilliseconds = 10;
// A connection that sends nothing is handed out after this long all the
// same, to meet the idle time-out of a thread.
constexpr int kDeferAcceptSeconds = 5;

class ConnectionPool {
public:
    ConnectionPool(const platform::Socket& listener, const ConnectionHandler& handler, const PeerFilter& admit)
        : listener_(listener), handler_(handler), admit_(admit) {
        size_t cores = std::thread::hardware_concurrency();
        active_target_ = std::max(kMinActiveThreads, cores * kActiveThreadsPerCore);
    }

    // The loop of every pool thread but the first.
    void run() {
        current_ = this;
        while (serve_next(false)) {
        }
    }

    // The loop of the first thread, which never ends.
    [[noreturn]] void run_lasting() {
        current_ = this;
        for (;;) serve_next(true);
    }

    void start_waiting() {
        std::lock_guard lock(mutex_);
        --active_;
        start_acceptor_if_needed();
    }

    void stop_waiting() {
        std::lock_guard lock(mutex_);
        ++active_;
    }

    // The pool the calling thread serves in, or null.
    static thread_local ConnectionPool* current_;

private:
    // False when the thread is to end.
    bool serve_next(bool lasting) {
        platform::Endpoint peer;
        platform::Socket connection = platform::accept_connection(listener_, &peer);
        if (!connection.valid()) {
            // The listener's time-out passed (or accept failed): a thread
            // that is not the last one waiting ends.
            {
                std::lock_guard lock(mutex_);
                if (!lasting && idle_ > 1) {
                    --idle_;
                    --workers_;
                    return false;
                }
            }
            platform::sleep_milliseconds(kAcceptRetryMilliseconds);
            return true;
        }
        {
            std::lock_guard lock(mutex_);
            --idle_;
            ++active_;
            start_acceptor_if_needed();
        }
        if (!admit_ || admit_(peer.address)) {
            set_idle_timeouts(connection);
            try {
                handler_(connection);
            } catch (const std::bad_alloc&) {
                // The connection is dropped; the thread serves the next one.
            }
            platform::linger_and_close(connection);
        }
        std::unique_lock lock(mutex_);
        --active_;
        if (lasting || idle_ == 0 || active_ + idle_ <= active_target_) {
            ++idle_;
            return true;
        }
        // Enough threads accept or serve without this one: it stands by
        // until one is wanted (and counted as waiting in accept for it),
        // or ends when none has been for a while.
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

    // With the lock held: starts a thread when none waits in accept and
    // there is room for one more active thread.
    void start_acceptor_if_needed() {
        if (idle_ > 0 || active_ >= active_target_) return;
        if (spares_ > wakeups_) {
            ++wakeups_;
            ++idle_;
            spare_wanted_.notify_one();
            return;
        }
        if (workers_ >= kMaxPoolWorkers) return;
        // Counted as waiting in accept from here on, so that no other
        // thread starts one more before it gets there.
        ++workers_;
        ++idle_;
        try {
            std::thread([this] { run(); }).detach();
        } catch (const std::system_error&) {
            // No thread to spare: the ones there accept when they are free.
            --workers_;
            --idle_;
        }
    }

    const platform::Socket& listener_;
    const ConnectionHandler& handler_;
    const PeerFilter& admit_;
    size_t active_target_;
    std::mutex mutex_;
    size_t workers_ = 1;  // threads in the pool, the first one included
    size_t idle_ = 1;     // threads waiting in accept (or about to)
    size_t active_ = 0;   // threads serving a connection, not waiting for their client
    size_t spares_ = 0;   // threads standing by
    size_t wakeups_ = 0;  // spares called back and not yet up
    std::condition_variable spare_wanted_;
};

thread_local ConnectionPool* ConnectionPool::current_ = nullptr;

}  // namespace

ClientWait::ClientWait() {
    if (ConnectionPool::current_) ConnectionPool::current_->start_waiting();
}

ClientWait::~ClientWait() {
    if (ConnectionPool::current_) ConnectionPool::current_->stop_waiting();
}

void serve_connections_pooled(const platform::Socket& listener, const ConnectionHandler& handler,
                              const PeerFilter& admit) {
    // Idle threads wake from accept after this long and may end.
    platform::set_receive_timeout(listener, kPoolIdleMilliseconds);
    // A web server sends its request as soon as it has connected: the
    // thread that accepts wakes once, with the request to read.
    platform::accept_when_data_arrives(listener, kDeferAcceptSeconds);
    ConnectionPool pool(listener, handler, admit);
    pool.run_lasting();
}

}  // namespace vok
