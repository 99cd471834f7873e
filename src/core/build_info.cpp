/*
 * Hands out the build's timestamp and revision from compile-time macros, with fixed fallback text
 * for whichever is undefined.
 */
#include "core/build_info.hpp"

#ifndef VELMORA_BUILD_TIMESTAMP
#define VELMORA_BUILD_TIMESTAMP "0"
#endif
#ifndef VELMORA_BUILD_REVISION
#define VELMORA_BUILD_REVISION "0000000"
#endif

namespace velmora::core {

std::string_view build_timestamp() noexcept {
    return VELMORA_BUILD_TIMESTAMP;
}

std::string_view build_revision() noexcept {
    return VELMORA_BUILD_REVISION;
}

}  // namespace velmora::core
