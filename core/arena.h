// Bump-pointer arena and individually counted heap buffers of a run state.
// Arena memory is zeroed, 16-byte aligned and freed only in one go; heap
// buffers (list arrays, dict entries and keys, heap-string bytes) are freed
// one by one when their value is released, and any left are freed with the
// run state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/limits.h"

namespace vok {

[[noreturn]] void fatal_out_of_memory();

class Arena {
public:
    Arena() = default;
    ~Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    void* alloc(size_t size) {
        size = size == 0 ? kArenaAlign : (size + kArenaAlign - 1) & ~(kArenaAlign - 1);
        if (!newest_ || static_cast<size_t>(newest_->end - newest_->next) < size) grow(size);
        char* p = newest_->next;
        newest_->next += size;
        std::memset(p, 0, size);
        return p;
    }

    // Makes a T in zeroed arena memory. Arena objects are never destroyed
    // one by one, so T must not need a destructor.
    template <class T>
    T* make() {
        static_assert(std::is_trivially_destructible_v<T>);
        return new (alloc(sizeof(T))) T();
    }

    template <class T>
    T* make_array(size_t n) {
        static_assert(std::is_trivially_destructible_v<T> && std::is_trivially_default_constructible_v<T>);
        return static_cast<T*>(alloc(sizeof(T) * n));
    }

    // A NUL-terminated copy of length bytes.
    char* copy(const char* bytes, size_t length) {
        char* p = static_cast<char*>(alloc(length + 1));
        if (length) std::memcpy(p, bytes, length);
        return p;
    }

    int64_t bytes() const { return bytes_; }
    int64_t chunks() const { return chunks_; }

private:
    struct Chunk {
        Chunk* prev;
        char* next;
        char* end;
        char pad[kArenaChunkHeader - 3 * sizeof(char*)];
    };
    static_assert(sizeof(Chunk) == kArenaChunkHeader);

    void grow(size_t size);

    Chunk* newest_ = nullptr;
    int64_t bytes_ = 0;
    int64_t chunks_ = 0;
};

// Heap buffers owned by one run state, linked so that destroying the run
// state frees whatever is still held.
class HeapBlocks {
public:
    HeapBlocks() = default;
    ~HeapBlocks();
    HeapBlocks(const HeapBlocks&) = delete;
    HeapBlocks& operator=(const HeapBlocks&) = delete;

    void* alloc(size_t size);
    // Grows or shrinks a buffer, keeping its first min(old, new) bytes.
    void* resize(void* p, size_t size);
    void free(void* p);

    int64_t bytes() const { return bytes_; }
    int64_t blocks() const { return blocks_; }

private:
    struct Header {
        Header* prev;
        Header* next;
        size_t size;
        size_t pad;
    };
    static Header* header_of(void* p) { return static_cast<Header*>(p) - 1; }
    void link(Header* h);
    void unlink(Header* h);

    Header* head_ = nullptr;
    int64_t bytes_ = 0;
    int64_t blocks_ = 0;
};

}  // namespace vok
