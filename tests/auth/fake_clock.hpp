#pragma once
// A clock the test moves by hand.
#include <chrono>

#include "core/clock.hpp"

namespace velmora::auth::test {

struct FakeClock {
    core::SteadyTime steady_now{std::chrono::hours(1000)};
    core::SystemTime system_now{std::chrono::seconds(1'800'000'000)};
    core::Clock clock{[this] { return system_now; }, [this] { return steady_now; }};
    void advance(std::chrono::milliseconds d) {
        steady_now += d;
        system_now += d;
    }
};

}  // namespace velmora::auth::test
