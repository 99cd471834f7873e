/*
 * Forwards to the core heap release, so the header needs no core include.
 */
#include "engine/tags/heap_give_back.hpp"

#include "core/heap.hpp"

namespace velmora::engine::tags {

void give_back_freed_heap() noexcept {
    core::give_back_freed_heap();
}

}  // namespace velmora::engine::tags
