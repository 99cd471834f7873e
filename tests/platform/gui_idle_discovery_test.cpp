// The desktop program with its service on a network with no renderer: inside
// a namespace of the test's own whose only link leads to an otherwise empty
// /24 (its default route points at an address nobody holds, so nothing
// leaves), with its default discovery; started as a listener starts it, or
// on a page of the test's without the boot road. The namespace's own TCP
// stack counts every connect made there.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "desktop_program_test.hpp"
#include "gui_harness.hpp"
#include "support/audio_fixtures.hpp"
#include "support/netns.hpp"
#include "support/temp_env.hpp"

namespace velmora::test {
namespace {

class GuiIdleDiscovery : public DesktopProgramTest {
  protected:
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    // What `what` logged after each search that found nothing: when (seconds
    // of the day) and the wait it announced (seconds).
    struct Gap {
        double at;
        int wait;
    };
    std::vector<Gap> logged_gaps(const std::string& what) const {
        std::vector<Gap> out;
        const std::string mark = what + " found nothing — next one in ";
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(mark);
            const auto stamp = line.find("] [");  // "[gui:1] [2026-12-29 01:20:58.577678 +00:00]"
            if (at == std::string::npos || stamp == std::string::npos) continue;
            int h = 0, m = 0;
            double sec = 0;
            std::sscanf(line.c_str() + stamp + 3 + 11, "%d:%d:%lf", &h, &m, &sec);
            out.push_back({h * 3600.0 + m * 60.0 + sec, std::atoi(line.c_str() + at + mark.size())});
        }
        return out;
    }
    std::vector<int> gaps(const std::string& what) const {
        std::vector<int> out;
        for (const auto& g : logged_gaps(what)) out.push_back(g.wait);
        return out;
    }
    void add_default_route(NetnsHarness& ns) {
        const auto prefix = ns.ns_address().substr(0, ns.ns_address().rfind('.'));
        const auto route =
            run_tool({"ip", "-n", ns.name(), "route", "add", "default", "via", prefix + ".254"});
        EXPECT_TRUE(route.ok()) << route.err;
    }
    // The program as it ships: its start page, the cloud shell and the boot
    // watchdog, its default discovery.
    ChildProcess& start_as_shipped(NetnsHarness& ns) {
        add_default_route(ns);
        return ns.run({VELMORA_PROGRAM_WITH_SERVICE});
    }
    // The program on a page of the test's (`script`: its own script),
    // without the boot road, with `settings` for its timings.
    ChildProcess& start(NetnsHarness& ns, std::vector<std::string> settings, const std::string& script) {
        add_default_route(ns);
        const fs::path page = env_.root() / "page.html";
        std::ofstream(page) << "<!DOCTYPE html><html><head><title>idle</title></head><body><script>\n"
                            << script << "\n</script></body></html>";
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
};

// The outside as an empty network shows it: the web application's name
// resolves to an address of the namespace's /24 that nobody holds, and the
// name server is such an address too, so every packet to either is dropped.
class CloudDropped {
  public:
    explicit CloudDropped(NetnsHarness& ns) : dir_(fs::path("/etc/netns") / ns.name()) {
        const auto prefix = ns.ns_address().substr(0, ns.ns_address().rfind('.'));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "hosts") << "127.0.0.1 localhost\n::1 localhost\n"
                                      << prefix << ".250 app.velmora.example\n";
        std::ofstream(dir_ / "resolv.conf") << "nameserver " << prefix << ".253\n";
    }
    ~CloudDropped() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

  private:
    fs::path dir_;
};

std::size_t count_of(const std::string& all, const std::string& text) {
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
}

// The program as it ships on an empty network: no cloud page loads, so the
// boot watchdog relaunches it twice within its first minute. The start-up
// searches (three BluOS sweeps, one direct probe: each a connect to every
// host of the /24) run in the first process only; the relaunches go on with
// their back-off.
TEST_F(GuiIdleDiscovery, TheProgramAsShippedCostsAtMost1500ConnectsInItsFirstMinuteAnd800InItsSecond) {
    VELMORA_NETNS_OR_SKIP(ns, NetnsOptions{"198.18.57.0", 24});
    CloudDropped cloud(ns);
    const auto before = ns.tcp_counter("ActiveOpens");
    ASSERT_TRUE(before);
    const auto started = std::chrono::steady_clock::now();
    ChildProcess& program = start_as_shipped(ns);
    const auto left = [&](std::chrono::seconds at) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(started + at -
                                                                     std::chrono::steady_clock::now());
    };
    // Both relaunches come within the minute, each skipping the searches.
    const std::string relaunch = "[WebViewBoot] deferred cloud shell boot context retry=true";
    const bool relaunched = eventually_polled([&] { return count_of(log(), relaunch) >= 2; }, left(60s));
    EXPECT_TRUE(relaunched) << read_text(program.log_path()) << log();
    EXPECT_TRUE(logged("[Service] proxy ready on port")) << "the service did not start\n" << log();
    EXPECT_TRUE(logged("bluos_sweeps ran")) << log();
    EXPECT_TRUE(logged("direct_probe ran")) << log();
    // The figures are per minute of the program's life: each count is read
    // when its minute is over, whatever ran in it.
    std::this_thread::sleep_until(started + 60s);
    const auto minute = ns.tcp_counter("ActiveOpens");
    std::this_thread::sleep_until(started + 120s);
    const auto two = ns.tcp_counter("ActiveOpens");
    ASSERT_TRUE(minute && two);
    EXPECT_FALSE(run_tool({"ip", "netns", "pids", ns.name()}).out.empty()) << "the program is gone\n"
                                                                           << log();
    end_programs(ns);
    const auto first = *minute - *before, second = *two - *minute;
    std::cout << "connects: first minute " << first << ", second minute " << second << "\n";
    EXPECT_LE(first, 1500u) << log();
    EXPECT_GE(first, 3u * 254u) << "the BluOS start-up sweeps did not run";
    EXPECT_LE(second, 800u) << log();
}

// The program's own timings, shortened: a 2 s period stands for 30 s, a 16 s
// cap for ten minutes. Both the direct probe and the BluOS sweep double their
// wait after each search that found nothing, up to the cap; the page's
// refresh of the renderer list brings the sweep back to the period.
TEST_F(GuiIdleDiscovery, TheProbeAndTheSweepBackOffOnTheProgramsTimings) {
    VELMORA_NETNS_OR_SKIP(ns, NetnsOptions{"198.18.57.0", 24});
    // The refresh comes after the twelfth pass: by then the sweep has reached the cap.
    const std::string refresh = R"(
const api = window.__VELMORA__;
let passes = 0;
api.event.listen('discovery-status', async function () {
  if (++passes !== 12) return;
  await api.core.invoke('ipc_transport_probe', { probeId: 'idle|refresh' });
  await api.core.invoke('warm_local_network_access', {});
  await api.core.invoke('ipc_transport_probe', { probeId: 'idle|refreshed' });
});)";
    ChildProcess& program =
        start(ns, {"VELMORA_TEST_DISCOVERY_PERIOD_MS=2000", "VELMORA_TEST_DISCOVERY_BACKOFF_CAP_MS=16000"},
              refresh);
    const std::vector<int> schedule = {4, 8, 16};
    const auto reached = [&](const std::string& what) { return gaps(what).size() >= schedule.size(); };
    const bool both = eventually_polled(
        [&] { return reached("[Discovery] direct probe") && reached("[BluOS] sweep"); }, kHang);
    ASSERT_TRUE(both) << read_text(program.log_path()) << log();
    for (const std::string what : {"[Discovery] direct probe", "[BluOS] sweep"}) {
        auto seen = gaps(what);
        seen.resize(schedule.size());
        EXPECT_EQ(seen, schedule) << what;
        // Each search came no sooner than the wait announced before it.
        const auto logged = logged_gaps(what);
        for (std::size_t i = 1; i < schedule.size(); ++i) {
            double elapsed = logged[i].at - logged[i - 1].at;
            if (elapsed < 0) elapsed += 86400;  // past midnight
            EXPECT_GE(elapsed, logged[i - 1].wait) << what << " searched again too soon\n" << log();
        }
    }

    // After the refresh, the sweep's next wait is the shortest again.
    ASSERT_TRUE(eventually_polled([&] { return logged("probe_id=idle|refreshed"); }, kHang))
        << read_text(program.log_path()) << log();
    const auto at_refresh = gaps("[BluOS] sweep").size();
    const bool shortest = eventually_polled(
        [&] {
            const auto g = gaps("[BluOS] sweep");
            return std::find(g.begin() + static_cast<std::ptrdiff_t>(at_refresh), g.end(),
                             schedule.front()) != g.end();
        },
        kHang);
    end_programs(ns);
    EXPECT_TRUE(shortest) << "the refresh did not bring the BluOS sweep back\n" << log();
}

}  // namespace
}  // namespace velmora::test
