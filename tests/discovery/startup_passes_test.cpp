// The record of start-up searches that a boot watchdog's relaunch reads: a
// real file in a test folder, written by one process's record and read by
// the next one's, at times of the test's clock.
#include "discovery/startup_passes.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace velmora::discovery {
namespace {
using namespace std::chrono_literals;

TEST(StartupPasses, ARelaunchSkipsOnlyWhatRanWithinTheMinuteBeforeIt) {
    test::TempEnv env;
    const auto file = env.root() / "startup_searches.json";
    core::SystemTime now = core::SystemTime{} + 1'000'000h;
    core::Clock clock;
    clock.now = [&] { return now; };
    {
        StartupPasses first(file, false, 60s, clock);
        EXPECT_FALSE(first.ran_recently(StartupSearch::BluosSweeps));
        first.record(StartupSearch::BluosSweeps);
        first.record(StartupSearch::DirectProbe);
        // What a process records does not count for itself.
        EXPECT_FALSE(first.ran_recently(StartupSearch::DirectProbe));
    }
    const struct {
        std::chrono::seconds later;
        bool relaunch, skips;
    } cases[] = {{10s, true, true}, {59s, true, true}, {60s, true, false}, {10s, false, false}};
    for (const auto& c : cases) {
        const auto at = now;
        now = at + c.later;
        StartupPasses next(file, c.relaunch, 60s, clock);
        EXPECT_EQ(next.ran_recently(StartupSearch::BluosSweeps), c.skips) << c.later.count();
        EXPECT_EQ(next.ran_recently(StartupSearch::DirectProbe), c.skips) << c.later.count();
        now = at;
    }
    // A record from later than the relaunch (the clock was set back) is old.
    now -= 5s;
    EXPECT_FALSE(StartupPasses(file, true, 60s, clock).ran_recently(StartupSearch::BluosSweeps));
    now += 5s;
    // Searches that found something are run again by the next process.
    StartupPasses(file, false, 60s, clock).found(StartupSearch::BluosSweeps);
    StartupPasses relaunch(file, true, 60s, clock);
    EXPECT_FALSE(relaunch.ran_recently(StartupSearch::BluosSweeps));
    EXPECT_TRUE(relaunch.ran_recently(StartupSearch::DirectProbe));
}

}  // namespace
}  // namespace velmora::discovery
