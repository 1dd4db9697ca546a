// Classic CGI: one request per process, described by environment variables
// and a body on standard input, answered on standard output.
#pragma once

#include <span>
#include <string>

#include "web/web_request.h"

namespace vok {

// Request bodies read from standard input are cut to this size.
inline constexpr size_t kMaxCgiBodyBytes = 8388608;

// Stores the CGI variables among "NAME=VALUE" environment entries in the
// request: names beginning with HTTP_ and the standard CGI names, matched
// ignoring case and stored under the name as given.
void add_cgi_variables(WebRequest& request, std::span<const std::string> entries);

// Answers the request the process environment describes; 0 then.
int serve_cgi(const char* root);

}  // namespace vok
