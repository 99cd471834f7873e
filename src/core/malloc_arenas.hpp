#pragma once
// glibc gives each thread that contends on the heap an arena of its own, up
// to eight per core; with the scan's workers, the io threads and the blocking
// pool that is dozens of arenas whose freed pages are rarely returned. A few
// arenas keep the scan and the local server's peaks bounded at little cost.
// Called first in each program's main, before any other thread exists; a
// MALLOC_ARENA_MAX in the environment is left to glibc.
namespace velmora::core {

inline constexpr int kMallocArenas = 4;

// True when the bound was set here, false when the environment sets it or
// the allocator refused it.
bool bound_malloc_arenas();

}  // namespace velmora::core
