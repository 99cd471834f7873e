#pragma once
// glibc gives each thread that contends on the heap an arena of its own, up
// to eight per core; with the scan's workers, the io threads and the blocking
// pool that is dozens of arenas whose freed pages are rarely returned. A few
// arenas keep the scan and the local server's peaks bounded at little cost.
// Called first in each program's main, before any other thread exists; a
// MALLOC_ARENA_MAX in the environment is left to glibc.
#include <cstdint>

namespace velmora::core {

inline constexpr int kMallocArenas = 4;

// True when the bound was set here, false when the environment sets it or
// the allocator refused it.
bool bound_malloc_arenas();

// Hands the freed pages of every arena back to the system. Each thread
// allocates from its own arena: what one phase of work freed stays resident
// in the arenas of its threads, and the next phase's threads, on others,
// take pages of their own beside it. Given back at the end of a phase, the
// peak is that of the largest phase, not the sum of them.
void give_back_freed_heap() noexcept;
// How often the heap was given back since the process started.
std::uint64_t heap_give_backs() noexcept;

}  // namespace velmora::core
