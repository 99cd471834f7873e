#include "core/malloc_arenas.hpp"

#include <cstdlib>

#include <malloc.h>

namespace velmora::core {

bool bound_malloc_arenas() {
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return false;
    return ::mallopt(M_ARENA_MAX, kMallocArenas) == 1;
}

}  // namespace velmora::core
