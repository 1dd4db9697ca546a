#include "core/arena.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace vok {

void fatal_out_of_memory() {
    std::fputs("致命错误：内存不足\n", stderr);
    std::fflush(stdout);
    std::_Exit(1);
}

Arena::~Arena() {
    while (newest_) {
        Chunk* prev = newest_->prev;
        std::free(newest_);
        newest_ = prev;
    }
}

namespace {

// Memory of at least one large page, on large pages where the system has
// them: fresh memory then costs a fraction of the page faults. Null when
// memory is short; freed with std::free.
void* alloc_large(size_t size) {
    size_t whole = (size + platform::kLargePageSize - 1) & ~(platform::kLargePageSize - 1);
    void* p = std::aligned_alloc(platform::kLargePageSize, whole);
    if (p) platform::advise_large_pages(p, whole);
    return p;
}

}  // namespace

void Arena::grow(size_t size) {
    size_t data = size > kArenaChunkSize ? size : kArenaChunkSize;
    size_t whole = sizeof(Chunk) + data;
    // A chunk this big is filled by one large request.
    auto* c = static_cast<Chunk*>(whole >= platform::kLargePageSize ? alloc_large(whole) : std::malloc(whole));
    if (!c) fatal_out_of_memory();
    c->prev = newest_;
    c->next = reinterpret_cast<char*>(c + 1);
    c->end = c->next + data;
    newest_ = c;
    bytes_ += static_cast<int64_t>(sizeof(Chunk) + data);
    chunks_ += 1;
}

HeapBlocks::~HeapBlocks() {
    while (head_) {
        Header* next = head_->next;
        std::free(head_);
        head_ = next;
    }
}

void HeapBlocks::link(Header* h) {
    h->prev = nullptr;
    h->next = head_;
    if (head_) head_->prev = h;
    head_ = h;
}

void HeapBlocks::unlink(Header* h) {
    if (h->prev) h->prev->next = h->next;
    else head_ = h->next;
    if (h->next) h->next->prev = h->prev;
}

void* HeapBlocks::alloc(size_t size) {
    auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (!h) fatal_out_of_memory();
    h->size = size;
    link(h);
    bytes_ += static_cast<int64_t>(size);
    blocks_ += 1;
    return h + 1;
}

void* HeapBlocks::resize(void* p, size_t size) {
    if (!p) return alloc(size);
    Header* old = header_of(p);
    size_t old_size = old->size;
    unlink(old);
    Header* h;
    if (size > old_size && sizeof(Header) + size >= platform::kLargePageSize) {
        // A buffer growing this big (a long list doubling) is moved to
        // large pages rather than copied into small fresh ones.
        h = static_cast<Header*>(alloc_large(sizeof(Header) + size));
        if (h) {
            std::memcpy(h, old, sizeof(Header) + old_size);
            std::free(old);
        }
    } else {
        h = static_cast<Header*>(std::realloc(old, sizeof(Header) + size));
    }
    if (!h) fatal_out_of_memory();
    h->size = size;
    link(h);
    bytes_ += static_cast<int64_t>(size) - static_cast<int64_t>(old_size);
    return h + 1;
}

void HeapBlocks::free(void* p) {
    if (!p) return;
    Header* h = header_of(p);
    unlink(h);
    bytes_ -= static_cast<int64_t>(h->size);
    blocks_ -= 1;
    std::free(h);
}

}  // namespace vok
