// The process's memory: how much freed heap it keeps, and backing pages in bulk.
//
// A page touched for the first time costs a fault; on a virtual machine that is tens of
// microseconds a page, more than the work done on it. Work that fills megabytes at once
// (a compressed batch of the phone link) asks for its pages in one step instead, and
// keeps them for the next time.
#pragma once

#include <cstddef>

namespace velmo_platform::memory {

// Freed heap memory up to this size stays in the process for the next allocations; blocks
// up to this size come from the heap, not from mappings of their own.
inline constexpr std::size_t kKeptHeap = std::size_t{16} << 20;

// Sets the allocator's thresholds to kKeptHeap for the whole process (once; later calls do
// nothing). Without it the allocator gives freed megabytes back to the system, and the
// next call that needs them faults every page again.
void keep_freed_heap();

// Backs the whole pages inside [p, p + n) with memory now, in one step, keeping their
// contents. Does nothing where the system cannot (the pages then fault as they are
// touched).
void populate(void* p, std::size_t n);

// Leaves at least n bytes of backed, free memory in the calling thread's heap (n at most
// kKeptHeap), for the allocations that follow: one block is taken, backed and given back.
// Sets keep_freed_heap() first, without which the block would go back to the system.
void reserve_heap(std::size_t n);

}  // namespace velmo_platform::memory
