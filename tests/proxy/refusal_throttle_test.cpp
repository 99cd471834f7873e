// One refusal record per peer per second; the rest are counted.
#include <gtest/gtest.h>

#include "proxy/refusal_throttle.hpp"

namespace velmora::proxy {
namespace {

using namespace std::chrono_literals;

TEST(RefusalThrottle, OneRecordPerPeerPerIntervalWithTheSuppressedCount) {
    core::SteadyTime now{};
    core::Clock clock;
    // Time comes from `now` alone, so the test steps it exactly and never sleeps.
    clock.steady = [&] { return now; };
    RefusalThrottle t(clock);
    using R = std::optional<std::uint64_t>;
    EXPECT_EQ(t.admit("10.0.0.9"), R(0));
    for (int i = 0; i < 500; ++i) EXPECT_EQ(t.admit("10.0.0.9"), std::nullopt);
    EXPECT_EQ(t.admit("10.0.0.7"), R(0));  // another peer is not held back
    now += 999ms;
    EXPECT_EQ(t.admit("10.0.0.9"), std::nullopt);
    now += 1ms;
    // 1000 ms after the first record the peer is due again: the 500 refusals of the loop and the
    // one at 999 ms make 501.
    EXPECT_EQ(t.admit("10.0.0.9"), R(501));
    EXPECT_EQ(t.admit("10.0.0.9"), std::nullopt);
    now += 5s;
    // The count began again at the last record, so only the one refusal since then is reported.
    EXPECT_EQ(t.admit("10.0.0.9"), R(1));
}

TEST(RefusalThrottle, ManyPeersStayBounded) {
    core::SteadyTime now{};
    core::Clock clock;
    clock.steady = [&] { return now; };
    RefusalThrottle t(clock);
    for (std::size_t i = 0; i < RefusalThrottle::kMaxPeers + 10; ++i)
        EXPECT_EQ(t.admit("p" + std::to_string(i)), std::optional<std::uint64_t>(0));
    // By now the interval of each earlier peer has passed; a new peer is still recorded, then held
    // back.
    now += 2s;
    EXPECT_EQ(t.admit("fresh"), std::optional<std::uint64_t>(0));
    EXPECT_EQ(t.admit("fresh"), std::nullopt);
}

}  // namespace
}  // namespace velmora::proxy
