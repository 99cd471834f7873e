#include "engine/tags/heap_give_back.hpp"

#include <malloc.h>

namespace velmora::engine::tags {

void give_back_freed_heap() noexcept {
    ::malloc_trim(0);
}

}  // namespace velmora::engine::tags
