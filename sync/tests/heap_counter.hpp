// Heap accounting for a program's tests or benchmarks: replaces operator new and delete,
// counting (on the thread that switched g_track on) the live bytes, their peak, the
// largest single allocation and the number of allocations. Include it in exactly one file
// of a program.
#pragma once

#include <malloc.h>

// The usable size of a block malloc gave.
#ifdef _WIN32
#define VELMOD_BLOCK_SIZE(p) _msize(p)
#else
#define VELMOD_BLOCK_SIZE(p) malloc_usable_size(p)
#endif

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
thread_local bool g_track = false;
thread_local long long g_live = 0;
thread_local long long g_peak = 0;
thread_local size_t g_largest = 0;
thread_local size_t g_allocations = 0;

void* counted_new(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    if (g_track) {
        g_largest = std::max(g_largest, n);
        ++g_allocations;
        g_live += static_cast<long long>(VELMOD_BLOCK_SIZE(p));
        g_peak = std::max(g_peak, g_live);
    }
    return p;
}

void counted_delete(void* p) noexcept {
    if (!p) return;
    if (g_track) g_live -= static_cast<long long>(VELMOD_BLOCK_SIZE(p));
    std::free(p);
}
}  // namespace

void* operator new(size_t n) { return counted_new(n); }
void* operator new[](size_t n) { return counted_new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_new(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }

