/*
 * Limits glibc's arena count and trims the heap on request, counting each trim.
 */
#include "core/malloc_arenas.hpp"

#include <atomic>
#include <cstdlib>

#include <malloc.h>

namespace velmora::core {

namespace {

std::atomic<std::uint64_t> give_backs{0};

}  // namespace

bool bound_malloc_arenas() {
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return false;
    // mallopt returns 1 on success.
    return ::mallopt(M_ARENA_MAX, kMallocArenas) == 1;
}

void give_back_freed_heap() noexcept {
    ::malloc_trim(0);
    // Counts calls, even those where nothing was released; relaxed order suffices for a lone
    // counter.
    give_backs.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t heap_give_backs() noexcept {
    return give_backs.load(std::memory_order_relaxed);
}

}  // namespace velmora::core
