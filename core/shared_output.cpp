/*
 * Collects a script's output shared across threads: open creates the object, then a platform
 * writer stream whose writes call write with the object as context. write appends under the mutex
 * until take flushes, marks the buffer taken and moves it out; later writes go to standard error.
 */
#include "core/shared_output.h"

#include <new>

#include "platform/platform.h"

namespace vok {

std::shared_ptr<SharedOutput> SharedOutput::open() {
    std::shared_ptr<SharedOutput> output;
    try {
        output = std::make_shared<SharedOutput>(Key{});
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    output->stream_ = platform::open_writer_stream(output.get(), &SharedOutput::write);
    if (!output->stream_) return nullptr;
    return output;
}

SharedOutput::~SharedOutput() {
    if (stream_) std::fclose(stream_);
}

// Called by the stream with its lock held, so a block never splits.
size_t SharedOutput::write(void* context, const char* bytes, size_t size) {
    auto* self = static_cast<SharedOutput*>(context);
    std::lock_guard lock(self->mutex_);
    if (self->taken_) return std::fwrite(bytes, 1, size, stderr);
    try {
        self->buffer_.append(bytes, size);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return size;
}

std::string SharedOutput::take() {
    // Flushed before locking, because the flush calls write, which takes the same non-recursive
    // mutex.
    std::fflush(stream_);
    std::lock_guard lock(mutex_);
    taken_ = true;
    return std::move(buffer_);
}

}  // namespace vok
