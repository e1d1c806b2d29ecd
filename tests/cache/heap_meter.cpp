/*
 * Replaces the global operator new and delete, so every C++ allocation goes through malloc and
 * free. Each allocation and release moves a shared atomic count of bytes in use by the size
 * malloc_usable_size reports. A new total above the high-water mark raises that mark, which InUse,
 * Peak and ResetPeak read or restart.
 */
#include "heap_meter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void* Take(std::size_t size) noexcept {
    // Zero becomes one, so a zero-byte new still yields a real block that is counted and freed
    // like any other.
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) return nullptr;
    const std::size_t now = g_in_use.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    // A failed exchange reloads peak, so the loop ends once the mark is at least now, including
    // when another thread has set a larger one.
    for (std::size_t peak = g_peak.load(); now > peak && !g_peak.compare_exchange_weak(peak, now);) {
    }
    return p;
}

void* TakeOrThrow(std::size_t size) {
    void* p = Take(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void Give(void* p) noexcept {
    if (p == nullptr) return;
    g_in_use.fetch_sub(malloc_usable_size(p));
    std::free(p);
}

}  // namespace

namespace heapmeter {

std::size_t InUse() { return g_in_use.load(); }
std::size_t Peak() { return g_peak.load(); }
void ResetPeak() { g_peak.store(g_in_use.load()); }

}  // namespace heapmeter

void* operator new(std::size_t size) { return TakeOrThrow(size); }
void* operator new[](std::size_t size) { return TakeOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Take(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Take(size); }
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, std::size_t) noexcept { Give(p); }
void operator delete[](void* p, std::size_t) noexcept { Give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Give(p); }
