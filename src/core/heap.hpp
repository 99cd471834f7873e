#pragma once
// The programs allocate from mimalloc, linked in place of glibc's malloc:
// every thread has a heap of its own with free lists that need no lock, where
// glibc's arenas made the scan's readers, its writer and the thumbnail
// workers wait on each other and pay for malloc and free in every TagLib
// value and SQLite row. The libraries the programs load allocate from it too.
#include <cstdint>

namespace velmora::core {

// Collects the calling thread's heap (its retired pages and deferred frees)
// and the segments that threads which ended left behind, so that the next
// phase of work reuses them or the system gets them back. The allocator also
// decommits freed spans on its own, a little after they were freed.
void give_back_freed_heap() noexcept;
// How often the heap was given back since the process started.
std::uint64_t heap_give_backs() noexcept;

// True when a thread that ends hands the free pages of its heap back to the
// system (set for every process that links this file).
bool ended_threads_give_back() noexcept;

// True when `block` lies in the heap the process allocates from: false for a
// block that some other allocator handed out.
bool in_process_heap(const void* block) noexcept;

}  // namespace velmora::core
