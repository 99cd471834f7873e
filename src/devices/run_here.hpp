#pragma once
// The device clients' blocking callers run their coroutines with core's.
#include "core/run_here.hpp"

namespace velmora::devices {
using core::run_here;
}  // namespace velmora::devices
