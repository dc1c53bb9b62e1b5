// A file of its own: an operator new defined beside its callers gets inlined into them, and
// the compiler then mistakes the malloc/free pair for a mismatch.
#include "counting_new.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_allocations{0};
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

// The block that malloc took: what it can be used for and the header word before it.
std::size_t block_bytes(void* p) {
    return ::malloc_usable_size(p) + sizeof(std::size_t);
}

void add_live(std::size_t bytes) {
    const std::size_t now = g_live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::size_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void release(void* p) {
    if (p != nullptr) {
        g_live.fetch_sub(block_bytes(p), std::memory_order_relaxed);
        std::free(p);
    }
}

}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        add_live(block_bytes(p));
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    release(p);
}

void operator delete(void* p, std::size_t) noexcept {
    release(p);
}

namespace vandrel::testing {

std::size_t allocation_count() {
    return g_allocations.load(std::memory_order_relaxed);
}

std::size_t live_bytes() {
    return g_live.load(std::memory_order_relaxed);
}

std::size_t peak_bytes() {
    return g_peak.load(std::memory_order_relaxed);
}

void reset_peak_bytes() {
    g_peak.store(g_live.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace vandrel::testing
