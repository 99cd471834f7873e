// The idle-after-first-paint gate on a real runtime with short timings: the
// paint is signalled by the test, never waited out unless the case says so.
#include "core/idle_paint_gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/boot_timing.hpp"
#include "core/diagnostic_log.hpp"
#include "core/runtime.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::test {
// Declared by hand rather than through a header, so the parameters must match the definitions; a
// mismatch shows only at link time.
std::filesystem::path in_process_log();
std::uintmax_t log_mark();
std::vector<std::string> log_messages_since(std::uintmax_t mark);
}  // namespace velmora::test

namespace velmora::core {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// Compared by equality, in count() and in whole-list checks, so these must match the logged text
// exactly, down to the dash and both flags.
constexpr const char* kOpenPainted =
    "[boot] idle-after-first-paint — deferred library work may start (paint=true albums=false)";
constexpr const char* kOpenUnpainted =
    "[boot] idle-after-first-paint — deferred library work may start (paint=false albums=false)";

class IdlePaintGateTest : public ::testing::Test {
  protected:
    // The mark is taken last, after the writer and the boot milestones are reset, so gate_lines()
    // sees only what the test itself logs. Without the milestone reset, a paint marked by an
    // earlier test could open the next test's gate at once.
    void SetUp() override {
        (void)test::in_process_log();
        reset_diagnostic_log_writer();
        test_hooks::reset_boot_timing();
        mark_ = test::log_mark();
    }
    void TearDown() override { reset_diagnostic_log_writer(); }
    // The gate's own lines, in order.
    std::vector<std::string> gate_lines() const {
        std::vector<std::string> out;
        for (auto& m : test::log_messages_since(mark_))
            if (m.starts_with("[boot] ")) out.push_back(m);
        return out;
    }
    std::size_t count(const std::string& line) const {
        auto l = gate_lines();
        return static_cast<std::size_t>(std::count(l.begin(), l.end(), line));
    }
    // One caller: counts its opening in `opened_`.
    void call(IdlePaintGate& gate) {
        // The coroutine holds the gate by reference and runs detached on the runtime, so the gate
        // has to outlive the wait. The tests wait for the callers' results before their local gate
        // goes out of scope.
        boost::asio::co_spawn(
            rt_.io(),
            [this, &gate]() -> boost::asio::awaitable<void> {
                co_await gate.wait_idle_after_first_paint();
                opened_.fetch_add(1);
            },
            boost::asio::detached);
    }
    test::TempEnv env_;
    std::uintmax_t mark_ = 0;
    Runtime rt_{"paint-gate-rt", 2, 1};
    std::atomic<int> opened_{0};
};

TEST_F(IdlePaintGateTest, APaintBeforeTheCallOpensTheGateAfterTheSettleDelayOnly) {
    // With an hour for the paint wait, a gate that forgot the earlier paint would run past the
    // bound of eventually(). The hour-long watchdog keeps its own line out of the exact list
    // below.
    IdlePaintGate gate(rt_, {.paint_wait = hours(1), .settle = milliseconds(1), .albums_watchdog = hours(1)});
    gate.mark_webview_paint();
    EXPECT_TRUE(milestone_marked(BootMilestone::WebviewPaint));
    call(gate);
    ASSERT_TRUE(test::eventually([&] { return opened_.load() == 1; }));
    EXPECT_EQ(gate_lines(), std::vector<std::string>{kOpenPainted});
}

TEST_F(IdlePaintGateTest, APaintDuringTheWaitWakesEveryCaller) {
    // The paint wait is an hour: only the signal can open the gate within the test's bound.
    IdlePaintGate gate(rt_, {.paint_wait = hours(1), .settle = milliseconds(1), .albums_watchdog = hours(1)});
    call(gate);
    call(gate);
    // Both callers must be parked before the paint is signalled. Otherwise a late caller would
    // find the paint already marked and take the path of the previous test.
    ASSERT_TRUE(test::eventually([&] { return gate.paint_waiters() == 2; }));
    EXPECT_EQ(opened_.load(), 0);
    gate.mark_webview_paint();
    ASSERT_TRUE(test::eventually([&] { return opened_.load() == 2; }, milliseconds(30000)));
    EXPECT_EQ(gate.paint_waiters(), 0u);
    EXPECT_EQ(gate_lines(), (std::vector<std::string>{kOpenPainted, kOpenPainted}));
}

TEST_F(IdlePaintGateTest, WithoutAPaintEachCallerTimesOutOpensAndStartsAWatchdog) {
    IdlePaintGate gate(
        rt_,
        {.paint_wait = milliseconds(20), .settle = milliseconds(1), .albums_watchdog = milliseconds(20)});
    call(gate);
    call(gate);
    const std::string watchdog = "[boot] albums not visible after 20ms (watchdog — non-blocking)";
    // The watchdog lines come last, about 20 + 1 + 20 ms after the call, so once both are there
    // the checks below can read finished counts without more waiting.
    ASSERT_TRUE(test::eventually([&] { return count(watchdog) == 2; }));
    EXPECT_EQ(opened_.load(), 2);
    EXPECT_EQ(count("[boot] idle-after-first-paint — webview_paint wait timed out after 20ms; continuing"),
              2u);
    EXPECT_EQ(count(kOpenUnpainted), 2u);
    // Each caller's time-out comes before its opening, each opening before the watchdogs.
    const auto lines = gate_lines();
    // Two callers with a time-out, an opening and a watchdog line each make six. The callers may
    // interleave on the runtime, so only the first and last places are checked.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[0].find("timed out"), std::string::npos);
    EXPECT_EQ(lines[5], watchdog);
}

TEST_F(IdlePaintGateTest, TheWatchdogIsQuietOnceTheAlbumListWasRead) {
    IdlePaintGate gate(
        rt_, {.paint_wait = hours(1), .settle = milliseconds(1), .albums_watchdog = milliseconds(1)});
    gate.mark_webview_paint();
    // Marked before the call, so the watchdog finds the albums visible when its 1 ms runs out.
    mark_milestone_albums_visible();
    call(gate);
    ASSERT_TRUE(test::eventually([&] { return opened_.load() == 1; }));
    // A second caller after the first one's watchdog had its time: still only the two openings.
    IdlePaintGate late(rt_,
                       {.paint_wait = hours(1), .settle = milliseconds(50), .albums_watchdog = hours(1)});
    // The 50 ms settle delay gives the first gate's watchdog time to run, while the hour on this
    // gate's own watchdog keeps it from adding a line.
    call(late);
    ASSERT_TRUE(test::eventually([&] { return opened_.load() == 2; }));
    for (const auto& l : gate_lines()) EXPECT_EQ(l.find("albums not visible"), std::string::npos) << l;
}

}  // namespace
}  // namespace velmora::core
