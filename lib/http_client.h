// 取网页: a minimal HTTP/1.0 client for http:// addresses. The request
// and the answer are split into pure functions so they can be checked
// without a network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/run_state.h"

namespace vok {

// Where an http:// address points.
struct HttpTarget {
    std::string host;  // empty when the address names none
    uint16_t port = 80;
    std::string path = "/";
};

// Splits an address that begins with "http://"; the host is cut at 255
// bytes, the path at 1023 and the port taken modulo 65536.
HttpTarget parse_http_address(std::string_view address);

// An answer as received: the status code (0 when the first line is not an
// HTTP status line), the header lines in order of first appearance (a
// repeated name takes the later value) and the body bytes.
struct HttpAnswer {
    int64_t code = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view body;
};

HttpAnswer parse_http_answer(std::string_view response);

// The builtin itself, registered by the socket family.
Value* builtin_fetch_page(RunState& rs, BuiltinArgs args);

}  // namespace vok
