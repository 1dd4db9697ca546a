// Feeds request sequences to the FastCGI record layer and one request
// assembler, as one connection would carry them: pipelined requests,
// aborted ones, records of other request ids, oversized streams. The input
// is read twice: as a raw record stream, and as a list of operations that
// are encoded into well-formed records (so that the fuzzer reaches deep
// sequences quickly). A simple model follows the records and says what the
// request that is answered must hold: only the parameters and body sent
// under its own id since its own BEGIN_REQUEST. Splitting must never read
// past the input, decoded pairs must encode back to bytes that decode the
// same, and every reply must be whole records of the expected types.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "web/fastcgi.h"

namespace {

namespace fcgi = vok::fcgi;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void check_pairs(std::string_view content) {
    auto pairs = fcgi::decode_name_values(content);
    std::string again;
    for (const auto& [name, value] : pairs) again += fcgi::encode_name_value(name, value);
    auto reread = fcgi::decode_name_values(again);
    if (reread != pairs) fault("name-value pairs do not survive encoding");
    if (again.size() > content.size()) fault("decoded pairs span more bytes than the input");
}

void check_reply(std::string_view reply) {
    while (!reply.empty()) {
        fcgi::SplitResult split = fcgi::split_record(reply);
        if (split.status != fcgi::SplitStatus::Complete) fault("reply is not whole records");
        uint8_t type = split.record.header.type;
        if (type != fcgi::kEndRequest && type != fcgi::kGetValuesResult && type != fcgi::kUnknownType)
            fault("unexpected record type in a reply");
        if (type == fcgi::kEndRequest && split.record.content.size() != 8) fault("END_REQUEST of the wrong size");
        reply.remove_prefix(split.consumed);
    }
}

// What the open request must hold, followed from the records alone.
struct Model {
    bool open = false;
    uint16_t id = 0;
    bool params_done = false;
    std::string params;
    std::string body;
    bool too_large = false;

    void feed(const fcgi::Record& record) {
        const uint16_t id_of = record.header.request_id;
        const bool current = open && id_of == id;
        std::string_view content = record.content;
        switch (record.header.type) {
        case fcgi::kBeginRequest:
            if (content.size() < 8) return;
            *this = Model{};
            if ((static_cast<uint8_t>(content[0]) << 8 | static_cast<uint8_t>(content[1])) == fcgi::kRoleResponder) {
                open = true;
                id = id_of;
            }
            return;
        case fcgi::kAbortRequest:
            if (current) *this = Model{};
            return;
        case fcgi::kParams:
            if (!current || params_done) return;
            if (content.empty()) {
                params_done = true;
            } else if (!too_large) {
                params += content;
                if (params.size() > fcgi::kMaxParamBytes) too_large = true;
            }
            return;
        case fcgi::kStdin:
            if (!current || content.empty() || too_large) return;
            body += content;
            if (body.size() > fcgi::kMaxBodyBytes) too_large = true;
            return;
        default:
            return;
        }
    }

    void check_answered(const fcgi::RequestAssembler& assembler) const {
        vok::WebRequest* request = assembler.request();
        if (!request) fault("respond without a request");
        if (!open || assembler.request_id() != id) fault("answered under the wrong request id");
        if (assembler.too_large() != too_large) fault("413 decided differently from the model");
        if (too_large) return;
        if (request->body.value_or("") != body) fault("body differs from the model");
        std::vector<std::pair<std::string, std::string>> expected;
        std::unordered_set<std::string_view> seen;
        for (const auto& [name, value] : fcgi::decode_name_values(params))
            if (!name.empty() && seen.insert(name).second) expected.emplace_back(name, value);
        if (request->variables != expected) fault("variables differ from the model");
    }
};

// Feeds a stream of records to one assembler as a connection would.
void run_stream(std::string_view stream) {
    fcgi::RequestAssembler assembler("/nonexistent-root", 4);
    Model model;
    std::string reply;
    while (!stream.empty()) {
        fcgi::SplitResult split = fcgi::split_record(stream);
        if (split.status != fcgi::SplitStatus::Complete) return;
        if (split.consumed == 0 || split.consumed > stream.size()) fault("record length out of the stream");
        const fcgi::Record& record = split.record;
        if (record.content.data() < stream.data() ||
            record.content.data() + record.content.size() > stream.data() + stream.size())
            fault("record content outside the stream");
        check_pairs(record.content);
        reply.clear();
        fcgi::Action action = assembler.feed(record, reply);
        model.feed(record);
        check_reply(reply);
        if (vok::WebRequest* request = assembler.request()) {
            if (request->body && request->body->size() > fcgi::kMaxBodyBytes) fault("body over its limit");
        }
        if (action == fcgi::Action::Respond) {
            model.check_answered(assembler);
            assembler.finish();
            model = Model{};
        }
        if (action == fcgi::Action::Close) return;
        stream.remove_prefix(split.consumed);
    }
}

// Long values stop being added once a built stream is this large: past
// the parameter limit, well short of slowing every run down.
constexpr size_t kLongValueStreamBytes = 2 * fcgi::kMaxParamBytes;

// Operations, three bytes each plus content: kind, request id (0-3), and a
// length or flag byte. Content is taken from the input that follows.
std::string build_sequence(std::string_view ops) {
    std::string stream;
    while (ops.size() >= 3) {
        uint8_t kind = static_cast<uint8_t>(ops[0]) % 8;
        uint16_t id = static_cast<uint8_t>(ops[1]) % 4;
        uint8_t arg = static_cast<uint8_t>(ops[2]);
        ops.remove_prefix(3);
        size_t take = std::min<size_t>(arg % 64, ops.size());
        std::string_view content = ops.substr(0, take);
        switch (kind) {
        case 0: {
            std::string body(8, '\0');
            body[1] = static_cast<char>(arg % 5 == 0 ? 2 : 1);  // now and then another role
            body[2] = static_cast<char>(arg & 1);                // keep-connection flag
            stream += fcgi::encode_records(fcgi::kBeginRequest, id, body);
            continue;
        }
        case 1: stream += fcgi::encode_records(fcgi::kAbortRequest, id, {}); continue;
        case 2: stream += fcgi::encode_records(fcgi::kParams, id, content); break;
        case 3: stream += fcgi::encode_records(fcgi::kStdin, id, content); break;
        case 4: stream += fcgi::encode_records(fcgi::kParams, id, {}); continue;
        case 5: stream += fcgi::encode_records(fcgi::kStdin, id, {}); continue;
        case 6: {
            // A name-value pair with a long value, so that the parameter
            // limit is reached; the stream stays small enough to run fast.
            if (stream.size() > kLongValueStreamBytes) break;
            std::string value(static_cast<size_t>(arg) * 64, 'v');
            stream += fcgi::encode_records(fcgi::kParams, id, fcgi::encode_name_value(content, value));
            break;
        }
        default: stream += fcgi::encode_records(arg, id, content); break;
        }
        ops.remove_prefix(take);
    }
    return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    check_pairs(input);
    run_stream(input);
    run_stream(build_sequence(input));
    return 0;
}
