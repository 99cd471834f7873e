#include "core/heap.hpp"

#include <atomic>

#include <mimalloc.h>

namespace velmora::core {

namespace {

std::atomic<std::uint64_t> give_backs{0};

}  // namespace

void give_back_freed_heap() noexcept {
    ::mi_collect(true);
    give_backs.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t heap_give_backs() noexcept {
    return give_backs.load(std::memory_order_relaxed);
}

bool in_process_heap(const void* block) noexcept {
    return ::mi_is_in_heap_region(block);
}

}  // namespace velmora::core
