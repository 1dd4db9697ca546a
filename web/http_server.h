// The built-in HTTP/1.1 server: serves a directory, running every ".vok"
// file a URL maps to as a script for that request. An event loop holds
// the connections and reads requests; a bounded pool of worker threads
// answers them. Keep-alive with an idle time-out, static files with
// If-Modified-Since and byte ranges, a clean stop on SIGTERM or SIGINT.
#pragma once

namespace vok {

struct HttpServeOptions {
    // Serve files whose symbolic links lead outside the root as well.
    bool follow_links = false;
};

// Serves the root (null or empty: the current directory) on the port
// until a stop signal; returns 0 then, once the requests in flight have
// ended. Returns 2 when the listener cannot be opened; the reason has
// been printed then.
int serve_http(int port, const char* root, const HttpServeOptions& options = {});

// Makes later listeners bind 127.0.0.1 only (the desktop modes).
void set_loopback_only(bool flag);

// True when VOK_WEB_RIZHI asks for the access log (decided once).
bool web_log_enabled();

}  // namespace vok
