// The record of start-up searches that the next start reads (a boot
// watchdog's relaunch, or the user's own start after a kill): a real file in a test folder, written by one
// process's record and read by the next one's, at times of the test's clock.
#include "discovery/startup_passes.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace velmora::discovery {
namespace {
using namespace std::chrono_literals;

TEST(StartupPasses, AStartSkipsOnlyWhatRanWithinTheMinuteBeforeIt) {
    test::TempEnv env;
    const auto file = env.root() / "startup_searches.json";
    core::SystemTime now = core::SystemTime{} + 1'000'000h;
    core::Clock clock;
    clock.now = [&] { return now; };
    {
        StartupPasses first(file, 60s, clock);
        EXPECT_FALSE(first.ran_recently(StartupSearch::BluosSweeps));
        first.record(StartupSearch::BluosSweeps);
        first.record(StartupSearch::DirectProbe);
        // What a process records does not count for itself.
        EXPECT_FALSE(first.ran_recently(StartupSearch::DirectProbe));
    }
    const struct {
        std::chrono::seconds later;
        bool skips;
    } cases[] = {{10s, true}, {59s, true}, {60s, false}};
    for (const auto& c : cases) {
        const auto at = now;
        now = at + c.later;
        StartupPasses next(file, 60s, clock);
        EXPECT_EQ(next.ran_recently(StartupSearch::BluosSweeps), c.skips) << c.later.count();
        EXPECT_EQ(next.ran_recently(StartupSearch::DirectProbe), c.skips) << c.later.count();
        now = at;
    }
    // A record from later than the start (the clock was set back) is old.
    now -= 5s;
    EXPECT_FALSE(StartupPasses(file, 60s, clock).ran_recently(StartupSearch::BluosSweeps));
    now += 5s;
    // Searches that found something are run again by the next process.
    StartupPasses(file, 60s, clock).found(StartupSearch::BluosSweeps);
    StartupPasses again(file, 60s, clock);
    EXPECT_FALSE(again.ran_recently(StartupSearch::BluosSweeps));
    EXPECT_TRUE(again.ran_recently(StartupSearch::DirectProbe));
}

}  // namespace
}  // namespace velmora::discovery
