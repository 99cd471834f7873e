// The boot watchdog: when it fires, what it finds, and what it does for each
// retry count; the dialog's answer; the two boot reports.
#include "webview_health/webview_boot_watchdog.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"
#include "webview_health/webview_reload.hpp"
#include "webview_health_fakes.hpp"

namespace velmora::webview_health {
namespace {

using namespace std::chrono_literals;
using test::FakeDialogs;
using test::run_on;
using test::WebviewHost;

// `from` is a byte offset, taken as the captured log's size before the step under test, so events
// of earlier rows and tests stay out. It must not exceed the current size, as substr would throw.
// Parsing runs with exceptions off: a line that isn't JSON gives a discarded value, fails
// is_object() and is skipped. The message is matched by its beginning, since some messages carry
// varying values after the fixed words.
std::vector<core::Json> events_since(std::size_t from, std::string_view msg_prefix) {
    std::vector<core::Json> out;
    std::istringstream in(velmora::test::captured_diagnostic_log().substr(from));
    for (std::string line; std::getline(in, line);) {
        auto j = core::Json::parse(line, nullptr, false);
        if (j.is_object() && j.value("msg", "").starts_with(msg_prefix)) out.push_back(j);
    }
    return out;
}

using velmora::test::read_text;

// The closures built here capture `this`, so a watchdog from make() must be gone before the
// fixture is. Tests keep it in a local of the test body, which is destroyed first. Tests steer the
// peers through the plain members below and read what they recorded there.
class Watchdog : public ::testing::Test {
  protected:
    std::unique_ptr<BootWatchdog> make(std::vector<std::string> args, BootWatchdogTimings t = quick()) {
        BootWatchdogPeers peers;
        // exe_available is read when the peer is called, not when it is built, so a test may set
        // it at any time before the decision runs.
        peers.current_exe = [this]() -> std::optional<std::filesystem::path> {
            if (!exe_available) return std::nullopt;
            return std::filesystem::path("/opt/velmora/velmora");
        };
        // An empty optional means the program started; a string is the error. The command is
        // recorded in both cases, so `spawned` counts attempts and not successes.
        peers.spawn = [this](const std::filesystem::path& exe,
                             const std::string& arg) -> std::optional<std::string> {
            // The peer runs on a runtime thread while the vector belongs to the test's object,
            // hence the lock.
            std::lock_guard lk(mutex);
            spawned.push_back(exe.string() + " " + arg);
            return spawn_error;
        };
        // A coroutine lambda reaches its captures through the closure object, so this
        // std::function has to stay alive until the export has finished. The count goes up when
        // the body starts to run, not when the peer is called.
        peers.export_logs = [this]() -> boost::asio::awaitable<core::Result<std::string>> {
            ++exports;
            co_return std::string("/home/u/Desktop/velmora-diag.zip");
        };
        peers.export_folder = [] { return std::optional<std::filesystem::path>("/home/u"); };
        peers.navigation_never_started_triggers = {"a", "b"};
        peers.report_runtime_health = [this] { ++health_reports; };
        auto w = std::make_unique<BootWatchdog>(rt, flags, reload, paths, dialogs, std::move(args),
                                                std::move(peers), t, clock);
        w->attach(host);
        return w;
    }
    // Shortens only the real waits: 1 ms between checks, 200 ms for an unanswered probe and 1 ms
    // to settle. The boot deadline and the launch grace keep their default values, which tests
    // cross by moving the fake clock.
    static BootWatchdogTimings quick() {
        BootWatchdogTimings t;
        t.poll = 1ms;
        t.probe_timeout = 200ms;
        t.heal_settle = 1ms;
        return t;
    }
    SteadyTime now() const { return SteadyTime(SteadyTime::duration(fake_now.load())); }
    // The step is converted to the steady clock's own ticks before it is added, because fake_now
    // holds a bare tick count. Time moves on nowhere else, so two reads without an advance()
    // between them are equal.
    void advance(std::chrono::milliseconds d) {
        fake_now += std::chrono::duration_cast<SteadyTime::duration>(d).count();
    }

    // Declaration order matters: `paths` is built from env.root(), so `env` has to come first.
    // Members are destroyed in the reverse order, which keeps the temporary folder until the
    // others are gone.
    velmora::test::TempEnv env;
    core::Runtime rt{"watchdog-test", 2, 1};
    BootFlags flags;
    WebviewReload reload;
    BootPaths paths{env.root() / "local"};
    FakeDialogs dialogs;
    WebviewHost host;
    // Atomic because runtime threads read the clock while the test thread advances it. It starts
    // at 1000 s, so a recorded instant can't be mistaken for a zero time point.
    std::atomic<SteadyTime::rep> fake_now{std::chrono::duration_cast<SteadyTime::duration>(1000s).count()};
    // Only the steady clock is fake. Wall time stays real.
    core::Clock clock{.now = [] { return std::chrono::system_clock::now(); },
                      .steady = [this] { return now(); }};
    std::mutex mutex;
    std::vector<std::string> spawned;
    // Empty means that the next start succeeds; a text makes it fail with that text.
    std::optional<std::string> spawn_error;
    bool exe_available = true;
    std::atomic<int> exports{0};
    std::atomic<int> health_reports{0};
};

// Two deadlines are told apart. Without a launch it is 45 s after the process start; with a launch
// it is 20 s after the launch instant, so a launch at 30 s moves the deadline to 50 s. Both bounds
// are inclusive: 45.0 s and 50.0 s fire, 44.9 s and 49.9 s do not.
TEST_F(Watchdog, FiresAtTheBootDeadlineOrTheCloudShellGraceAfterTheLaunch) {
    auto w = make({"velmora"}, BootWatchdogTimings{});
    w->arm_boot_watchdog();
    const auto start = now();
    struct Row {
        const char* what;
        bool launched;
        std::optional<std::chrono::milliseconds> launch_at;
        std::chrono::milliseconds at;
        bool fires;
    };
    // The last two rows hold the flag and the instant apart. With the flag set but no instant
    // there is nothing to count the grace from, and even 90 s doesn't fire. With the flag cleared
    // the recorded instant is ignored, the 45 s deadline applies again and 50 s is past it.
    const Row rows[] = {
        {"44.9 s, no launch", false, std::nullopt, 44900ms, false},
        {"45 s, no launch", false, std::nullopt, 45000ms, true},
        {"launch at 30 s, 45 s", true, 30000ms, 45000ms, false},
        {"launch at 30 s, 49.9 s", true, 30000ms, 49900ms, false},
        {"launch at 30 s, 50 s", true, 30000ms, 50000ms, true},
        {"launched, instant unrecorded, 90 s", true, std::nullopt, 90000ms, false},
        {"launch skipped (flag cleared) at 50 s", false, 30000ms, 50000ms, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        BootFlags f;
        // The start is set by hand, so `at` and `launch_at` are both offsets from the same
        // instant. A new BootFlags for each row is needed because set_once keeps the first value.
        f.process_start.set_once(start);
        f.cloud_shell_launched.store(r.launched);
        if (r.launch_at) f.cloud_shell_launch_instant.set_once(start + *r.launch_at);
        // No host is attached and no task runs: deadline_passed() is asked about an explicit
        // instant, so the row needs neither waiting nor an advance of the clock.
        BootWatchdog probe(rt, f, reload, paths, dialogs, {"velmora"}, {}, BootWatchdogTimings{}, clock);
        EXPECT_EQ(probe.deadline_passed(start + r.at), r.fires);
    }
}

// The clock is moved to 60 s, well past the 45 s deadline, so it is the paint flag and not a lack
// of time that keeps the watchdog quiet.
TEST_F(Watchdog, APaintBeforeTheFirstCheckEndsTheTaskQuietly) {
    auto w = make({"velmora"});
    w->arm_boot_watchdog();
    flags.boot_paint_reported.store(true);
    advance(60s);
    // run_on returns only when the coroutine has ended, so coming back from here already shows
    // that the task stops by itself.
    run_on(rt, w->boot_watchdog_task());
    EXPECT_FALSE(w->watchdog_fired());
    EXPECT_TRUE(spawned.empty());
    EXPECT_TRUE(dialogs.shown().empty());
}

// The causes are tested in a fixed order and the first match wins. A missing window is reported
// although no navigation started either; an unanswered probe or a dead web view is reported
// although the page had finished, which would otherwise read as a missing paint. Only then do the
// navigation flags decide.
TEST_F(Watchdog, ClassifiesByWhatTheBootReached) {
    struct Row {
        const char* what;
        bool window;
        bool answered;
        bool alive;
        bool started;
        bool finished;
        BootFailureCause cause;
    };
    const Row rows[] = {
        {"no main window", false, true, true, false, false, BootFailureCause::MainWindowMissing},
        {"probe unanswered", true, false, true, true, true, BootFailureCause::Webview2Unavailable},
        {"no live web view", true, true, false, true, true, BootFailureCause::Webview2Unavailable},
        {"no navigation", true, true, true, false, false, BootFailureCause::NavigationNeverStarted},
        {"never finished", true, true, true, true, false, BootFailureCause::PageNeverFinished},
        {"finished, no paint", true, true, true, true, true, BootFailureCause::NoFirstPaint},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        BootFlags f;
        f.navigation_started.store(r.started);
        f.page_load_finished.store(r.finished);
        host.window_present.store(r.window);
        // With this false the host drops the UI step without running it, so the watchdog has to
        // wait out the 200 ms probe timeout in that row.
        host.probe_answered.store(r.answered);
        host.alive.store(r.alive);
        // Count 2: the decision only shows the dialog.
        BootWatchdog w(rt, f, reload, paths, dialogs, {"velmora", "--velmora-webview-boot-retry=2"}, {},
                       quick(), clock);
        w.attach(host);
        w.arm_boot_watchdog();
        // 46 s is past the 45 s deadline that applies when no launch was recorded. The clock isn't
        // turned back between rows; each row arms a new watchdog with new flags before this
        // advance.
        advance(46s);
        // Taken after arming and just before the run, so the count of one below covers this row
        // alone.
        const auto mark = velmora::test::captured_diagnostic_log().size();
        run_on(rt, w.boot_watchdog_task());
        const auto fired = events_since(mark, "[WebViewBoot] boot failure");
        ASSERT_EQ(fired.size(), 1u);
        EXPECT_EQ(fired[0]["data"]["reason"], boot_failure_cause_name(r.cause));
        EXPECT_TRUE(w.watchdog_fired());
    }
}

// The attempt reported is the retry count from the argument plus one, and the relaunch passes that
// number on. No argument is count 0, gives attempt 1 and starts the program with retry=1; count 1
// gives attempt 2. From count 2 on there is no relaunch but a dialog, which ends the chain of
// restarts.
TEST_F(Watchdog, EachRetryCountHasItsOutcome) {
    struct Row {
        std::vector<std::string> args;
        bool relaunch;
        unsigned attempt;
        const char* arg;
    };
    // The row with 255 pins the upper end: the attempt stays at 255 and doesn't become 256 or wrap
    // to 0, which would start the relaunches again.
    const Row rows[] = {
        {{"velmora"}, true, 1, "--velmora-webview-boot-retry=1"},
        {{"velmora", "--velmora-webview-boot-retry=1"}, true, 2, "--velmora-webview-boot-retry=2"},
        {{"velmora", "--velmora-webview-boot-retry=2"}, false, 3, nullptr},
        {{"velmora", "--velmora-webview-boot-retry=255"}, false, 255, nullptr},
    };
    const auto marker = *paths.pending_webview_cache_clear_path();
    // Reading and removing the marker in the rows below needs a folder that exists, whichever row
    // runs first.
    std::filesystem::create_directories(marker.parent_path());
    for (const auto& r : rows) {
        SCOPED_TRACE(r.attempt);
        // The rows share the fixture's marker, spawn list and exit code, so each is reset. The
        // dialogs can't be emptied, so their number is noted and compared instead.
        std::filesystem::remove(marker);
        spawned.clear();
        host.exit_code.reset();
        const auto shown_before = dialogs.shown().size();
        // A new reload counter for each row, as a retry noted by one relaunch would otherwise show
        // up in the next row's count.
        WebviewReload rl;
        BootFlags f;
        BootWatchdogPeers peers;
        peers.navigation_never_started_triggers = {"a", "b"};
        peers.current_exe = [] { return std::optional<std::filesystem::path>("/opt/velmora/velmora"); };
        peers.spawn = [this](const std::filesystem::path& exe,
                             const std::string& arg) -> std::optional<std::string> {
            spawned.push_back(exe.string() + " " + arg);
            return std::nullopt;
        };
        BootWatchdog w(rt, f, rl, paths, dialogs, r.args, std::move(peers), quick(), clock);
        w.attach(host);
        const auto mark = velmora::test::captured_diagnostic_log().size();
        // The decision is called directly with a cause, so no deadline, clock or probe takes part
        // in this test.
        run_on(rt, w.decide_boot_failure(BootFailureCause::NoFirstPaint));
        EXPECT_TRUE(w.watchdog_fired());
        const auto report = events_since(mark, "[WebViewBoot] boot failure");
        const auto fired = events_since(mark, "[WebViewBoot] webview_boot_watchdog_fired");
        ASSERT_EQ(report.size(), 1u);
        ASSERT_EQ(fired.size(), 1u);
        EXPECT_EQ(report[0]["level"], "error");
        EXPECT_EQ(report[0]["data"]["attempt"], r.attempt);
        EXPECT_EQ(report[0]["data"]["boot_retry"], r.args.size() > 1);
        EXPECT_EQ(report[0]["data"]["close_main_window"], false);
        // In parentheses the two strings make a JSON array. Neither is itself a pair, so it isn't
        // read as an object.
        EXPECT_EQ(report[0]["data"]["navigation_never_started_triggers"], core::Json({"a", "b"}));
        EXPECT_EQ(report[0]["data"]["action"], r.relaunch ? "relaunch" : "visible_error");
        // A relaunch doesn't clear the cache itself. It leaves a marker file and the scope says
        // the clearing is deferred; with the dialog nothing is cleared or planned.
        EXPECT_EQ(fired[0]["data"]["cleared_scope"], r.relaunch ? "deferred_corruptible_cache" : "none");
        EXPECT_EQ(fired[0]["data"]["event"], "webview_boot_watchdog_fired");
        // The line reaches the log file directly as well.
        EXPECT_NE(velmora::test::captured_text_log().find(report[0]["msg"].get<std::string>()),
                  std::string::npos);
        if (r.relaunch) {
            // ASSERT, as the checks after it make sense only when exactly one start was tried with
            // the next retry number.
            ASSERT_EQ(spawned, std::vector<std::string>{std::string("/opt/velmora/velmora ") + r.arg});
            EXPECT_EQ(read_text(marker), "1");
            EXPECT_EQ(host.exit_code, 0);
            EXPECT_TRUE(w.relaunch_pending());
            EXPECT_EQ(dialogs.shown().size(), shown_before);
            // The next load in this process counts as the watchdog's retry.
            rl.note_navigation_started("https://app.velmora.example/");
            // The second navigation shows that the retry mark is used up by the first: two loads,
            // yet the count below stays at 1.
            rl.note_navigation_started("https://app.velmora.example/");
            EXPECT_EQ(rl.webview_reload_cause_counts().at("watchdog_retry"), 1u);
        } else {
            EXPECT_TRUE(spawned.empty());
            // Without a relaunch a marker would make some later, ordinary start clear the cache,
            // so none may be left.
            EXPECT_FALSE(std::filesystem::exists(marker));
            EXPECT_FALSE(host.exit_code);
            // Has to stop the test on a mismatch, because back() on an empty list is undefined.
            ASSERT_EQ(dialogs.shown().size(), shown_before + 1);
            const auto d = dialogs.shown().back();
            EXPECT_EQ(d.title, "Velmora's display couldn't start");
            EXPECT_EQ(d.kind, platform::webview::DialogKind::Error);
            EXPECT_EQ(d.accept, "Save Logs to Desktop");
            EXPECT_EQ(d.decline, "OK");
            EXPECT_TRUE(d.message.starts_with(
                "Velmora's display couldn't start (no_first_paint).\n\nVelmora retried"));
        }
    }
    // The main window is never closed by the watchdog.
    for (const auto& c : host.snapshot()) EXPECT_NE(c, "close main");
}

// Both ways a relaunch can fail end in the dialog. The process must not exit then, since no
// successor is running and the user would be left with nothing.
TEST_F(Watchdog, AFailedStartShowsTheDialogAndKeepsTheProcess) {
    for (bool exe : {false, true}) {
        SCOPED_TRACE(exe ? "spawn fails" : "no executable");
        exe_available = exe;
        // Used in the second pass only. Without an executable path the decision gives up before it
        // tries a start.
        spawn_error = "Permission denied";
        host.exit_code.reset();
        const auto before = dialogs.shown().size();
        auto w = make({"velmora"});
        run_on(rt, w->decide_boot_failure(BootFailureCause::PageNeverFinished));
        EXPECT_TRUE(w->watchdog_fired());
        EXPECT_FALSE(w->relaunch_pending());
        EXPECT_FALSE(host.exit_code);
        EXPECT_EQ(dialogs.shown().size(), before + 1);
    }
    // Searched once after the loop, as each pass leaves a different one of the two lines.
    const auto log = velmora::test::captured_text_log();
    EXPECT_NE(log.find("[WebViewBoot] relaunch failed — current_exe unavailable"), std::string::npos);
    EXPECT_NE(log.find("[WebViewBoot] relaunch spawn failed: Permission denied"), std::string::npos);
}

TEST_F(Watchdog, OnlySaveLogsStartsTheExport) {
    auto w = make({"velmora"});
    // Both dialogs stand open before either is answered. Their order here gives the indexes 0 and
    // 1 used for the answers.
    w->show_boot_failure_dialog("", "no_first_paint");
    w->show_boot_failure_dialog("/logs/VelmoraConnector_rCURRENT.log", "no_first_paint");
    ASSERT_EQ(dialogs.shown().size(), 2u);
    // An empty log path still gives the dialog, with an empty details line.
    EXPECT_NE(dialogs.shown()[0].message.find("Diagnostic details:\n\n\nSave Logs"), std::string::npos);
    // It names the folder the export will write to.
    EXPECT_NE(dialogs.shown()[1].message.find("Save Logs writes a zip to /home/u to send to support."),
              std::string::npos)
        << dialogs.shown()[1].message;
    dialogs.answer(0, false);
    dialogs.answer(1, true);
    // answer() only starts the export, which ends on a runtime thread, so its log line has to be
    // waited for. Once it is there the count tells the two answers apart: 1 means that the
    // declined dialog started none.
    EXPECT_TRUE(velmora::test::eventually([&] {
        return velmora::test::captured_text_log().find(
                   "[WebViewBoot] boot-failure Save Logs → /home/u/Desktop/velmora-diag.zip") !=
               std::string::npos;
    }));
    EXPECT_EQ(exports.load(), 1);
}

// "retry=x" has no number, so it is reported like a missing argument: boot_retry false and a null
// argument, not the text received.
TEST_F(Watchdog, TheStartReportNamesTheArgumentReceived) {
    // The nullptr entries become JSON null, which is how the report writes an absent argument.
    for (const auto& [args, retry, arg] : std::vector<std::tuple<std::vector<std::string>, bool, core::Json>>{
             {{"velmora"}, false, nullptr},
             {{"velmora", "--velmora-webview-boot-retry=2"}, true, "--velmora-webview-boot-retry=2"},
             {{"velmora", "--velmora-webview-boot-retry=x"}, false, nullptr}}) {
        const auto mark = velmora::test::captured_diagnostic_log().size();
        auto w = make(args);
        w->apply_webview_boot_retry_flag();
        const auto ev = events_since(mark, "[WebViewBoot] deferred cloud shell boot context");
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0]["data"]["boot_retry"], retry);
        EXPECT_EQ(ev[0]["data"]["boot_retry_arg"], arg);
        EXPECT_EQ(ev[0]["data"]["webview2_user_data"], (env.root() / "local").string());
    }
    // One health report for each of the three rows, so the call doesn't depend on whether the
    // argument was present or valid.
    EXPECT_EQ(health_reports.load(), 3);
    EXPECT_NE(velmora::test::captured_text_log().find(
                  "[WebViewBoot] deferred cloud shell boot context retry=true retry_count=2 "
                  "arg=--velmora-webview-boot-retry=2 webview2_user_data="),
              std::string::npos);
}

// The pending clear has to run before the instant is recorded. The grace is counted from that
// instant, so the time a clear takes isn't charged to the page's loading.
TEST_F(Watchdog, TheLaunchRecordClearsFirstThenTakesTheInstantOnceAndWritesTheBeacon) {
    std::vector<std::string> order;
    BootWatchdogPeers peers;
    peers.apply_pending_webview_cache_clear = [&]() -> boost::asio::awaitable<void> {
        // Notes whether an instant existed when the clear ran. The first launch must give "clear";
        // the second sees the instant left by the first and gives "clear after instant".
        order.push_back(flags.cloud_shell_launch_instant.get() ? "clear after instant" : "clear");
        co_return;
    };
    // Paths without a local folder: the beacon then has to say "unknown" and must not fail.
    BootPaths none(std::nullopt);
    BootWatchdog w(rt, flags, reload, none, dialogs, {"velmora"}, std::move(peers), quick(), clock);
    flags.cloud_shell_launched.store(true);
    const auto mark = velmora::test::captured_diagnostic_log().size();
    run_on(rt, w.record_cloud_shell_launch("https://app.velmora.example/?b=1"));
    const auto first = flags.cloud_shell_launch_instant.get();
    // Without this step both launches would carry the same instant, and the check that the first
    // one is kept would prove nothing.
    advance(5s);
    run_on(rt, w.record_cloud_shell_launch("https://app.velmora.example/?b=2"));
    EXPECT_EQ(order, (std::vector<std::string>{"clear", "clear after instant"}));
    EXPECT_EQ(flags.cloud_shell_launch_instant.get(), first);
    const auto beacons = events_since(mark, "[WebViewBoot] pre-webview boot beacon");
    ASSERT_EQ(beacons.size(), 2u);
    EXPECT_EQ(beacons[0]["msg"],
              "[WebViewBoot] pre-webview boot beacon url=https://app.velmora.example/?b=1 retry=false "
              "cloud_shell_launched=true webview2_user_data=unknown");
    EXPECT_EQ(beacons[1]["data"]["url"], "https://app.velmora.example/?b=2");
    EXPECT_EQ(beacons[1]["data"]["webview2_user_data"], "unknown");
}

// The relaunched program inherits none of our descriptors but the standard
// streams (a listening socket would keep its port taken).
TEST(BootRelaunch, TheNewProgramInheritsOnlyTheStandardStreams) {
    namespace fs = std::filesystem;
    velmora::test::TempEnv env;
    const int inherited = ::socket(AF_INET, SOCK_STREAM, 0);  // no close-on-exec
    // 0 to 2 are the standard streams, which the new program is meant to keep. A lower number
    // would make the check below meaningless.
    ASSERT_GE(inherited, 3);
    const auto script = env.root() / "relaunched.sh";
    const auto out = env.root() / "fds";
    // The script looks up the descriptor number it gets as $1 in its own /proc entry. It writes
    // the answer to a temporary name and then renames it, so the result file is complete as soon
    // as it exists. The stream is a temporary and closes at the end of this statement; Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(script) << "#!/bin/sh\n"
                             "if [ -e /proc/$$/fd/$1 ]; then r=open; else r=closed; fi\n"
                             "echo $r > '"
                          << out.string() << ".tmp' && mv '" << out.string() << ".tmp' '" << out.string()
                          << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    // An empty optional says only that the start worked. What the program saw comes back through
    // the file.
    EXPECT_EQ(spawn_detached(script, std::to_string(inherited)), std::nullopt);
    ASSERT_TRUE(velmora::test::eventually([&] { return fs::exists(out); }));
    EXPECT_EQ(read_text(out), "closed\n");
    ::close(inherited);
}

}  // namespace
}  // namespace velmora::webview_health
