#pragma once
// Injectable wall clock and monotonic clock for logic that depends on time.
#include <chrono>
#include <cstdint>
#include <functional>

namespace velmora::core {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

struct Clock {
    std::function<SystemTime()> now = [] { return std::chrono::system_clock::now(); };
    std::function<SteadyTime()> steady = [] { return std::chrono::steady_clock::now(); };
};

// Process-wide default: the real clocks.
const Clock& default_clock();

#ifdef VELMORA_TESTING_BUILD
// Tests swap the default's members; release builds cannot.
Clock& replaceable_default_clock();
#endif

std::int64_t unix_millis(SystemTime t);
std::int64_t now_unix_millis();
std::int64_t now_unix_seconds();

}  // namespace velmora::core
