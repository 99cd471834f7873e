// Trims after large answers keep their gap, and the last answers of a burst
// are still given back.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "proxy/memory_give_back.hpp"
#include "support/eventually.hpp"

namespace velmora::proxy {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(MemoryGiveBack, TrimsKeepTheirGapAndTheLastBurstIsStillTrimmed) {
    constexpr auto gap = 300ms;
    std::mutex m;
    std::vector<Clock::time_point> at;
    MemoryGiveBack give_back(gap, [&] {
        std::lock_guard lk(m);
        at.push_back(Clock::now());
    });
    auto times = [&] {
        std::lock_guard lk(m);
        return at;
    };
    boost::asio::io_context pool;
    auto work = boost::asio::make_work_guard(pool);
    std::thread runner([&] { pool.run(); });

    give_back.rendered(MemoryGiveBack::kTrimAfterBytes - 1, pool);
    EXPECT_EQ(give_back.trims(), 0u);  // below the threshold nothing is due
    give_back.rendered(1, pool);
    ASSERT_TRUE(velmora::test::eventually([&] { return give_back.trims() == 1; }));
    // A burst right after the first trim: one more trim, a gap later.
    for (int i = 0; i < 40; ++i) give_back.rendered(MemoryGiveBack::kTrimAfterBytes, pool);
    ASSERT_TRUE(velmora::test::eventually([&] { return give_back.trims() == 2; }));
    const auto t = times();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_GE(t[1] - t[0], gap);

    work.reset();
    runner.join();
    EXPECT_EQ(give_back.trims(), 2u);
}

}  // namespace
}  // namespace velmora::proxy
