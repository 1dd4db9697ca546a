// Feeds arbitrary bytes to the FastCGI record layer as a record stream:
// every record is split off, its content decoded as name-value pairs and
// handed to a request assembler of either transport (answers are not run,
// the request is just finished). Splitting must never read past the input,
// decoded pairs must encode back to bytes that decode the same, and the
// requests must stay inside their limits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/fastcgi.h"

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void check_pairs(std::string_view content) {
    auto pairs = vok::fcgi::decode_name_values(content);
    std::string again;
    for (const auto& [name, value] : pairs) again += vok::fcgi::encode_name_value(name, value);
    auto reread = vok::fcgi::decode_name_values(again);
    if (reread != pairs) fault("name-value pairs do not survive encoding");
    if (again.size() > content.size()) fault("decoded pairs span more bytes than the input");
}

void run_stream(std::string_view stream, vok::fcgi::Transport transport) {
    vok::fcgi::RequestAssembler assembler(transport, "/nonexistent-root");
    while (!stream.empty()) {
        vok::fcgi::SplitResult split = vok::fcgi::split_record(stream);
        if (split.status != vok::fcgi::SplitStatus::Complete) return;
        if (split.consumed == 0 || split.consumed > stream.size()) fault("record length out of the stream");
        const vok::fcgi::Record& record = split.record;
        if (record.content.data() < stream.data() ||
            record.content.data() + record.content.size() > stream.data() + stream.size())
            fault("record content outside the stream");
        check_pairs(record.content);
        vok::fcgi::Action action = assembler.feed(record);
        if (vok::WebRequest* request = assembler.request()) {
            if (request->body && request->body->size() > vok::fcgi::kMaxBodyBytes) fault("body over its limit");
        }
        if (action == vok::fcgi::Action::Respond) {
            if (!assembler.request()) fault("respond without a request");
            assembler.finish();
        }
        if (action == vok::fcgi::Action::Close || action == vok::fcgi::Action::RejectRole) return;
        stream.remove_prefix(split.consumed);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view stream(reinterpret_cast<const char*>(data), size);
    check_pairs(stream);
    run_stream(stream, vok::fcgi::Transport::Tcp);
    run_stream(stream, vok::fcgi::Transport::Stdio);
    return 0;
}
