#include "platform/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace velmo_platform::memory {

void keep_freed_heap() {
    static std::once_flag once;
    std::call_once(once, [] {
#if defined(__GLIBC__)
        // Fixed values also stop the allocator from moving its thresholds by itself.
        mallopt(M_MMAP_THRESHOLD, static_cast<int>(kKeptHeap));
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptHeap));
#endif
    });
}

void populate(void* p, std::size_t n) {
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
    if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
}

void reserve_heap(std::size_t n) {
    keep_freed_heap();
    // In pieces, so that free memory the heap already holds (backed) serves first and only
    // the rest is taken from the system; the pieces stay below the mapping threshold.
    constexpr std::size_t kPiece = std::size_t{256} << 10;
    n = std::min(n, kKeptHeap);
    std::vector<void*> pieces;
    pieces.reserve(n / kPiece + 1);
    for (std::size_t taken = 0; taken < n; taken += kPiece) {
        const std::size_t size = std::min(kPiece, n - taken);
        void* p = std::malloc(size);
        if (!p) break;
        populate(p, size);
        pieces.push_back(p);
    }
    for (void* p : pieces) std::free(p);
}

}  // namespace velmo_platform::memory
