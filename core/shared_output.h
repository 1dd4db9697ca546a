// The output of a script that the script threads it starts write to as
// well: a web request's response body. Every run state writing to it holds
// a reference, so it stays valid for a thread that outlives the request.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace vok {

class SharedOutput {
    struct Key {
        explicit Key() = default;
    };

public:
    // Null when the stream cannot be made.
    static std::shared_ptr<SharedOutput> open();

    explicit SharedOutput(Key) {}  // through open() only
    ~SharedOutput();
    SharedOutput(const SharedOutput&) = delete;
    SharedOutput& operator=(const SharedOutput&) = delete;

    // The stream the run states write to. The system keeps the writes of
    // different threads apart, so they land in the order they were made.
    std::FILE* stream() const { return stream_; }

    // Everything written so far. Every later write goes to standard error:
    // nobody will read it here any more.
    std::string take();

private:
    static size_t write(void* context, const char* bytes, size_t size);

    std::mutex mutex_;
    std::string buffer_;
    bool taken_ = false;
    std::FILE* stream_ = nullptr;
};

}  // namespace vok
