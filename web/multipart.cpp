// multipart/form-data bodies. The parser only ever moves forward through
// the body and stops at the first thing it cannot make sense of, so a
// hostile or truncated body costs one pass and yields what came before.
#include "web/multipart.h"

#include <cstdio>
#include <memory>
#include <string>

#include "platform/filesystem.h"
#include "platform/platform.h"
#include "web/web_request.h"

namespace vok {

namespace {

// Names tried for one upload before the part is given up: the plain name,
// then the same name with a suffix, in case a file of a crashed earlier
// process is still in the way.
constexpr int kTempNameAttempts = 16;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The value of the first header line named Content-Type (case-sensitive),
// blanks after the colon skipped, up to the line end.
std::string part_content_type(std::string_view headers) {
    constexpr std::string_view kName = "Content-Type:";
    size_t line = 0;
    while (line < headers.size()) {
        size_t end = headers.find_first_of("\r\n", line);
        if (end == std::string_view::npos) end = headers.size();
        std::string_view text = headers.substr(line, end - line);
        if (text.starts_with(kName)) {
            size_t at = kName.size();
            while (at < text.size() && is_blank(text[at])) ++at;
            return std::string(text.substr(at));
        }
        line = end + 1;
    }
    return {};
}

// Creates a new temporary file only this process can read, records its
// path in the request (which deletes it later) and returns the path;
// empty when none could be made or the request holds its limit already.
std::string new_upload_file(WebRequest& request) {
    if (request.upload_files.size() >= static_cast<size_t>(kMaxUploadFiles)) return {};
    std::string dir = platform::temp_base();
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        char name[96];
        if (attempt == 0)
            std::snprintf(name, sizeof name, "/vok-shangchuan-%p-%d.part", static_cast<void*>(&request),
                          static_cast<int>(request.upload_files.size()));
        else
            std::snprintf(name, sizeof name, "/vok-shangchuan-%p-%d-%d.part", static_cast<void*>(&request),
                          static_cast<int>(request.upload_files.size()), attempt);
        std::string path = dir + name;
        switch (platform::create_new_file(path)) {
        case platform::CreateResult::Created:
            request.upload_files.push_back(path);
            return path;
        case platform::CreateResult::Exists: continue;
        case platform::CreateResult::Failed: return {};
        }
    }
    return {};
}

// Writes an uploaded file's content; on failure removes the file and its
// record again, so that a dropped part leaves nothing behind.
bool store_upload(WebRequest& request, const std::string& path, std::string_view content) {
    bool ok = false;
    {
        FilePtr f(platform::open_file(path, "wb"));
        if (f) {
            ok = std::fwrite(content.data(), 1, content.size(), f.get()) == content.size();
            ok = std::fclose(f.release()) == 0 && ok;
        }
    }
    if (!ok) {
        platform::remove_file(path);
        request.upload_files.pop_back();
    }
    return ok;
}

}  // namespace

std::string multipart_boundary(std::string_view content_type) {
    size_t at = content_type.find("boundary=");
    if (at == std::string_view::npos) return {};
    at += 9;
    if (at < content_type.size() && content_type[at] == '"') ++at;
    size_t end = at;
    while (end < content_type.size() && end - at < kMaxMultipartBoundary) {
        char c = content_type[end];
        if (c == '\r' || c == '\n' || c == ' ' || c == '"' || c == ';') break;
        ++end;
    }
    return std::string(content_type.substr(at, end - at));
}

std::string multipart_header_param(std::string_view headers, std::string_view name) {
    size_t pos = 0;
    while (pos < headers.size()) {
        while (pos < headers.size() && (headers[pos] == ' ' || headers[pos] == ';' || headers[pos] == '\r' || headers[pos] == '\n'))
            ++pos;
        size_t end = headers.find_first_of(";\r\n", pos);
        if (end == std::string_view::npos) end = headers.size();
        std::string_view token = headers.substr(pos, end - pos);
        pos = end;
        if (!token.starts_with(name) || token.size() <= name.size() || token[name.size()] != '=') continue;
        std::string_view value = token.substr(name.size() + 1);
        if (!value.empty() && value[0] == '"') {
            value.remove_prefix(1);
            value = value.substr(0, value.find('"'));
        } else {
            while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
        }
        return std::string(value);
    }
    return {};
}

MultipartForm parse_multipart(WebRequest& request, std::string_view content_type, std::string_view body) {
    MultipartForm form;
    std::string boundary = multipart_boundary(content_type);
    if (boundary.empty()) return form;
    const std::string delimiter = "--" + boundary;

    size_t at = body.find(delimiter);
    while (at != std::string_view::npos) {
        at += delimiter.size();
        if (body.substr(at, 2) == "--") break;
        while (at < body.size() && (body[at] == '\r' || body[at] == '\n')) ++at;
        size_t next = body.find(delimiter, at);
        if (next == std::string_view::npos) break;
        std::string_view part = body.substr(at, next - at);
        at = next;

        if (part.size() <= 3) continue;
        size_t head_end = part.find("\r\n\r\n");
        if (head_end == std::string_view::npos || head_end == 0) continue;
        std::string_view headers = part.substr(0, head_end);
        std::string_view content = part.substr(head_end + 4);
        // The line break before the delimiter belongs to the framing.
        if (content.ends_with('\n')) {
            content.remove_suffix(1);
            if (content.ends_with('\r')) content.remove_suffix(1);
        }

        std::string field = multipart_header_param(headers, "name");
        if (field.empty()) continue;
        std::string filename = multipart_header_param(headers, "filename");
        if (filename.empty()) {
            form.fields.push_back({std::move(field), std::string(content.substr(0, content.find('\0')))});
            continue;
        }
        std::string path = new_upload_file(request);
        if (path.empty() || !store_upload(request, path, content)) continue;
        form.files.push_back({std::move(field), std::move(filename), std::move(path),
                              static_cast<int64_t>(content.size()), part_content_type(headers)});
    }
    return form;
}

}  // namespace vok
