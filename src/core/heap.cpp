#include "core/heap.hpp"

#include <atomic>

#include <mimalloc.h>

namespace velmora::core {

namespace {

std::atomic<std::uint64_t> give_backs{0};

// A thread that ends with blocks still in use by others leaves its heap's
// segments to whichever thread reclaims them, with their free pages still
// committed. The scan's pools start and end hundreds of threads: without the
// decommit, those pages added tens of megabytes to its peak.
const bool ended_threads_decommit = [] {
    ::mi_option_enable(mi_option_abandoned_page_decommit);
    return true;
}();

}  // namespace

void give_back_freed_heap() noexcept {
    ::mi_collect(true);
    give_backs.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t heap_give_backs() noexcept {
    return give_backs.load(std::memory_order_relaxed);
}

bool ended_threads_give_back() noexcept {
    return ended_threads_decommit && ::mi_option_is_enabled(mi_option_abandoned_page_decommit);
}

bool in_process_heap(const void* block) noexcept {
    return ::mi_is_in_heap_region(block);
}

}  // namespace velmora::core
