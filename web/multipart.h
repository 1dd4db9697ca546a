// The multipart/form-data body of a web request: plain fields and uploaded
// files. Uploaded files are written to temporary files whose paths are
// recorded in the request, so they go when the request does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vok {

struct WebRequest;

// The longest boundary taken from a Content-Type; longer ones are cut.
inline constexpr size_t kMaxMultipartBoundary = 70;

// A part without a filename: its content up to the first NUL byte.
struct MultipartField {
    std::string name;
    std::string value;
};

// A part with a filename, its content already on disk.
struct MultipartFile {
    std::string field;         // the part's name parameter
    std::string filename;      // as the browser sent it
    std::string temp_path;     // the temporary copy, recorded in the request
    int64_t size = 0;          // content bytes
    std::string content_type;  // the part's Content-Type, or empty
};

// Parts in the order of the body.
struct MultipartForm {
    std::vector<MultipartField> fields;
    std::vector<MultipartFile> files;
};

// The boundary named in a Content-Type value, or empty when there is none.
std::string multipart_boundary(std::string_view content_type);

// Splits a multipart body into fields and files. Never fails: a body that
// is cut short or malformed gives what parsed before the damage. File
// parts beyond the request's upload limit, and parts whose temporary file
// cannot be written, are dropped.
MultipartForm parse_multipart(WebRequest& request, std::string_view content_type, std::string_view body);

// The value of a parameter (name, filename) in a part's header block, or
// empty when it is absent.
std::string multipart_header_param(std::string_view headers, std::string_view name);

}  // namespace vok
