/*
 * Runs setup() with a fake host and application and checks the order of its steps, the state it
 * hands on, its log lines and the faults it reports for subsystems. FakeHost answers for a few
 * subsystems and records what it was asked; where it declines, setup must tell a subsystem that is
 * not built yet from one that should have answered. The relay bridge gets a real thread that
 * blocks on a wake signal, so the host has to outlive it. Shorter tests cover the stop order, the
 * change callbacks and the mount refresh.
 */
#include "shell/setup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "commands/app_handle.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "relay/baton_bridge_wake.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/setup_tasks.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::shell {
namespace {
using namespace std::chrono_literals;

// Stores every event with its payload. The mutex lets emit be called from several threads.
struct PlainApp : commands::AppHandle {
    std::mutex m;
    std::vector<std::pair<std::string, core::Json>> events;
    void emit(std::string_view e, const core::Json& p) override {
        std::lock_guard lk(m);
        events.emplace_back(std::string(e), p);
    }
    // The target is dropped, so addressed and broadcast events end up in one list. The lock is
    // left to emit, because taking it here as well would deadlock on a plain mutex.
    void emit_to(std::string_view, std::string_view e, const core::Json& p) override { emit(e, p); }
};

// Reads the diagnostic log as one JSON object per line and returns those whose msg starts with the
// prefix. Lines that do not parse are skipped, and a missing msg is treated as empty text.
std::vector<core::Json> diagnostic_events(std::string_view msg_prefix) {
    std::vector<core::Json> out;
    std::istringstream in(test::captured_diagnostic_log());
    std::string line;
    while (std::getline(in, line)) {
        auto v = core::parse_json(line);
        if (v && v->is_object() && v->value("msg", "").starts_with(msg_prefix)) out.push_back(*v);
    }
    return out;
}

// Keeps the object's own iteration order, and callers compare whole lists. A renamed, missing or
// additional key therefore fails the test.
std::vector<std::string> keys(const core::Json& obj) {
    std::vector<std::string> k;
    for (auto it = obj.begin(); it != obj.end(); ++it) k.push_back(it.key());
    return k;
}

// Gives the index of the first occurrence, or -1 if the point was never recorded.
std::ptrdiff_t pos(const std::vector<std::string>& trace, std::string_view point) {
    auto it = std::find(trace.begin(), trace.end(), point);
    return it == trace.end() ? -1 : it - trace.begin();
}

// A host with the few subsystems these tests need.
struct FakeHost : SetupHost {
    std::vector<std::string> phases;
    // Starts at a value other than the expected one, so reading 0 after setup shows that a figure
    // was really recorded.
    std::uint64_t boot_health = 99;
    // A promise can be fulfilled only once and a second set_value would throw, so the bridge may
    // run just once per host.
    std::promise<std::string> bridge_thread;
    std::promise<std::uint64_t> bridge_woke;
    std::optional<SetupContext> seen;
    int scans = 0;
    std::function<core::Result<std::size_t>()> mount_refresh;
    std::vector<std::jthread> threads;
    // Destroyed before the threads are joined: its closing ends the bridge's wait.
    relay::BatonWakeSignal wake;

    void keep_thread(std::jthread t) override { threads.push_back(std::move(t)); }
    shell::SubsystemTable& subsystems() override { return table; }
    // The rows cover both cases: points of a NotYet row may go unanswered and only put its name on
    // the "not built yet" line, while an unanswered point of the built stream proxy is a fault.
    // That row's service_start is answered by spawn_task.
    SubsystemTable table{
        {{"accounts", Built::NotYet, {"set_auth_app_handle"}, {}},
         {"stream proxy", Built::Yes, {"set_proxy_event_handle", "service_start"}, {}},
         {"relay", Built::NotYet, {"mint_relay_token_at_start", "set_relay_app_handle"}, {}}}};

    // Returning false tells setup that nobody took the task. For the accepted one the context is
    // copied, because the test examines it after setup() has returned.
    bool spawn_task(SetupTask task, const SetupContext& c) override {
        if (task != SetupTask::ServiceStart) return false;
        seen = c;
        return true;
    }
    std::optional<bool> break_stale_refresh_lock() override { return true; }
    bool emit_boot_status(commands::AppHandle&, std::string_view phase, std::string_view message) override {
        phases.push_back(std::string(phase) + "|" + std::string(message));
        return true;
    }
    // Reports a running daemon, which is what makes setup skip the tunnel and write "running" with
    // the source "lockfile".
    std::optional<DaemonLivenessAnswer> probe_daemon_liveness() override {
        return DaemonLivenessAnswer{true, "lockfile"};
    }
    // The type behind the void pointer is int, so the test can find this object again among the
    // application's states as an int.
    std::shared_ptr<void> new_source_health_state() override { return std::make_shared<int>(7); }
    std::optional<bool> source_health_enabled() override { return false; }
    bool record_boot_health_ms(std::uint64_t ms) override {
        boot_health = ms;
        return true;
    }
    bool has_relay_bridge() override { return true; }
    std::optional<relay::WakeReceiver> take_baton_wake_receiver() override { return wake.take_receiver(); }
    // The thread name is published before the wait begins, so the test can check it without
    // sending a signal first. A wait that ends without a change is reported as 0, distinct from
    // the expected 1.
    void run_relay_bridge(commands::AppHandle&, relay::WakeReceiver rx, core::Runtime&) override {
        bridge_thread.set_value(core::current_thread_name());
        bridge_woke.set_value(rx.wait_for_change(120s).value_or(0));
    }
    bool trigger_boot_catalog_scan(commands::AppHandle&) override {
        ++scans;
        return true;
    }
    std::optional<core::Result<std::size_t>> refresh_source_mount_status() override {
        // No function set means this host has no such subsystem, which differs from a refresh that
        // ran and changed nothing.
        if (!mount_refresh) return std::nullopt;
        return mount_refresh();
    }
};

TEST(Setup, RunsInOrderAndWritesBannerAndDaemonStatus) {
    test::TempEnv env;
    PlainApp app;
    // Outlives the relay bridge thread, which may still wait when the test ends.
    static FakeHost h;
    core::Runtime rt("setup-test-rt", 1, 1);
    SetupRecord record;
    setup(app, rt, h, record);

    ASSERT_TRUE(h.seen);
    const SetupContext& seen = *h.seen;
    // Managed states and the context handed to the service-start task.
    auto state = app.state<AppStateLock>("AppStateLock");
    ASSERT_TRUE(state);
    // The service task must work on the same state the application manages. The secret and
    // sessions passed beside it have to match what that state holds.
    EXPECT_EQ(seen.state, state);
    EXPECT_EQ(seen.stream_signing_secret, state->lock()->stream_signing_secret);
    EXPECT_EQ(seen.proxy_sessions, state->lock()->proxy_sessions);
    EXPECT_TRUE(app.state<int>("SourceHealth"));
    EXPECT_FALSE(record.main_window_ever_seen());
    // The bound also checks the unit: a time in seconds would be a thousand times smaller and
    // fail.
    EXPECT_GT(record.app_boot_unix_ms(), 1'700'000'000'000u);

    EXPECT_EQ(h.phases,
              (std::vector<std::string>{"starting|Starting…", "loading_interface|Loading interface…"}));
    const auto trace = record.trace();
    // Only the relative order of these points matters; the trace may contain others between them.
    const std::vector<std::string> order = {"boot_time",
                                            "break_stale_refresh_lock",
                                            "emit_boot_status:starting",
                                            "keep_awake_watchdog",
                                            "load_device_stores",
                                            "emit_boot_status:loading_interface",
                                            "main_window",
                                            "copy_proxy_sessions_and_secret",
                                            "start_banner",
                                            "probe_daemon_liveness",
                                            "service_start",
                                            "discovery",
                                            "source_mount_refresh",
                                            "source_health_state",
                                            "baton_bridge",
                                            "source_health_monitor",
                                            "periodic_manifest_check",
                                            "done"};
    // Comparing neighbours is enough to fix the whole order. A point absent from the trace has
    // position -1, which can never exceed its predecessor's, so every entry after the first must
    // also be present.
    for (std::size_t i = 1; i < order.size(); ++i)
        EXPECT_LT(pos(trace, order[i - 1]), pos(trace, order[i])) << order[i - 1] << " before " << order[i];

    // Banner and daemon status: exactly these keys.
    auto banner = diagnostic_events("Velmora Connector started — v11.0.280 on linux ");
    // Exactly one match, so a banner written twice would fail as well.
    ASSERT_EQ(banner.size(), 1u);
    EXPECT_EQ(banner[0]["level"], "info");
    EXPECT_EQ(banner[0]["cat"], "system");
    EXPECT_EQ(keys(banner[0]["data"]), (std::vector<std::string>{"arch", "os", "version"}));
    EXPECT_EQ(banner[0]["data"]["version"], "11.0.280");
    EXPECT_EQ(banner[0]["data"]["os"], "linux");
    auto status = diagnostic_events("Daemon status: ");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0]["msg"], "Daemon status: running");
    EXPECT_EQ(keys(status[0]["data"]), (std::vector<std::string>{"running", "source"}));
    EXPECT_EQ(status[0]["data"]["source"], "lockfile");

    const auto log = test::captured_text_log();
    EXPECT_NE(log.find("[Auth:lifecycle] boot broke stale auth.refresh.lock before any write"),
              std::string::npos);
    EXPECT_NE(log.find("[Setup] daemon is running — skipping tunnel (daemon handles remote access)"),
              std::string::npos);
    EXPECT_NE(log.find("[SourceHealth] monitor disabled (VELMORA_SOURCE_HEALTH=0)"), std::string::npos);
    EXPECT_NE(
        log.find("[BATON] transport relay bridge starting (#248 — remote/sync; local play independent)"),
        std::string::npos);
    EXPECT_EQ(h.boot_health, 0u);
    // Subsystems not built yet are named once, in table order; a built one
    // answering absent, or a point no row claims, is a fault.
    const auto not_built = log.find("[Setup] subsystems not built yet: accounts, relay\n");
    EXPECT_NE(not_built, std::string::npos) << log;
    // The search starts at the end of the line just found, so a second list anywhere later in the
    // log would be noticed.
    EXPECT_EQ(log.find("subsystems not built yet", log.find('\n', not_built)), std::string::npos);
    EXPECT_EQ(log.find("set_auth_app_handle: no handler registered"), std::string::npos);
    const auto faults = h.table.faults();
    EXPECT_NE(std::ranges::find(faults, "set_proxy_event_handle (stream proxy)"), faults.end());
    EXPECT_NE(std::ranges::find(faults, "apply_webview_boot_retry_flag (no subsystem)"), faults.end());
    // spawn_task accepted this one, so the same row has one point that is a fault and one that is
    // not.
    EXPECT_EQ(std::ranges::find(faults, "service_start (stream proxy)"), faults.end());
    EXPECT_EQ(
        std::ranges::count_if(faults, [](const std::string& f) { return f.find("(accounts)") != f.npos; }),
        0);
    EXPECT_NE(log.find("[Setup] set_proxy_event_handle (stream proxy): no handler registered"),
              std::string::npos);

    // The relay bridge runs on its own named thread and wakes on a signal.
    auto name = h.bridge_thread.get_future();
    // The bridge thread may get going only after setup() has returned. The long limit is just an
    // upper bound; the wait ends as soon as the name arrives.
    ASSERT_EQ(name.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(name.get(), "velmora-baton-bridge");
    // The bridge may not have reached its wait yet when this signal is sent. The receiver was
    // taken earlier and must still report the change.
    h.wake.signal_auth_lifecycle("ensure_fresh_token");
    auto woke = h.bridge_woke.get_future();
    ASSERT_EQ(woke.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(woke.get(), 1u);
}

// The application object's stop runs the rows' stop steps in reverse start order, once.
TEST(Subsystems, StopStepsRunInReverseStartOrderOnce) {
    std::vector<std::string> stopped;
    SubsystemTable table;
    // The stop step copies the name because the loop variable is gone by the time stop_all runs;
    // the text itself is a literal and stays valid.
    for (std::string_view name : {"io helpers", "runtime", "proxy"})
        table.add({name, Built::Yes, {}, [&stopped, name] { stopped.emplace_back(name); }});
    // This row has an empty stop step, which stop_all has to pass over.
    table.add({"accounts", Built::NotYet, {"set_auth_app_handle"}, {}});
    table.stop_all();
    // The second call must not run any step again, so the list below still has three entries.
    table.stop_all();
    EXPECT_EQ(stopped, (std::vector<std::string>{"proxy", "runtime", "io helpers"}));
    EXPECT_EQ(table.not_built(), (std::vector<std::string_view>{"accounts"}));
    EXPECT_EQ(table.owner("set_auth_app_handle")->name, "accounts");
    // A point that no row lists has no owner, and the lookup says so with a null pointer.
    EXPECT_EQ(table.owner("unknown"), nullptr);
}

TEST(Setup, SourcesAndTunnelCallbacks) {
    PlainApp app;
    FakeHost h;
    auto watch = std::make_shared<FingerprintWatch>();
    auto cb = make_sources_change_callback(app, h, watch);
    cb(11);  // nobody listens: not stored, scan still requested
    {
        FingerprintWatch::Receiver rx(watch);
        // The 11 was sent before any receiver existed, so a new receiver starts out empty and does
        // not see an old value.
        EXPECT_EQ(rx.value(), std::nullopt);
        cb(42);
        EXPECT_EQ(rx.value(), 42u);
    }
    // Both calls requested a scan, although only the second fingerprint was stored.
    EXPECT_EQ(h.scans, 2);

    // The payload is the address itself as a JSON string, not an object with a field.
    make_tunnel_url_callback(app)("https://t.example/x");
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].first, "tunnel-url-changed");
    EXPECT_EQ(app.events[0].second, "https://t.example/x");
}

TEST(Setup, SourceMountRefreshLogsOnlyChanges) {
    FakeHost h;
    core::Runtime rt("mount-test-rt", 1, 1);
    std::promise<void> ran0, ran3;
    // Zero means the refresh ran but no source changed, the case that must leave no log line.
    h.mount_refresh = [&]() -> core::Result<std::size_t> {
        ran0.set_value();
        return 0;
    };
    const auto before = test::captured_text_log().size();
    spawn_source_mount_refresh(rt, h);
    ran0.get_future().wait();
    h.mount_refresh = [&]() -> core::Result<std::size_t> { return 3; };
    spawn_source_mount_refresh(rt, h);
    // The refresh runs on the runtime's own thread, so its line may appear some time after the
    // spawn call returns.
    EXPECT_TRUE(test::eventually([] {
        return test::captured_text_log().find("[Sources] startup mount status refresh updated 3 source(s)") !=
               std::string::npos;
    }));
    // Only the refresh that changed something left a line.
    const std::string log = test::captured_text_log().substr(before);
    // The first and last match are at the same place only if the text occurs once, so a line from
    // the zero refresh would make them differ.
    EXPECT_EQ(log.find("startup mount status refresh"), log.rfind("startup mount status refresh")) << log;
}

}  // namespace
}  // namespace velmora::shell
