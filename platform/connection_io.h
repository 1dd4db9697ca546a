// Socket operations of the pooled FastCGI server, beside the common ones
// of socket.h: a listener that hands out connections once they have sent
// something, and a receive that never waits.
#pragma once

#include <cstddef>

#include "platform/socket.h"

namespace platform {

// Asks the system to hand out connections accepted on the listener only
// once their first bytes have arrived (or `seconds` have passed), so that
// a thread woken by accept finds the request already there. A hint: false
// where the system does not offer it, and accept works as before.
bool accept_when_data_arrives(const Socket& listener, int seconds);

// Receives what has already arrived, at most `capacity` bytes, without
// waiting: TimedOut when nothing is there yet.
Received receive_ready(const Socket& socket, void* buffer, size_t capacity);

}  // namespace platform
