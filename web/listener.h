// The TCP side the HTTP server and the FastCGI responder share: opening
// the listener, the time-outs, and the limits of the clean stop on a
// terminate or interrupt signal.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/socket.h"

namespace vok {

// A connection that sends nothing for this long is closed; a send that
// stalls this long fails.
inline constexpr int kIdleSeconds = 60;
inline constexpr int kIdleMilliseconds = kIdleSeconds * 1000;
// Pending connections the system keeps for the acceptor.
inline constexpr int kListenBacklog = 128;
// After a stop signal the requests in flight get this long to finish.
inline constexpr int kStopGraceMilliseconds = 10000;
// Printed on standard error when a server has stopped on a signal.
inline constexpr const char* kMsgStopped = "[vok] 服务已停止\n";

// Opens a listener on every interface or on 127.0.0.1 only, printing the
// reason when that fails; an invalid socket then.
platform::Socket open_listener(int port, bool loopback_only);
// Opens a listener on one IPv4 address (host order), printing that the
// port could not be bound when that fails; an invalid socket then.
platform::Socket open_listener_at(uint32_t address, int port);

// Gives an accepted connection the idle time-outs for receiving and sending.
void set_idle_timeouts(const platform::Socket& connection);

// Whether a peer, by its IPv4 address in host order, may connect.
using PeerFilter = std::function<bool(uint32_t peer)>;

}  // namespace vok
