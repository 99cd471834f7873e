#pragma once
// Every module keeps its delays, time-outs, periods and retry tables in one
// `struct <Module>Timings` whose defaults are the documented values; tests
// construct it with short ones. Durations use these aliases.
#include <chrono>

namespace velmora::core {
using Millis = std::chrono::milliseconds;
using Seconds = std::chrono::seconds;
}  // namespace velmora::core
