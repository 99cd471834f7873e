#pragma once
// The process's wall clock (core::default_clock().now(), which the catalog's
// time stamps read) moved on by the test instead of by waiting: real time
// plus what the test added, so nothing that waits on it stalls. Restores the
// clock it replaced when destroyed. Testing builds only.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "core/clock.hpp"

namespace velmora::test {

class SteppedWallClock {
  public:
    SteppedWallClock() : saved_(core::replaceable_default_clock().now) {
        core::replaceable_default_clock().now = [this] {
            return std::chrono::system_clock::now() + std::chrono::nanoseconds(offset_.load());
        };
    }
    ~SteppedWallClock() { core::replaceable_default_clock().now = saved_; }
    SteppedWallClock(const SteppedWallClock&) = delete;
    SteppedWallClock& operator=(const SteppedWallClock&) = delete;

    void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }

  private:
    std::function<core::SystemTime()> saved_;
    std::atomic<std::int64_t> offset_{0};
};

}  // namespace velmora::test
