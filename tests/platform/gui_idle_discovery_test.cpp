// The desktop program with its service, started as a listener starts it on a
// network with no renderer: inside a namespace of the test's own whose only
// link leads to an otherwise empty /24 (its default route points at an
// address nobody holds, so nothing leaves), with its default discovery. The
// namespace's own TCP stack counts every connect made there.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "gui_harness.hpp"
#include "support/audio_fixtures.hpp"
#include "support/netns.hpp"
#include "support/temp_env.hpp"

namespace velmora::test {
namespace {

class GuiIdleDiscovery : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef VELMORA_TESTING_BUILD
        GTEST_FAIL() << "the program's test switches exist in testing builds only";
#endif
        if (!TestDisplay::get().ok()) GTEST_SKIP() << "no X display (Xvfb missing)";
    }
    std::string log() const {
        return read_text(env_.root() / "data" / "Velmora" / "logs" / "VelmoraConnector_rCURRENT.log");
    }
    bool logged(const std::string& text) const {
        return log().find(text) != std::string::npos;
    }
    // The waits `what` logged after each probe that found nothing, in seconds.
    std::vector<int> gaps(const std::string& what) const {
        std::vector<int> out;
        const std::string mark = what + " found nothing — next one in ";
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);)
            if (auto at = line.find(mark); at != std::string::npos)
                out.push_back(std::atoi(line.c_str() + at + mark.size()));
        return out;
    }
    ChildProcess& start(NetnsHarness& ns, std::vector<std::string> settings = {}) {
        const auto prefix = ns.ns_address().substr(0, ns.ns_address().rfind('.'));
        const auto route =
            run_tool({"ip", "-n", ns.name(), "route", "add", "default", "via", prefix + ".254"});
        EXPECT_TRUE(route.ok()) << route.err;
        const fs::path page = env_.root() / "page.html";
        std::ofstream(page) << "<!DOCTYPE html><html><head><title>idle</title></head><body></body></html>";
        std::vector<std::string> argv = {"env", "VELMORA_TEST_NO_BOOT_ROAD=1",
                                         "VELMORA_TEST_PAGE_FILE=" + page.string(),
                                         "VELMORA_TEST_PAGE_URL=https://app.velmora.example/"};
        argv.insert(argv.end(), settings.begin(), settings.end());
        argv.push_back(VELMORA_PROGRAM_WITH_SERVICE);
        return ns.run(argv);
    }
    // The service outlives the desktop program by design: every process
    // left in the namespace is one this test started.
    static void end_programs(NetnsHarness& ns) {
        std::istringstream pids(run_tool({"ip", "netns", "pids", ns.name()}).out);
        for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
    }
    TempEnv env_;
};

// Defaults: one direct probe in the start-up and three BluOS sweeps, where
// every start-up pass used to probe every host on every candidate port.
TEST_F(GuiIdleDiscovery, TheFirstMinuteOnAnEmptyNetworkCostsAtMostThreeThousandConnects) {
    VELMORA_NETNS_OR_SKIP(ns, NetnsOptions{"198.18.57.0", 24});
    const auto before = ns.tcp_counter("ActiveOpens");
    ASSERT_TRUE(before);
    const auto started = std::chrono::steady_clock::now();
    ChildProcess& program = start(ns);
    // Both searches have finished their start-up and backed off.
    const bool backed_off = eventually_polled(
        [&] { return !gaps("[Discovery] direct probe").empty() && !gaps("[BluOS] sweep").empty(); }, kHang);
    EXPECT_TRUE(backed_off) << read_text(program.log_path()) << log();
    EXPECT_TRUE(logged("[Service] proxy ready on port")) << "the service did not start\n" << log();
    // The figure is per minute of the program's life: the count is read
    // when the minute is over, whatever ran in it.
    std::this_thread::sleep_until(started + 60s);
    const auto after = ns.tcp_counter("ActiveOpens");
    ASSERT_TRUE(after);
    EXPECT_TRUE(program.running()) << read_text(program.log_path());
    end_programs(ns);
    const auto connects = *after - *before;
    EXPECT_LE(connects, 3000u) << log();
    EXPECT_GE(connects, 3u * 254u) << "the BluOS start-up sweeps did not run";
}

// The program's own timings, shortened: a 2 s period stands for 30 s, a 16 s
// cap for ten minutes. Both the direct probe and the BluOS sweep double their
// wait after each search that found nothing, up to the cap.
TEST_F(GuiIdleDiscovery, TheProbeAndTheSweepBackOffOnTheProgramsTimings) {
    VELMORA_NETNS_OR_SKIP(ns, NetnsOptions{"198.18.57.0", 24});
    ChildProcess& program =
        start(ns, {"VELMORA_TEST_DISCOVERY_PERIOD_MS=2000", "VELMORA_TEST_DISCOVERY_BACKOFF_CAP_MS=16000"});
    const std::vector<int> schedule = {4, 8, 16};
    const auto reached = [&](const std::string& what) { return gaps(what).size() >= schedule.size(); };
    const bool both = eventually_polled(
        [&] { return reached("[Discovery] direct probe") && reached("[BluOS] sweep"); }, kHang);
    end_programs(ns);
    ASSERT_TRUE(both) << read_text(program.log_path()) << log();
    for (const std::string what : {"[Discovery] direct probe", "[BluOS] sweep"}) {
        auto seen = gaps(what);
        seen.resize(schedule.size());
        EXPECT_EQ(seen, schedule) << what;
    }
}

}  // namespace
}  // namespace velmora::test
