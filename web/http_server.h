// The built-in HTTP/1.1 server: serves a directory, running every ".vok"
// file a URL maps to as a script for that request. One thread per
// connection, keep-alive with an idle time-out, static files with
// If-Modified-Since and byte ranges.
#pragma once

namespace vok {

// Serves the root (null or empty: the current directory) on the port
// forever. Returns 2 only when the listener cannot be opened; the reason
// has been printed then.
int serve_http(int port, const char* root);

// Makes later listeners bind 127.0.0.1 only (the desktop modes).
void set_loopback_only(bool flag);

// True when VOK_WEB_RIZHI asks for the access log (decided once).
bool web_log_enabled();

}  // namespace vok
