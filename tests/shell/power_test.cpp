/*
 * Tests KeepAwake against a fake logind on a private D-Bus, so the machine's own sleep state is
 * never touched. Two kinds of time are involved: hold deadlines follow a wall clock that the test
 * moves by hand, while the watchdog thread ticks in real time. Tests either wait for a tick or
 * call apply_keep_awake_policy to evaluate at once. The number of calls logind received shows
 * whether an inhibitor was reused or requested anew.
 */
#include "shell/power.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/fake_logind.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

extern char** environ;

namespace velmora::shell {
namespace {
using namespace std::chrono_literals;

using velmora::test::FakeLogind;
using velmora::test::PrivateBus;

// The hold is compared with the clock given to KeepAwake, whereas the watchdog period is real
// time, so a lapsed hold is noticed about 100 ms later.
PowerTimings short_timings() {
    PowerTimings t;
    t.hold = 1000ms;
    t.watchdog_period = 100ms;
    return t;
}

// Wall time for the hold deadline, moved only by the test.
struct FakeWallClock {
    // Atomic because the watchdog thread can read the time while the test advances it.
    std::atomic<std::int64_t> ms{1'700'000'000'000};
    core::Clock clock;
    FakeWallClock() {
        // The closure keeps a pointer to this object, so the object must stay in place and outlive
        // every user of the clock.
        clock.now = [this] { return core::SystemTime(std::chrono::milliseconds(ms.load())); };
    }
    void advance(std::chrono::milliseconds d) { ms += d.count(); }
};

using velmora::test::eventually;

// Searching resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

TEST(KeepAwake, PageHoldTakesInhibitorAndWatchdogReleasesIt) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    FakeLogind logind(bus.address(), false);
    FakeWallClock wall;
    // Declared last and so destroyed first, while the bus, the fake service and the clock it uses
    // still exist.
    KeepAwake k(make_logind_backend(bus.address()), short_timings(), wall.clock);
    k.start_watchdog();

    const auto log_before = test::captured_text_log().size();
    k.hold_awake();
    k.hold_awake();
    ASSERT_EQ(logind.calls(), 1u) << "a second hold while held asks nothing";
    EXPECT_TRUE(k.assertion_on());
    auto c = logind.call(0);
    EXPECT_EQ(c.what, "sleep");
    EXPECT_EQ(c.mode, "block");
    EXPECT_EQ(c.why, "Velmora — audio playback");
    EXPECT_TRUE(logind.held(0));

    // Within the hold it stays; not renewed, the watchdog ends it once the
    // hold has lapsed.
    wall.advance(1000ms);
    // The limit is inclusive: exactly 1000 ms after the last hold the assertion stays on, and one
    // more millisecond lets it lapse.
    k.apply_keep_awake_policy();
    EXPECT_TRUE(k.assertion_on());
    wall.advance(1ms);
    ASSERT_TRUE(eventually([&] { return !k.assertion_on(); }));
    // The release reaches logind over the bus, so it may show up there slightly after
    // assertion_on() has turned false.
    EXPECT_TRUE(eventually([&] { return !logind.held(0); }));
    const auto log = test::captured_text_log().substr(log_before);
    EXPECT_EQ(count(log, "[PowerManager] assertion ON — web=true native_monitors=0 exclusive=false"), 1u)
        << log;
    EXPECT_EQ(count(log, "[PowerManager] assertion OFF"), 1u);
}

TEST(KeepAwake, RenewedHoldAndOtherInputsKeepItOn) {
    PrivateBus bus;
    FakeLogind logind(bus.address(), false);
    FakeWallClock wall;
    KeepAwake k(make_logind_backend(bus.address()), short_timings(), wall.clock);
    k.start_watchdog();

    // Renewed every 300 ms, lapses after 1000 ms; each evaluation is what a
    // watchdog tick does.
    for (int i = 0; i < 4; ++i) {
        // Four rounds add up to 1200 ms, longer than one hold, but no more than 300 ms pass
        // between renewals, so the first inhibitor stays in use.
        k.hold_awake();
        wall.advance(300ms);
        k.apply_keep_awake_policy();
        EXPECT_TRUE(k.assertion_on());
    }
    EXPECT_EQ(logind.calls(), 1u);

    k.transport_monitor_started();
    k.release_awake();
    // The page hold is released and would have lapsed anyway, which leaves the transport monitor
    // as the only reason to stay awake.
    wall.advance(5000ms);
    k.apply_keep_awake_policy();
    EXPECT_TRUE(k.assertion_on()) << "a running transport monitor keeps it";
    k.transport_monitor_ended();
    EXPECT_FALSE(k.assertion_on());
    EXPECT_TRUE(eventually([&] { return !logind.held(0); }));

    bool exclusive = true;
    // The probe is asked at each evaluation and announces nothing itself, so a changed value takes
    // effect when the policy next runs.
    k.set_exclusive_probe([&] { return exclusive; });
    k.apply_keep_awake_policy();
    EXPECT_TRUE(k.assertion_on());
    exclusive = false;
    k.apply_keep_awake_policy();
    EXPECT_FALSE(k.assertion_on());

    const auto log_before = test::captured_text_log().size();
    k.set_radio_session_waiting(true);
    k.set_radio_session_waiting(true);
    wall.advance(5000ms);
    k.apply_keep_awake_policy();
    EXPECT_TRUE(k.assertion_on()) << "radio waiting alone keeps it";
    k.shutdown();
    EXPECT_FALSE(k.assertion_on());
    const auto log = test::captured_text_log().substr(log_before);
    EXPECT_EQ(count(log, "[RadioSession] waiting=true — holding transport monitor + power assertion"), 1u);
    // One inhibitor each for the page hold that passed to the monitor, the exclusive probe and the
    // waiting radio session; the repeated waiting call added neither a request nor a log line.
    EXPECT_EQ(logind.calls(), 3u);
}

TEST(KeepAwake, RefusalIsRetriedButLoggedRateLimited) {
    PrivateBus bus;
    FakeLogind logind(bus.address(), true);
    KeepAwake k(make_logind_backend(bus.address()), short_timings());
    k.start_watchdog();
    const auto log_before = test::captured_text_log().size();
    k.set_radio_session_waiting(true);
    // Four attempts at 100 ms per tick fit well within a second, so the single failure line below
    // results from the rate limit and not from a lack of retries.
    ASSERT_TRUE(eventually([&] { return logind.calls() >= 4; })) << "retried on watchdog ticks";
    EXPECT_FALSE(k.assertion_on());
    const auto log = test::captured_text_log().substr(log_before);
    EXPECT_EQ(count(log, "[PowerManager] keepawake failed (non-fatal): "), 1u) << log;
    EXPECT_NE(log.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos);
    k.set_radio_session_waiting(false);
}

}  // namespace
}  // namespace velmora::shell
