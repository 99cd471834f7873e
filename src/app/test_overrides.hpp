#pragma once
// Durations a GUI test sets through the environment, so a slow machine's
// web engine does not race a production-sized wait. Read in testing builds
// only; elsewhere the value stays as it is.
#include <cstdlib>

#include "core/timings.hpp"

namespace velmora::app {

inline void override_millis_for_tests([[maybe_unused]] const char* variable,
                                      [[maybe_unused]] core::Millis& value) {
#ifdef VELMORA_TESTING_BUILD
    if (const char* ms = std::getenv(variable); ms && *ms)
        value = core::Millis(std::strtoll(ms, nullptr, 10));
#endif
}

}  // namespace velmora::app
