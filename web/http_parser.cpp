// Reading HTTP/1.1 requests from bytes: where a head ends, what it says,
// and the data of a chunked body. Nothing here touches a socket.
#include "web/http_parser.h"

#include <algorithm>
#include <cstring>

#include "web/http_text.h"

namespace vok::http {

namespace {

constexpr Refusal kBadRequest{400, "Bad Request"};
constexpr Refusal kUriTooLong{414, "URI Too Long"};
constexpr Refusal kHeadTooLarge{431, "Request Header Fields Too Large"};
constexpr Refusal kNotImplemented{501, "Not Implemented"};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// The characters of a header name other than "_", which is treated apart.
bool is_name_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^`|~", c) != nullptr;
}

bool contains(std::optional<std::string_view> text, std::string_view part) {
    return text && text->find(part) != std::string_view::npos;
}

// The variable name of a request header: "-" becomes "_", letters upper case.
std::string header_variable_name(std::string_view name) {
    name = name.substr(0, kMaxHeaderNameBytes);
    std::string out = "HTTP_";
    out.reserve(out.size() + name.size());
    for (char c : name) out.push_back(c == '-' ? '_' : ascii_upper(c));
    return out;
}

// Whether a header name written with "_" for "-" would name the header.
bool underscore_variant_of(std::string_view name, std::string_view header) {
    if (name.size() != header.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i] == '_' ? '-' : name[i];
        if (ascii_lower(c) != ascii_lower(header[i])) return false;
    }
    return true;
}

// The transfer codings of the Transfer-Encoding values joined by commas:
// true when they are exactly "chunked", false for anything else.
bool only_chunked(std::string_view codings) {
    int count = 0;
    bool chunked = false;
    while (!codings.empty()) {
        size_t comma = codings.find(',');
        std::string_view one = trim_blanks(codings.substr(0, comma));
        codings = comma == std::string_view::npos ? std::string_view() : codings.substr(comma + 1);
        if (one.empty()) continue;
        ++count;
        chunked = equals_ignoring_case(one, "chunked");
    }
    return count == 1 && chunked;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<int64_t> parse_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (value > (INT64_MAX - 9) / 10) value = INT64_MAX;
        else value = value * 10 + (c - '0');
    }
    return value;
}

// ---------------------------------------------------------------------------
// Finding the end of a head

HeadStatus HeadScanner::refuse(int status, const char* reason) {
    refusal_ = {status, reason};
    return status_ = HeadStatus::Refused;
}

HeadStatus HeadScanner::scan(std::string_view bytes) {
    if (status_ != HeadStatus::NeedMore) return status_;
    while (seen_ < bytes.size()) {
        const void* lf = std::memchr(bytes.data() + seen_, '\n', bytes.size() - seen_);
        if (!lf) {
            seen_ = bytes.size();
            break;
        }
        const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - bytes.data());
        seen_ = at + 1;
        // Every line ends in CR LF; a bare line feed is read differently
        // by different servers, so a request using one has no one reading.
        if (at == line_start_ || bytes[at - 1] != '\r') return refuse(kBadRequest.status, kBadRequest.reason);
        const size_t length = at - 1 - line_start_;
        if (lines_ == 0) {
            if (length == 0) return status_ = HeadStatus::Dropped;
            if (length > kMaxLineBytes) return refuse(kUriTooLong.status, kUriTooLong.reason);
            if (!std::memchr(bytes.data() + line_start_, ' ', length)) return status_ = HeadStatus::Dropped;
        } else {
            if (length == 0) {
                head_bytes_ = seen_;
                return status_ = HeadStatus::Complete;
            }
            if (length > kMaxLineBytes || lines_ > kMaxHeaderLines)
                return refuse(kHeadTooLarge.status, kHeadTooLarge.reason);
        }
        ++lines_;
        line_start_ = seen_;
        if (seen_ > kMaxHeadBytes) return refuse(kHeadTooLarge.status, kHeadTooLarge.reason);
    }
    // The line still open may not grow past its limit (one byte of slack
    // for the carriage return still to come). The whole head is checked
    // line by line, so a head reads the same whether it comes whole or in
    // pieces.
    if (seen_ - line_start_ > kMaxLineBytes + 1) {
        const Refusal r = lines_ == 0 ? kUriTooLong : kHeadTooLarge;
        return refuse(r.status, r.reason);
    }
    return HeadStatus::NeedMore;
}

// ---------------------------------------------------------------------------
// Parsing a head

std::optional<std::string_view> RequestHead::variable(std::string_view name) const {
    for (const auto& [n, v] : variables)
        if (n == name) return std::string_view(v);
    return std::nullopt;
}

ParsedHead parse_request_head(std::string_view head) {
    ParsedHead out;
    auto refuse = [&out](Refusal r) {
        out.status = HeadStatus::Refused;
        out.refusal = r;
        return std::move(out);
    };
    auto next_line = [&head]() -> std::optional<std::string_view> {
        size_t end = head.find("\r\n");
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view line = head.substr(0, end);
        head.remove_prefix(end + 2);
        return line;
    };

    std::optional<std::string_view> line = next_line();
    if (!line || line->empty()) return out;
    if (line->find('\r') != std::string_view::npos) return refuse(kBadRequest);
    const size_t space = line->find(' ');
    if (space == std::string_view::npos) return out;
    RequestHead& request = out.head;
    request.method = std::string(line->substr(0, std::min(space, kMaxMethodBytes)));
    std::string_view rest = line->substr(space + 1);
    const size_t second = rest.find(' ');
    if (second != std::string_view::npos) {
        request.target = std::string(rest.substr(0, std::min(second, kMaxTargetBytes)));
        request.protocol = std::string(rest.substr(second + 1, kMaxProtocolBytes));
    } else {
        request.target = std::string(rest.substr(0, kMaxTargetBytes));
    }

    bool transfer_coding = false;
    std::string codings;
    for (;;) {
        line = next_line();
        if (!line) return refuse(kBadRequest);  // no empty line: not a whole head
        if (line->empty()) break;
        // A folded line continues the one before in old clients' eyes and
        // starts a new header in others'.
        if (is_blank(line->front()) || line->find('\r') != std::string_view::npos) return refuse(kBadRequest);
        const size_t colon = line->find(':');
        if (colon == std::string_view::npos || colon == 0) return refuse(kBadRequest);
        const std::string_view name = line->substr(0, colon);
        bool underscore = false;
        for (char c : name) {
            if (c == '_') underscore = true;
            else if (!is_name_char(c)) return refuse(kBadRequest);  // blanks before the colon included
        }
        const std::string_view value = trim_blanks(line->substr(colon + 1));
        if (value.find('\0') != std::string_view::npos) return refuse(kBadRequest);
        if (underscore) {
            if (underscore_variant_of(name, "Content-Length") || underscore_variant_of(name, "Transfer-Encoding"))
                return refuse(kBadRequest);
            continue;
        }
        if (equals_ignoring_case(name, "Content-Length")) {
            // A length that is not a plain number, or two that disagree,
            // leave no way to tell where this request ends.
            std::optional<int64_t> n = parse_decimal(value);
            if (!n || (request.content_length && *request.content_length != *n)) return refuse(kBadRequest);
            request.content_length = n;
        } else if (equals_ignoring_case(name, "Content-Type")) {
            request.variables.emplace_back("CONTENT_TYPE", std::string(value));
        } else {
            if (equals_ignoring_case(name, "Transfer-Encoding")) {
                if (transfer_coding) codings += ',';
                codings += value;
                transfer_coding = true;
            }
            request.variables.emplace_back(header_variable_name(name), std::string(value));
        }
    }

    const std::optional<std::string_view> connection = request.variable("HTTP_CONNECTION");
    const bool http10 = equals_ignoring_case(request.protocol, "HTTP/1.0");
    if (contains(connection, "close")) request.keep_alive = false;
    if (http10 && !contains(connection, "keep-alive")) request.keep_alive = false;
    if (transfer_coding) {
        // Both framings at once, or a coding an HTTP/1.0 client cannot
        // have meant, leave the end of the body in doubt.
        if (request.content_length || http10) return refuse(kBadRequest);
        if (!only_chunked(codings)) return refuse(kNotImplemented);
        request.chunked = true;
    }
    request.expect_continue = contains(request.variable("HTTP_EXPECT"), "100-continue");
    out.status = HeadStatus::Complete;
    return out;
}

// ---------------------------------------------------------------------------
// Chunked bodies

ChunkedDecoder::Status ChunkedDecoder::line_ended(std::string& body) {
    switch (part_) {
    case Part::Size: {
        size_t i = 0;
        int64_t size = 0;
        for (; i < line_.size() && hex_value(line_[i]) >= 0; ++i) {
            if (size > kMaxBodyBytes) continue;  // already too large; the digits are still checked
            size = size * 16 + hex_value(line_[i]);
        }
        if (i == 0) return Status::Bad;
        if (i < line_.size()) {
            // Chunk extensions are allowed and ignored; nothing else is.
            if (line_[i] != ';') return Status::Bad;
            for (; i < line_.size(); ++i) {
                unsigned char c = static_cast<unsigned char>(line_[i]);
                if ((c < 0x20 && c != '\t') || c == 0x7F) return Status::Bad;
            }
        }
        if (size > kMaxBodyBytes - static_cast<int64_t>(body.size())) return Status::TooLarge;
        if (size == 0) {
            part_ = Part::Trailer;
        } else {
            remaining_ = size;
            part_ = Part::Data;
        }
        return Status::NeedMore;
    }
    case Part::DataEnd:
        if (!line_.empty()) return Status::Bad;
        part_ = Part::Size;
        return Status::NeedMore;
    case Part::Trailer:
        if (line_.empty()) {
            part_ = Part::Done;
            return Status::Complete;
        }
        trailer_bytes_ += line_.size() + 2;
        if (++trailer_lines_ > kMaxTrailerLines || trailer_bytes_ > kMaxTrailerBytes) return Status::Bad;
        if (is_blank(line_.front()) || line_.find(':') == std::string::npos || line_.find('\r') != std::string::npos)
            return Status::Bad;
        return Status::NeedMore;
    case Part::Data:
    case Part::Done: break;
    }
    return Status::Bad;
}

ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view bytes, size_t& consumed, std::string& body) {
    consumed = 0;
    while (status_ == Status::NeedMore && consumed < bytes.size()) {
        if (part_ == Part::Data) {
            const size_t take = static_cast<size_t>(std::min<int64_t>(remaining_, bytes.size() - consumed));
            body.append(bytes.data() + consumed, take);
            consumed += take;
            remaining_ -= static_cast<int64_t>(take);
            if (remaining_ == 0) part_ = Part::DataEnd;
            continue;
        }
        const char c = bytes[consumed++];
        if (c == '\n') {
            if (line_.empty() || line_.back() != '\r') {
                status_ = Status::Bad;
                break;
            }
            line_.pop_back();
            status_ = line_ended(body);
            line_.clear();
            continue;
        }
        line_.push_back(c);
        // The longest line each part allows, its carriage return included.
        const size_t limit = part_ == Part::Size ? kMaxChunkLineBytes + 1
                             : part_ == Part::Trailer ? kMaxLineBytes + 1
                                                      : 1;
        if (line_.size() > limit) status_ = Status::Bad;
    }
    return status_;
}

}  // namespace vok::http
