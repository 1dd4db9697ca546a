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

// No single arena request may be this large; it keeps size arithmetic from
// wrapping around and fails the way running out of memory does.
inline constexpr size_t kArenaMaxRequest = size_t{1} << 40;

class Arena {
public:
    Arena() = default;
    ~Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    void* alloc(size_t size) {
        void* p = alloc_raw(size);
        std::memset(p, 0, size);
        return p;
    }

    // Like alloc, for memory the caller fills completely at once.
    void* alloc_raw(size_t size) {
        if (size > kArenaMaxRequest) fatal_out_of_memory();
        size = size == 0 ? kArenaAlign : (size + kArenaAlign - 1) & ~(kArenaAlign - 1);
        if (!newest_ || static_cast<size_t>(newest_->end - newest_->next) < size) grow(size);
        char* p = newest_->next;
        newest_->next += size;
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
        if (n > kArenaMaxRequest / sizeof(T)) fatal_out_of_memory();
        return static_cast<T*>(alloc(sizeof(T) * n));
    }

    // An arena copy of n objects.
    template <class T>
    T* copy_array(const T* items, size_t n) {
        static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
        if (n > kArenaMaxRequest / sizeof(T)) fatal_out_of_memory();
        void* p = alloc_raw(sizeof(T) * n);
        if (n) std::memcpy(p, items, sizeof(T) * n);
        return static_cast<T*>(p);
    }

    // A NUL-terminated copy of length bytes.
    char* copy(const char* bytes, size_t length) {
        char* p = static_cast<char*>(alloc_raw(length + 1));
        if (length) std::memcpy(p, bytes, length);
        p[length] = 0;
        return p;
    }

    // Hands the end [from, to) of the most recent allocation back when
    // nothing was allocated after it, so that a reservation made ahead of
    // need costs only what was used; otherwise those bytes stay unused.
    void give_back(void* from, void* to) {
        auto* start = static_cast<char*>(from);
        start += (kArenaAlign - reinterpret_cast<uintptr_t>(start) % kArenaAlign) % kArenaAlign;
        if (newest_ && to == newest_->next && start <= newest_->next) newest_->next = start;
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
