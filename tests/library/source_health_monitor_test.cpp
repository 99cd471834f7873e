// The source health monitor on a fake monotonic clock, over real folders
// that come and go and a ping program that notes each server it is asked:
// the first online answer is silent, going offline is reported and written,
// a return is reported and rescanned (after the scan, when one runs), the
// schedule, one probe per share per sweep, reloads and the back-fill.
#include "library/sources/source_health_monitor.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "core/event_sink.hpp"
#include "core/idle_paint_gate.hpp"
#include "core/runtime.hpp"
#include "source_fixtures.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace fs = std::filesystem;

namespace velmora::library {
namespace {

using namespace std::chrono_literals;
using test::MemorySourcesStore;

// Keeps each broadcast as one line, the event name, a space and compact JSON, so tests can compare
// whole strings. That needs a fixed key order, hence the failure when an event arrives through the
// unordered emit().
struct Page final : core::EventSink {
    std::mutex m;
    std::vector<std::string> seen;
    void emit(std::string_view, const core::Json&) override {
        ADD_FAILURE() << "health event sent unordered";
    }
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
    void emit_ordered(std::string_view event, const core::OrderedJson& payload) override {
        std::lock_guard lk(m);
        seen.push_back(std::string(event) + " " + core::dump_compact(payload));
    }
    std::vector<std::string> take() {
        std::lock_guard lk(m);
        // Taking the lines also empties the list, so each check sees just the events since the one
        // before it.
        return std::exchange(seen, {});
    }
};

// The monitor's view of the rest of the program. Tests set scanning and version while the monitor
// may be running on another thread, so both are atomic; the rescans sit behind the mutex.
struct Peers final : SourceHealthPeers {
    std::atomic<bool> scanning{false};
    std::atomic<std::uint64_t> version{0};
    std::mutex m;
    std::vector<std::string> rescanned;
    bool scan_active() override { return scanning; }
    core::Result<core::Json> rescan_source(const std::string& id) override {
        std::lock_guard lk(m);
        rescanned.push_back(id);
        return core::Json{{"source", id}};
    }
    // The monitor learns of a changed source list through this number, so a test that edits the
    // store during monitoring has to raise it afterwards.
    std::uint64_t sources_version() override { return version; }
    std::vector<std::string> rescans() {
        std::lock_guard lk(m);
        return rescanned;
    }
};

using velmora::test::read_text;

// Members are built from top to bottom and destroyed in reverse. The log paths need env first, and
// the monitor comes last because it is given most of the others, so it is also the first to go.
struct Rig {
    velmora::test::TempEnv env;
    core::Runtime rt{"health-rt", 2, 2};
    MemorySourcesStore store;
    Page page;
    Peers peers;
    SourceHealthMap health;
    // The clock function holds its own share of this counter. Time stands still until advance() is
    // called, so due times can be compared exactly.
    std::shared_ptr<std::atomic<std::int64_t>> now_ms =
        std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    fs::path pings = env.root() / "pings.log";
    fs::path ping_down = env.root() / "ping-down";
    core::HelperThreads probes{"health-probe", core::HelperLimits{}};
    std::optional<SourceHealthMonitor> monitor;

    // Without a gate the monitor has no window to wait for. The default mount table is the one of
    // the machine running the tests.
    explicit Rig(core::IdlePaintGate* gate = nullptr, fs::path mountinfo = "/proc/self/mountinfo") {
        const auto script = env.root() / "ping.sh";
        // Each call appends its arguments to the log, then fails while the ping-down file exists
        // and succeeds otherwise. A test switches all servers off by creating that file, and no
        // network is touched.
        std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << pings.string() << "'\n"
                              << "[ -e '" << ping_down.string() << "' ] && exit 1\nexit 0\n";
        fs::permissions(script, fs::perms::owner_all);
        SourceHealthMonitorSettings s;
        // The script is the whole command, so the one argument it logs is the server name.
        s.probe.ping_argv = {script.string()};
        s.mountinfo = std::move(mountinfo);
        // The task's own pace, for the tests that run it (the others step it).
        s.timings.tick = 20ms;
        core::Clock clock;
        clock.steady = [n = now_ms] { return core::SteadyTime(std::chrono::milliseconds(n->load())); };
        monitor.emplace(SourceHealthMonitor::Collaborators{.runtime = rt,
                                                           .sources = store,
                                                           .health = health,
                                                           .events = page,
                                                           .peers = peers,
                                                           .probes = probes,
                                                           .paint_gate = gate},
                        s, clock);
    }
    fs::path folder(const std::string& name) { return env.root() / name; }
    // The entry starts with the status "online" whether or not the folder exists; with present
    // false, the first probe finds the path missing.
    void add(const std::string& id, bool present, std::optional<std::string> server = {},
             std::optional<std::string> share = {}) {
        if (present) fs::create_directories(folder(id));
        auto e = test::source(id, folder(id).string());
        e.smb_server = std::move(server);
        e.smb_share = std::move(share);
        std::lock_guard lk(store.m);
        store.list.push_back(e);
    }
    // Runs one round of the monitor to its end before returning, so results can be read straight
    // away. Rescans are the exception: they may finish later and are awaited with eventually().
    void step() { boost::asio::co_spawn(rt.io(), monitor->step(), boost::asio::use_future).get(); }
    void advance(std::chrono::milliseconds d) { *now_ms += d.count(); }
    core::SteadyTime now() const { return core::SteadyTime(std::chrono::milliseconds(now_ms->load())); }
    std::string status_of(const std::string& id) {
        for (const auto& s : store.snapshot())
            if (s.id == id) return s.status;
        return "?";
    }
    // reason is put in as raw JSON: a text needs its own quotes, as in "NotFound" with them, while
    // null goes in bare.
    std::string event(const std::string& id, const std::string& status, const std::string& reason) {
        return std::string(kSourceHealthChangedEvent) + R"( {"source_id":")" + id + R"(","status":")" +
               status + R"(","reason":)" + reason + R"(,"since_seconds":0})";
    }
};

TEST(SourceHealthMonitor, FirstOnlineIsSilentOfflineIsReportedAndAReturnIsRescanned) {
    Rig rig;
    rig.add("here", true);
    rig.add("gone", false);
    ASSERT_TRUE(rig.monitor->start_monitoring());
    rig.step();
    // Both sources were probed, but the list holds one event, so "here" being online was not
    // announced.
    EXPECT_EQ(rig.page.take(), std::vector<std::string>{rig.event("gone", "offline", R"("NotFound")")});
    // The file and the page use different words for one state: the event says "offline", the
    // stored status "unmounted".
    EXPECT_EQ(rig.status_of("gone"), "unmounted");
    EXPECT_EQ(rig.status_of("here"), "online");
    EXPECT_NE(velmora::test::captured_diagnostic_log().find(
                  R"("data":{"reason":"NotFound"},"level":"warn","msg":"Source offline: gone")"),
              std::string::npos);
    // Both sources are due in the first sweep, and one folder opened.
    EXPECT_EQ(rig.monitor->last_sweep()->sources, 2u);
    EXPECT_EQ(rig.monitor->last_sweep()->fs_ok, 1u);

    // Still offline 30 s later: nothing new for the page or the file.
    rig.advance(30s);
    rig.step();
    EXPECT_TRUE(rig.page.take().empty());
    EXPECT_EQ(rig.monitor->last_sweep()->sources, 1u);  // "here" is next due at 60 s

    // The folder appears at 30 s, but the source is not looked at again until its next probe at 60
    // s, which the next advance reaches.
    fs::create_directories(rig.folder("gone"));
    rig.advance(30s);
    rig.step();
    EXPECT_EQ(rig.page.take(), std::vector<std::string>{rig.event("gone", "online", "null")});
    EXPECT_EQ(rig.status_of("gone"), "online");
    ASSERT_TRUE(
        velmora::test::eventually([&] { return rig.peers.rescans() == std::vector<std::string>{"gone"}; }));
    EXPECT_NE(velmora::test::captured_text_log().find("[SourceHealth] gone back online — rescan scheduled"),
              std::string::npos);
    // The return replaces the offline entry: "gone" now reads exactly like "here", with no reason
    // left over.
    EXPECT_EQ(core::dump_compact(rig.health.health_answer(rig.now())),
              R"({"gone":{"status":"online"},"here":{"status":"online"}})");
}

TEST(SourceHealthMonitor, OfflineSourcesAreProbedEvery30SecondsThenEveryMinuteFromTheFifthFailure) {
    Rig rig;
    rig.add("up", true);
    rig.add("down", false);
    ASSERT_TRUE(rig.monitor->start_monitoring());
    // Failures after each probe and the wait until the next one.
    const std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> expected{
        {1, 30s}, {2, 30s}, {3, 30s}, {4, 30s}, {5, 60s}, {6, 60s}};
    // Counted from the start, the probes fall at 0, 30, 60, 90, 120 and 180 s. The fifth failure,
    // at 120 s, is the first followed by a 60 s wait, and the loop ends at 240 s with the next
    // probe due.
    for (const auto& [failures, wait] : expected) {
        rig.step();
        const auto e = rig.monitor->schedule_of("down");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->failures, failures);
        EXPECT_EQ(e->next_check, rig.now() + wait) << failures;
        rig.advance(wait);
    }
    // Online: every minute, failures back to zero.
    const auto up = rig.monitor->schedule_of("up");
    EXPECT_EQ(up->failures, 0u);
    fs::create_directories(rig.folder("down"));
    // A single success clears all six failures at once, so a later outage would begin again with
    // the 30 s waits.
    rig.step();
    EXPECT_EQ(rig.monitor->schedule_of("down")->failures, 0u);
    EXPECT_EQ(rig.monitor->schedule_of("down")->next_check, rig.now() + 60s);
    // One offline event and one online event in all that time.
    EXPECT_EQ(rig.page.take().size(), 2u);
}

TEST(SourceHealthMonitor, ASourceThatReturnsDuringAScanIsRescannedAfterIt) {
    Rig rig;
    rig.add("nas", false);
    ASSERT_TRUE(rig.monitor->start_monitoring());
    rig.step();
    // Set before the folder returns, so the monitor already sees a running scan when it finds the
    // source online.
    rig.peers.scanning = true;
    fs::create_directories(rig.folder("nas"));
    rig.advance(30s);
    rig.step();
    // The page is told at once; only the rescan is put off.
    EXPECT_EQ(rig.page.take().back(), rig.event("nas", "online", "null"));
    EXPECT_EQ(rig.monitor->transitions().deferred_rescans(), std::vector<std::string>{"nas"});
    rig.advance(1s);
    rig.step();  // the scan still runs
    EXPECT_TRUE(rig.peers.rescans().empty());
    rig.peers.scanning = false;
    // "nas" is not due for another minute, so this step has no probe to make for it. Deferred
    // rescans are therefore looked at in each step, not just when their source is probed.
    rig.advance(1s);
    rig.step();
    ASSERT_TRUE(
        velmora::test::eventually([&] { return rig.peers.rescans() == std::vector<std::string>{"nas"}; }));
    EXPECT_TRUE(rig.monitor->transitions().deferred_rescans().empty());
}

TEST(SourceHealthMonitor, SourcesOnOneShareCostOneProbeOfTheirServerPerSweep) {
    Rig rig;
    // Equal server and share give the three one health key. "other" has the same share name on
    // another server and so a key of its own, and "local" has no server to ask.
    for (const auto* id : {"rock", "jazz", "folk"}) rig.add(id, true, "nas", "music");
    rig.add("other", true, "nas2", "music");
    rig.add("local", true);
    ASSERT_TRUE(rig.monitor->start_monitoring());
    rig.step();
    // Five sources were checked with two pings, one for each server.
    EXPECT_EQ(read_text(rig.pings), "nas\nnas2\n");
    EXPECT_EQ(rig.monitor->last_sweep()->sources, 5u);
    EXPECT_EQ(rig.monitor->last_sweep()->fs_ok, 5u);
    EXPECT_TRUE(rig.page.take().empty());

    // The server stops answering and the mounts go away.
    std::ofstream(rig.ping_down) << "";
    // The folders of "other" and "local" stay, although the ping now fails for nas2 as well.
    for (const auto* id : {"rock", "jazz", "folk"}) fs::remove(rig.folder(id));
    rig.advance(60s);
    rig.step();
    EXPECT_EQ(read_text(rig.pings), "nas\nnas2\nnas\nnas2\n");
    // Three and not four: "other" got no echo either, but its folder still opens. It also counts
    // as fs_ok beside "local" and causes no event, so a failed ping alone does not take a source
    // offline.
    EXPECT_EQ(rig.monitor->last_sweep()->ping_fail, 3u);
    EXPECT_EQ(rig.monitor->last_sweep()->fs_ok, 2u);
    const auto events = rig.page.take();
    // The probe of the server is shared, but each source on it still gets its own event.
    ASSERT_EQ(events.size(), 3u);
    // Built as JSON and dumped, so that any character in the folder path that needs escaping is
    // written as the monitor writes it.
    const std::string reason =
        core::Json(core::Json{{"Other", "server nas unreachable and mount " + rig.folder("rock").string() +
                                            " inaccessible"}})
            .dump();
    EXPECT_EQ(events[0], rig.event("rock", "offline", reason));
}

TEST(SourceHealthMonitor, ASourceAddedToTheFileIsProbedFiveSecondsLaterAsAReturn) {
    Rig rig;
    rig.add("first", true);
    ASSERT_TRUE(rig.monitor->start_monitoring());
    rig.step();
    rig.add("added", true);
    rig.add("gone", false);
    {
        std::lock_guard lk(rig.store.m);
        // "first" was added first, so it is the entry at the front. The store's mutex is held
        // because the test edits the list directly.
        rig.store.list.erase(rig.store.list.begin());
    }
    // Raised only after the list is complete; the next step sees the new number and reads the list
    // again.
    ++rig.peers.version;
    rig.advance(1s);
    rig.step();
    EXPECT_EQ(rig.monitor->monitored(), 2u);
    EXPECT_FALSE(rig.monitor->schedule_of("first"));
    EXPECT_EQ(rig.monitor->schedule_of("added")->next_check, rig.now() + 5s);
    // The reload alone announces nothing, neither the removed source nor the new ones.
    EXPECT_TRUE(rig.page.take().empty());
    rig.advance(5s);
    rig.step();
    // "added" was never seen offline, yet its first online answer is reported, unlike that of a
    // source known from the start. "gone" is missing from disk and brings no event here.
    EXPECT_EQ(rig.page.take(), std::vector<std::string>{rig.event("added", "online", "null")});
    ASSERT_TRUE(
        velmora::test::eventually([&] { return rig.peers.rescans() == std::vector<std::string>{"added"}; }));
    // The removed source keeps its last health.
    EXPECT_TRUE(rig.health.health_of("first"));
}

TEST(SourceHealthMonitor, SourcesOnANetworkMountLearnTheirServerAndShare) {
    velmora::test::TempEnv outer;
    const auto info = outer.root() / "mountinfo";
    // The rig gets the path of a table that is not written yet, because its text needs a folder
    // inside the rig. The monitor therefore has to read the table during the back-fill.
    Rig rig(nullptr, info);
    const auto mount = rig.folder("mnt") / "music";
    // The first cifs line is for a sibling folder, "music2", and names another share. A match on
    // leading letters would take it and store Other instead of Music.
    std::ofstream(info) << "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                        << "40 1 0:36 / " << mount.string() << "2 rw - cifs //nas/Other rw\n"
                        << "41 1 0:37 / " << mount.string() << " rw - cifs //guest@nas/Music rw\n";
    rig.add("on-share", false);
    rig.add("local", false);
    {
        std::lock_guard lk(rig.store.m);
        // Moves the source below the mount point. Neither folder exists on disk, so the server has
        // to come from comparing the path with the table.
        rig.store.list[0].path = (mount / "Albums").string();
    }
    rig.monitor->smb_server_backfill();
    const auto list = rig.store.snapshot();
    EXPECT_EQ(list[0].smb_server, "nas");
    EXPECT_EQ(list[0].smb_share, "Music");
    // "local" lies under "/" only, which is ext4, so its server stays unset.
    EXPECT_FALSE(list[1].smb_server);
    EXPECT_EQ(rig.store.writes, 1);
}

TEST(SourceHealthMonitor, StartsOnlyOnceTheWindowHasPaintedAndNotWithoutSources) {
    {
        Rig empty;
        // With an empty list there is nothing to watch, and the caller is told so.
        EXPECT_FALSE(empty.monitor->start_monitoring());
    }
    core::Runtime gate_rt("gate-rt", 1, 1);
    // With waits of an hour, no timeout can let the monitor through during the test; only the
    // paint below can. The gate is declared before the rig and so outlives the monitor that holds
    // its address.
    core::IdlePaintGate gate(gate_rt, core::IdlePaintGateTimings{.paint_wait = std::chrono::hours(1),
                                                                 .settle = 1ms,
                                                                 .albums_watchdog = std::chrono::hours(1)});
    Rig rig(&gate);
    rig.add("music", true);
    boost::asio::co_spawn(rig.rt.io(), rig.monitor->run(), boost::asio::detached);
    // Without this wait, the zero below could merely mean that the task had not started yet.
    ASSERT_TRUE(velmora::test::eventually([&] { return gate.paint_waiters() == 1; }));
    EXPECT_EQ(rig.monitor->monitored(), 0u);
    gate.mark_webview_paint();
    ASSERT_TRUE(velmora::test::eventually([&] { return rig.monitor->last_sweep().has_value(); }));
    EXPECT_EQ(rig.monitor->monitored(), 1u);
    rig.monitor->stop();
}

// A new user starts with no source: the running monitor picks up the first
// one added (probed as a return, with its event and rescan), rests again
// when the last one goes, and wakes for the next.
TEST(SourceHealthMonitor, ARunningMonitorWithoutSourcesWatchesTheFirstOneAdded) {
    Rig rig;
    // The task ends (stop() and its next tick) before the rig goes, whatever way the test leaves.
    struct Stop {
        // A failed ASSERT leaves the test early, and this destructor still runs then. It waits for
        // the coroutine to end, since that works on members of the rig.
        Rig& r;
        std::future<void> done;
        ~Stop() {
            r.monitor->stop();
            done.wait();
        }
    } stop{rig, boost::asio::co_spawn(rig.rt.io(), rig.monitor->run(), boost::asio::use_future)};
    ASSERT_TRUE(velmora::test::eventually([&] { return rig.monitor->resting(); }));
    auto added = [&](const std::string& id) {
        rig.add(id, true);
        // The entry has to be in the list before the number rises, or the monitor could reload the
        // old list and take the change as handled.
        ++rig.peers.version;
        ASSERT_TRUE(velmora::test::eventually([&] { return rig.monitor->schedule_of(id).has_value(); }));
        EXPECT_EQ(rig.monitor->monitored(), 1u);
        // Comes only after the source has a schedule. The 5 s count from the reload, so moving the
        // clock earlier would leave the probe 5 s ahead of a clock that no longer moves.
        rig.advance(5s);
        ASSERT_TRUE(velmora::test::eventually([&] { return !rig.page.take().empty(); }));
        ASSERT_TRUE(velmora::test::eventually([&] {
            const auto r = rig.peers.rescans();
            // Looks at the last rescan only, because the list is never cleared and still holds
            // "first" when "second" is added.
            return !r.empty() && r.back() == id;
        }));
    };
    // An ASSERT inside the lambda leaves just the lambda, so this wrapper is what ends the test
    // when a step in it fails.
    ASSERT_NO_FATAL_FAILURE(added("first"));
    {
        std::lock_guard lk(rig.store.m);
        rig.store.list.clear();
    }
    ++rig.peers.version;
    ASSERT_TRUE(velmora::test::eventually([&] { return rig.monitor->resting(); }));
    EXPECT_EQ(rig.monitor->monitored(), 0u);
    ASSERT_NO_FATAL_FAILURE(added("second"));
    EXPECT_FALSE(rig.monitor->resting());
}

// One error can give different reasons. A missing path on a share blames the server when the ping
// failed, but is plain NotFound when the server answered. For local sources the error alone
// decides.
TEST(SourceTransitions, ErrorsBecomeOfflineReasons) {
    const MonitoredSource share{"s", "/mnt/nas", "NAS", "nas", "music"};
    const MonitoredSource local{"l", "/srv/m", "M", std::nullopt, std::nullopt};
    const HealthClock::time_point t{};
    struct Case {
        std::error_code error;
        const MonitoredSource* source;
        bool unc, ping_ok, fs_ok;
        std::string reason;
    };
    const auto enoent = std::make_error_code(std::errc::no_such_file_or_directory);
    const std::vector<Case> cases{
        {enoent, &local, false, true, false, "NotFound"},
        {std::make_error_code(std::errc::permission_denied), &local, false, true, false, "PermissionIssue"},
        {std::make_error_code(std::errc::not_a_directory), &local, false, true, false,
         R"(Other("Not a directory"))"},
        {enoent, &share, true, false, false,
         R"(Other("server nas unreachable and mount /mnt/nas inaccessible"))"},
        {enoent, &share, true, true, false, "NotFound"},
    };
    for (const auto& c : cases) {
        auto h = offline_status_from_error(c.error, *c.source, c.unc, c.ping_ok, c.fs_ok, t);
        // Has to stop the test on failure, because the next line dereferences the offline part,
        // which an online result would not have.
        ASSERT_FALSE(h.online());
        EXPECT_EQ(offline_reason_text(*h.offline), c.reason);
    }
}

}  // namespace
}  // namespace velmora::library
