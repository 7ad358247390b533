#include "platform/memory.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if !defined(_WIN32) && !defined(MADV_POPULATE_WRITE)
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

namespace {

uintptr_t page_size() {
#ifdef _WIN32
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
#endif
}

}  // namespace

void populate(void* p, std::size_t n) {
    static const uintptr_t page = page_size();
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
    if (end <= start) return;
#ifdef _WIN32
    // Locking pages brings them all into memory at once; unlocked at once, they stay there
    // until the system needs them back.
    void* first = reinterpret_cast<void*>(start);
    if (::VirtualLock(first, end - start)) (void)::VirtualUnlock(first, end - start);
#else
    (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#endif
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
