/*
 * Drives the main window's logic against a fake host that records calls as text, so a test
 * compares the whole list of calls and their order. The geometry tests set size, position, monitor
 * and scale on the host, run one pass and read what it asked for. The event tests send a close or
 * destroy event with the hooks, tunnel slot and setup record it works on. The second-launch tests
 * then depend on that record: it tells a window that has not appeared yet from one that was
 * destroyed.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/process_exit.hpp"
#include "fake_window_host.hpp"
#include "shell/main_window_events.hpp"
#include "shell/setup.hpp"
#include "shell/single_instance_handoff.hpp"
#include "shell/window_close_diag.hpp"
#include "shell/window_geometry.hpp"
#include "shell/window_reuse.hpp"
#include "support/temp_env.hpp"

namespace velmora::shell {
namespace {

using test::FakeWindowHost;
using test::monitor;
using Calls = std::vector<std::string>;

TEST(GeometryFix, DecidesByMonitorAndScale) {
    // Rows hold the window's width and height, the monitor's width and height, the scale and the
    // expected fix. The same 2560 x 1600 window is divided at scale 2, giving exactly 1280 x 800,
    // but reset at scale 1. The 1305 and 1306 rows lie on either side of 1.02 x 1280 = 1305.6, and
    // 816 is exactly 1.02 x 800. A monitor of size 0 and a NaN width must still give a definite
    // answer.
    struct Row {
        double w, h, mw, mh, s;
        GeometryFix fix;
    } rows[] = {
        {2560, 1600, 1280, 800, 2.0, GeometryFix::DivideByScale},
        {2560, 1600, 1280, 800, 1.0, GeometryFix::ResetDefault},
        {600, 400, 1920, 1080, 1.0, GeometryFix::ResetDefault},
        {3000, 2000, 1024, 600, 1.0, GeometryFix::ClampToMonitor},
        {1305, 816, 1280, 800, 1.0, GeometryFix::Keep},
        {1306, 816, 1280, 800, 1.0, GeometryFix::ResetDefault},
        {1280, 800, 0, 0, 1.0, GeometryFix::ClampToMonitor},
        {std::nan(""), 800, 1920, 1080, 1.0, GeometryFix::ResetDefault},
    };
    for (const auto& r : rows)
        EXPECT_EQ(decide_geometry_fix(r.w, r.h, r.mw, r.mh, r.s), r.fix) << r.w << "x" << r.h << " s=" << r.s;
}

TEST(GeometryPass, DividesAPhysicalSizeByTheScale) {
    FakeWindowHost host;
    host.scale = 2.0;
    host.inner = {5120, 3200};  // 2560 × 1600 logical
    // The logical width of 2560 is twice the monitor's 1280, so the pass divides once more by the
    // scale: 2560 / 2 = 1280 and 1600 / 2 = 800. No move is expected, just the new size.
    host.current = monitor(0, 0, 1280, 800, 2.0);
    run_geometry_pass(host, "main", "boot-immediate");
    EXPECT_EQ(host.snapshot(), (Calls{"set_size main 1280x800"}));
}

TEST(GeometryPass, ResetsASmallWindowToTheCentredDefault) {
    FakeWindowHost host;
    host.inner = {600, 400};
    // Just the primary monitor is set here, and the default size is centred on it: (1920 - 1280) /
    // 2 = 320 and (1080 - 800) / 2 = 140.
    host.primary = monitor(0, 0, 1920, 1080);
    run_geometry_pass(host, "main", "boot-immediate");
    EXPECT_EQ(host.snapshot(), (Calls{"set_size main 1280x800", "set_position main 320,140"}));
}

TEST(GeometryPass, ClampsToASmallMonitor) {
    FakeWindowHost host;
    host.inner = {3000, 2000};
    // The clamped size is nine tenths of the monitor, 1024 x 0.9 = 921.6 and 600 x 0.9 = 540, and
    // the rest is split evenly: 102.4 / 2 = 51.2 and 60 / 2 = 30.
    host.current = monitor(0, 0, 1024, 600);
    run_geometry_pass(host, "main", "p");
    EXPECT_EQ(host.snapshot(), (Calls{"set_size main 921.6x540", "set_position main 51.2,30"}));

    FakeWindowHost tiny;
    tiny.inner = {3000, 2000};
    // Nine tenths of this monitor would be 540 x 360, but the window gets the full 600 x 400
    // instead, which leaves no margin and puts it at 0,0.
    tiny.current = monitor(0, 0, 600, 400);
    run_geometry_pass(tiny, "main", "p");
    EXPECT_EQ(tiny.snapshot(), (Calls{"set_size main 600x400", "set_position main 0,0"}));
}

TEST(GeometryPass, AppliesDefaultsWithoutAnyMonitor) {
    FakeWindowHost host;
    run_geometry_pass(host, "main", "p");
    // With no monitor to measure, the position is the one that a 1920 x 1080 screen would give.
    EXPECT_EQ(host.snapshot(), (Calls{"set_size main 1280x800", "set_position main 320,140"}));
}

TEST(GeometryPass, RecentresOnlyWhenLessThan80PixelsShow) {
    FakeWindowHost visible80;
    visible80.current = monitor(0, 0, 1920, 1080);
    visible80.position = {1840, 1000};  // exactly 80 × 80 visible
    run_geometry_pass(visible80, "main", "p");
    EXPECT_TRUE(visible80.snapshot().empty());

    FakeWindowHost visible79;
    visible79.current = monitor(0, 0, 1920, 1080);
    // One pixel further right leaves 1920 - 1841 = 79 columns on screen, which is enough to
    // recentre although the height shows in full. The size is right already, so a move alone is
    // expected.
    visible79.position = {1841, 500};
    run_geometry_pass(visible79, "main", "p");
    EXPECT_EQ(visible79.snapshot(), (Calls{"set_position main 320,140"}));

    FakeWindowHost outside;
    outside.current = monitor(0, 0, 1920, 1080);
    outside.position = {-5000, 4000};
    run_geometry_pass(outside, "main", "p");
    EXPECT_EQ(outside.snapshot(), (Calls{"set_position main 320,140"}));
}

TEST(GeometryPass, NeverTouchesAnotherWindow) {
    FakeWindowHost host;
    // A main window this small would be reset, so an empty call list shows that the label stopped
    // the pass. "Main" checks that the comparison is case-sensitive.
    host.inner = {100, 100};
    run_geometry_pass(host, "settings", "p");
    run_geometry_pass(host, "Main", "p");
    EXPECT_TRUE(host.snapshot().empty());
}

TEST(StrayWindowListener, ClosesEveryLabelButMain) {
    FakeWindowHost host;
    // "main2" and "mai" would slip through a prefix comparison in one direction or the other, and
    // "Main" through one that ignores case.
    for (const char* label : {"main", "main2", "Main", "popup", "mai"}) {
        platform::webview::WindowEvent ev{platform::webview::WindowEventKind::Focused, label};
        on_stray_window_event(host, ev);
    }
    EXPECT_EQ(host.snapshot(), (Calls{"close main2", "close Main", "close popup", "close mai"}));
}

TEST(WindowOpenGuard, IsEvaluatedInTheMainPage) {
    FakeWindowHost host;
    install_window_open_guard(host, "main");
    EXPECT_EQ(host.snapshot(), (Calls{"eval main"}));
    // The recorded call holds the label but not the script, so the script's text is checked
    // separately.
    EXPECT_NE(window_open_guard_script().find("__velmoraWindowOpenGuardInstalled"), std::string_view::npos);
}

TEST(MainWindowEvents, KeepTheTwelveNewest) {
    RecentWindowEvents recent;
    // Thirteen events carry x from 0 to 12. The thirteenth pushes out x = 0, so the list runs from
    // 1 to 12, oldest first.
    for (int i = 0; i < 13; ++i) {
        platform::webview::WindowEvent ev{platform::webview::WindowEventKind::Moved, "main"};
        ev.position = {double(i), 0};
        recent.record(ev);
    }
    auto list = recent.list();
    ASSERT_EQ(list.size(), 12u);
    EXPECT_EQ(list.front(), "Moved(PhysicalPosition { x: 1, y: 0 })");
    EXPECT_EQ(list.back(), "Moved(PhysicalPosition { x: 12, y: 0 })");
}

// What a test's application provides: the close order, recorded.
struct RecordingHooks : MainWindowHooks {
    std::vector<std::string> order;
    bool relaunch = false;
    // Returning false reports that no guard kill took place, so the close goes on as an ordinary
    // one.
    bool consume_instance_guard_kill_marker() override {
        order.push_back("kill_marker");
        return false;
    }
    // This query is not added to order, so the expected list below says nothing about when it is
    // asked.
    bool relaunch_pending() override { return relaunch; }
    void write_boot_catalog_snapshot(std::string_view r) override {
        order.push_back("snapshot " + std::string(r));
    }
    void release_own_locks() override { order.push_back("release_locks"); }
};

TEST(MainWindowEvents, CloseIsRefusedUnderTheVerifySwitch) {
    MainWindowHooks none;
    FakeWindowHost host;
    ::setenv("VELMORA_IPC_VERIFY", "1", 1);
    // The event carries a pointer to this flag, and the handler refuses a close by setting it. The
    // flag must therefore outlive the call.
    bool prevent = false;
    platform::webview::WindowEvent ev{platform::webview::WindowEventKind::CloseRequested, "main"};
    ev.prevent_close = &prevent;
    SetupRecord record;
    RecentWindowEvents recent;
    on_main_window_event(host, ev, nullptr, none, record, recent);
    ::unsetenv("VELMORA_IPC_VERIFY");
    EXPECT_TRUE(prevent);
    EXPECT_FALSE(host.exit_code.has_value());
}

TEST(MainWindowEvents, RelaunchPendingRefusesTheClose) {
    FakeWindowHost host;
    RecordingHooks hooks;
    hooks.relaunch = true;
    bool prevent = false;
    // The verify switch is not set in this test, so the pending relaunch alone accounts for the
    // refusal.
    platform::webview::WindowEvent ev{platform::webview::WindowEventKind::CloseRequested, "main"};
    ev.prevent_close = &prevent;
    SetupRecord record;
    RecentWindowEvents recent;
    on_main_window_event(host, ev, nullptr, hooks, record, recent);
    EXPECT_TRUE(prevent);
    EXPECT_FALSE(host.exit_code.has_value());
}

TEST(MainWindowEvents, CloseRunsTheExitOrder) {
    struct Tunnel : TunnelClient {
        std::vector<std::string>* order;
        void stop() noexcept override { order->push_back("tunnel_stop"); }
    };
    RecordingHooks hooks;
    auto& order = hooks.order;
    auto slot = std::make_shared<TunnelProcessSlot>();
    auto t = std::make_shared<Tunnel>();
    // stop() writes through this pointer, so it has to be set before the close event is sent.
    t->order = &order;
    **slot->lock_or_error() = t;
    FakeWindowHost host;
    bool prevent = false;
    platform::webview::WindowEvent ev{platform::webview::WindowEventKind::CloseRequested, "main"};
    ev.prevent_close = &prevent;
    SetupRecord record;
    RecentWindowEvents recent;
    on_main_window_event(host, ev, slot, hooks, record, recent);
    EXPECT_FALSE(prevent);
    // The snapshot is written first, while the locks are still held, and the tunnel is stopped
    // last, after their release.
    EXPECT_EQ(order, (std::vector<std::string>{"kill_marker", "snapshot main_window_close", "release_locks",
                                               "tunnel_stop"}));
    EXPECT_EQ(host.exit_code, 0);
}

TEST(MainWindowEvents, CloseAfterAnInstanceGuardKillIsRecordedAsSuch) {
    test::TempEnv env;
    // The marker is named after the process it concerns, here the test's own pid, so the handler
    // finds it as its own.
    auto marker = env.support() / "instance_guard_kill" / std::to_string(::getpid());
    std::filesystem::create_directories(marker.parent_path());
    std::ofstream(marker) << "killer_pid=1\n";
    FakeWindowHost host;
    bool prevent = false;
    platform::webview::WindowEvent ev{platform::webview::WindowEventKind::CloseRequested, "main"};
    ev.prevent_close = &prevent;
    // The base hooks are used because RecordingHooks overrides the marker check and would never
    // look at the file.
    MainWindowHooks guard_only;
    SetupRecord record;
    RecentWindowEvents recent;
    on_main_window_event(host, ev, nullptr, guard_only, record, recent);
    EXPECT_FALSE(prevent);
    EXPECT_EQ(core::last_process_exit(), (std::pair<std::string, std::string>{
                                             "instance_guard_terminated", "instance_guard_stale_reclaim"}));
    // The marker is used up by the close, so it cannot colour a later exit of a process with the
    // same pid.
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(host.exit_code, 0);
}

TEST(SecondLaunch, RaisesTheMainWindowWhenItAppears) {
    // The window shows up at the third look.
    struct AppearsLate : FakeWindowHost {
        std::atomic<int> looks{0};
        bool has_window(std::string_view) override { return ++looks >= 3; }
    } host;
    on_second_launch(host, SetupRecord{}, HandoffTimings{8, std::chrono::milliseconds(1)});
    EXPECT_EQ(host.snapshot(), (Calls{"unminimize main", "show main", "set_focus main"}));
    // Exactly three looks show that the waiting ends as soon as the window is found, with tries to
    // spare.
    EXPECT_EQ(host.looks.load(), 3);
    EXPECT_FALSE(host.exit_code.has_value());
}

TEST(SecondLaunch, KeepsRunningWhenTheWindowNeverExisted) {
    FakeWindowHost host;
    host.window_present = false;
    // The record is blank, so no window is known to have been destroyed. A missing window then
    // counts as not yet created, and the process must not exit.
    on_second_launch(host, SetupRecord{}, HandoffTimings{8, std::chrono::milliseconds(1)});
    EXPECT_FALSE(host.exit_code.has_value());
    EXPECT_TRUE(host.snapshot().empty());
}

TEST(SecondLaunch, EndsAStaleProcessWhoseWindowWasDestroyed) {
    FakeWindowHost host;
    platform::webview::WindowEvent destroyed{platform::webview::WindowEventKind::Destroyed, "main"};
    MainWindowHooks none;
    SetupRecord record;
    RecentWindowEvents recent;
    // The destroy event notes the loss in record, and the same record must go to the second
    // launch. That note is what turns the missing window of the previous test into a reason to
    // exit with 0.
    on_main_window_event(host, destroyed, nullptr, none, record, recent);
    host.window_present = false;
    on_second_launch(host, record, HandoffTimings{8, std::chrono::milliseconds(1)});
    EXPECT_EQ(host.exit_code, 0);
}

}  // namespace
}  // namespace velmora::shell
