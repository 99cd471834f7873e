// The drift monitor: spread and median, the first reading's residual
// correction with its clamp, the seek and pause rules, and a monitor run
// against scripted renderers until it is cancelled.
#include "multizone/drift_monitor.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "group_rig.hpp"
#include "support/captured_log.hpp"
#include "support/checked_url.hpp"
#include "support/eventually.hpp"
#include "support/fake_avtransport.hpp"

namespace velmora::multizone {
namespace {

using namespace std::chrono_literals;
using Kind = DriftDecision::Kind;

struct MemoryFile final : ProfileFile {
    int saves = 0;
    core::Status save(const DeviceSyncProfiles&) override {
        ++saves;
        return {};
    }
    std::string utc_timestamp_now() override { return "2026-01-02T03:04:05Z"; }
};

std::vector<PositionSample> readings(std::vector<std::uint64_t> positions) {
    std::vector<PositionSample> out;
    char id = 'A';
    for (auto p : positions) {
        out.push_back({std::string(1, id), std::string("Room ") + id, "upnp", p});
        ++id;
    }
    return out;
}

std::vector<SyncTarget> targets_for(std::size_t n) {
    std::vector<SyncTarget> out;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string id(1, static_cast<char>('A' + i));
        out.push_back(
            {id, "Room " + id, "upnp", velmora::test::record_url("http://127.0.0.1:9/" + id), "127.0.0.1"});
    }
    return out;
}

// A monitor spawned on its signal's strand, until stop() sends the flag.
struct Running {
    Running(multizone::test::GroupRig& rig, const std::vector<SyncTarget>& targets,
            std::shared_ptr<SharedSyncProfiles> profiles, ProfileFile& file, std::uint32_t duration_secs)
        : signal(std::make_shared<DriftSignal>(rig.runtime.io())),
          sender(std::make_unique<DriftSender>(signal)),
          done(boost::asio::co_spawn(
              signal->strand(), run_drift_monitor(rig.io, targets, profiles, file, signal, duration_secs),
              boost::asio::use_future)) {}
    bool stop() {
        sender->send(true);
        if (done.wait_for(30s) != std::future_status::ready) return false;
        done.get();
        return true;
    }
    std::shared_ptr<DriftSignal> signal;
    std::unique_ptr<DriftSender> sender;
    std::future<void> done;
};

TEST(DriftFiguresTable, SpreadAndUpperMedian) {
    struct Case {
        std::vector<std::uint64_t> positions;
        std::uint64_t drift, median;
    };
    const Case cases[] = {
        {{10000, 10030, 10040}, 40, 10030},
        {{20000, 20300}, 300, 20300},
        {{5, 1, 3, 2}, 4, 3},
        {{7, 7}, 0, 7},
    };
    for (const auto& c : cases) {
        const auto f = drift_figures(readings(c.positions));
        EXPECT_EQ(f.drift_ms, c.drift) << c.positions.size();
        EXPECT_EQ(f.median_ms, c.median) << c.positions.size();
    }
}

TEST(ResidualCorrection, OffsetsMoveByTheClampedResidualAndNeverBelowZero) {
    struct Case {
        std::vector<std::uint64_t> positions;
        std::vector<std::int64_t> offsets_before;
        std::vector<std::int64_t> offsets_after;
        int saves;
    };
    const Case cases[] = {
        {{20010, 20310}, {0, 0}, {300, 0}, 1},                // behind the median: started earlier next time
        {{10010, 10910, 10910}, {0, 0, 0}, {500, 0, 0}, 1},   // -900 clamped to -500
        {{10310, 10010, 10010}, {100, 0, 0}, {0, 0, 0}, 1},   // +300 from 100: 0, not negative
        {{10010, 10050, 10050}, {7, 7, 7}, {7, 7, 7}, 0},     // within 50 ms: untouched, no save
        {{20000, 21000, 21000}, {7, 7, 7}, {7, 7, 7}, 0},     // one step of whole seconds: untouched
        {{20000, 22000, 22000}, {0, 0, 0}, {500, 0, 0}, 1},   // two steps: a real residual
        {{14000, 14000, 14998}, {7, 7, 7}, {7, 7, 7}, 0},     // milliseconds within the others' second
        {{14000, 14000, 15060}, {0, 0, 100}, {0, 0, 39}, 1},  // 61 ms past their second: moved by that
    };
    for (const auto& c : cases) {
        SharedSyncProfiles store;
        MemoryFile file;
        const auto r = readings(c.positions);
        for (std::size_t i = 0; i < r.size(); ++i)
            store.value.profiles[r[i].renderer_id].offset_ms = c.offsets_before[i];
        apply_residual_corrections(store, file, r, drift_figures(r).median_ms);
        for (std::size_t i = 0; i < r.size(); ++i) {
            const auto& p = store.value.profiles.at(r[i].renderer_id);
            EXPECT_EQ(p.offset_ms, c.offsets_after[i]) << i;
            EXPECT_EQ(p.last_corrected.empty(), p.offset_ms == c.offsets_before[i]) << i;
        }
        EXPECT_EQ(file.saves, c.saves);
    }
    EXPECT_NE(
        velmora::test::captured_text_log().find(
            "[Sync] drift monitor: residual correction applied — 'Room A' offset adjusted from 0ms to 500ms "
            "(residual=-500ms)"),
        std::string::npos);
}

TEST(ResidualCorrection, NoProfileIsCreatedForAMemberWithoutOne) {
    SharedSyncProfiles store;
    MemoryFile file;
    apply_residual_corrections(store, file, readings({20000, 20300}), 20300);
    EXPECT_TRUE(store.value.profiles.empty());
    EXPECT_EQ(file.saves, 0);
}

TEST(DriftChecks, SeeksFourTimesThenPausesAndResumesAfterThePause) {
    DriftState s(true, DriftTimings{1s, 1s, 300s});
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    const auto targets = targets_for(3);
    struct Step {
        std::vector<std::uint64_t> positions;
        std::chrono::seconds at;
        Kind kind;
        std::uint32_t attempt;
    };
    const Step steps[] = {
        {{10010, 10260, 10260}, 0s, Kind::Seek, 1},       {{10010, 10260, 10260}, 10s, Kind::Seek, 2},
        {{10010, 10160, 10160}, 20s, Kind::WarnRange, 0},  // resets the count
        {{10010, 10260, 10260}, 30s, Kind::Seek, 1},      {{10010, 10260, 10260}, 40s, Kind::Seek, 2},
        {{10010, 10260, 10260}, 50s, Kind::Seek, 3},      {{10010, 10260, 10260}, 60s, Kind::Seek, 4},
        {{10010, 10260, 10260}, 70s, Kind::PauseNow, 5},  {{10010, 10260, 10260}, 80s, Kind::Paused, 0},
        {{10010, 10020, 10030}, 90s, Kind::AllGood, 0},   {{10010, 10260, 10260}, 369s, Kind::Paused, 0},
        {{10010, 10260, 10260}, 370s, Kind::Seek, 1},  // the pause has run out
        {{10010}, 380s, Kind::TooFewReadings, 0},
    };
    for (const auto& st : steps) {
        const auto d = s.check(readings(st.positions), targets, t0 + st.at);
        EXPECT_EQ(d.kind, st.kind) << st.at.count();
        EXPECT_EQ(d.attempt, st.attempt) << st.at.count();
        if (d.kind == Kind::Seek) {
            // Only the member further than 200 ms from the median is sought, to the median.
            ASSERT_EQ(d.seeks.size(), 1u);
            EXPECT_EQ(d.seeks[0].target.renderer_id, "A");
            EXPECT_EQ(d.seeks[0].to_ms, 10260u);
            EXPECT_EQ(d.seeks[0].delta_ms, -250);
        }
        if (d.kind == Kind::Paused && st.at == 80s) {
            EXPECT_EQ(d.seconds_left, 290u);
        }
    }
    const auto log = velmora::test::captured_text_log();
    for (const char* line :
         {"[Sync] drift=250ms exceeds 200ms threshold — seeking to correct (attempt 4/5)",
          "[Sync] 5 consecutive corrections without resolution — pausing drift correction for 300s",
          "[Sync] drift=150ms (warn range, not correcting)"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST(DriftChecks, ARadioStreamIsNeverSought) {
    DriftState s(false, DriftTimings{});
    const auto d = s.check(readings({10010, 10910}), targets_for(2), std::chrono::steady_clock::now());
    EXPECT_EQ(d.kind, Kind::RadioIgnored);
    EXPECT_TRUE(d.seeks.empty());
}

TEST(DriftChecks, OneStepOfWholeSecondPositionsIsNeverSought) {
    // Renderers that report whole seconds only: 0 or 1000 ms apart may be in
    // step, and one that reports milliseconds may be anywhere in their second.
    struct Case {
        std::vector<std::uint64_t> positions;
        Kind kind;
        std::vector<std::string> sought;
    };
    const Case cases[] = {
        {{10000, 11000, 11000}, Kind::OneStep, {}},
        {{10000, 10000, 11000}, Kind::OneStep, {}},
        {{10000, 12000, 12000}, Kind::Seek, {"A"}},
        {{10000, 11000, 12000}, Kind::Seek, {}},  // nobody more than a step from the median
        {{10010, 10910, 10910}, Kind::Seek, {"A"}},
        {{10000, 10900, 10900}, Kind::OneStep, {}},
        {{14000, 14000, 14998}, Kind::OneStep, {}},
        {{4000, 4995, 5000}, Kind::OneStep, {}},
        {{14000, 14000, 15300}, Kind::Seek, {"C"}},  // 301 ms past the others' second
    };
    for (const auto& c : cases) {
        DriftState s(true, DriftTimings{});
        const auto d = s.check(readings(c.positions), targets_for(3), std::chrono::steady_clock::now());
        EXPECT_EQ(d.kind, c.kind) << c.positions[1] << " " << c.positions[2];
        std::vector<std::string> sought;
        for (const auto& o : d.seeks) sought.push_back(o.target.renderer_id);
        EXPECT_EQ(sought, c.sought) << c.positions[1] << " " << c.positions[2];
    }
}

TEST(DriftChecks, SeekTargets) {
    EXPECT_EQ(rel_time_target(3725), "01:02:05");
    EXPECT_EQ(rel_time_target(9), "00:00:09");
    EXPECT_EQ(rel_time_target(0), "00:00:00");
    EXPECT_EQ(rel_time_target(360000), "100:00:00");
}

TEST(DriftMonitorRun, CorrectsTheProfilesSeeksTheLaggingMemberAndStopsOnTheSignal) {
    multizone::test::GroupRig rig;
    velmora::test::FakeAvTransport a, b;
    a.set_states({"PLAYING"});
    b.set_states({"PLAYING"});
    a.set_rel_times({"0:00:20.010"});
    b.set_rel_times({"0:00:20.300"});
    const std::vector<SyncTarget> targets{
        {"a", "Lagging", "upnp", velmora::test::record_url(a.control_url()), "127.0.0.1"},
        {"b", "Leading", "upnp", velmora::test::record_url(b.control_url()), "127.0.0.1"}};
    auto profiles = std::make_shared<SharedSyncProfiles>();
    profiles->value.profiles["a"].offset_ms = 100;
    profiles->value.profiles["b"].offset_ms = 0;
    MemoryFile file;
    Running running(rig, targets, profiles, file, 200);
    // A seek of the member 290 ms behind to the median, 00:00:20 (whole seconds).
    ASSERT_TRUE(velmora::test::eventually([&] { return !a.bodies("Seek").empty(); }));
    EXPECT_NE(a.bodies("Seek")[0].find("<Unit>REL_TIME</Unit><Target>00:00:20</Target>"), std::string::npos);
    EXPECT_TRUE(b.bodies("Seek").empty());
    {
        std::shared_lock lk(profiles->mutex);
        EXPECT_EQ(profiles->value.profiles.at("a").offset_ms, 390);
        EXPECT_EQ(profiles->value.profiles.at("b").offset_ms, 0);
    }
    EXPECT_EQ(file.saves, 1);  // the first reading only
    ASSERT_TRUE(running.stop());
    const auto log = velmora::test::captured_text_log();
    EXPECT_NE(log.find("[Sync] drift monitor started for 2 devices (duration=200s) — settling 0s"),
              std::string::npos);
    EXPECT_NE(log.find("[Sync] drift monitor: first poll — overall drift=290ms, median=20300ms"),
              std::string::npos);
    EXPECT_NE(log.find("[Sync] seeking 'Lagging' from 20010ms to 20300ms (delta=-290ms)"), std::string::npos);
    EXPECT_NE(log.find("[Sync] drift monitor stopping (signal received)"), std::string::npos);
}

TEST(DriftMonitorRun, AMemberReportingMillisecondsBesideWholeSecondsIsLeftInStep) {
    // Two renderers report whole seconds, the third milliseconds: 998 ms
    // apart in numbers, inside the others' second in fact.
    multizone::test::GroupRig rig;
    velmora::test::FakeAvTransport a, b, fine;
    for (auto* d : {&a, &b, &fine}) d->set_states({"PLAYING"});
    a.set_rel_times({"0:00:14"});
    b.set_rel_times({"0:00:14"});
    fine.set_rel_times({"0:00:14.998"});
    const std::vector<SyncTarget> targets{
        {"a", "Kitchen", "upnp", velmora::test::record_url(a.control_url()), "127.0.0.1"},
        {"b", "Hall", "upnp", velmora::test::record_url(b.control_url()), "127.0.0.1"},
        {"f", "Study", "upnp", velmora::test::record_url(fine.control_url()), "127.0.0.1"}};
    auto profiles = std::make_shared<SharedSyncProfiles>();
    for (const char* id : {"a", "b", "f"}) profiles->value.profiles[id].offset_ms = 100;
    MemoryFile file;
    Running running(rig, targets, profiles, file, 200);
    const auto reads = [](velmora::test::FakeAvTransport& d) {
        const auto acts = d.actions();
        return std::count(acts.begin(), acts.end(), "GetPositionInfo");
    };
    // The first reading and five checks.
    ASSERT_TRUE(velmora::test::eventually([&] { return reads(fine) >= 6; }));
    ASSERT_TRUE(running.stop());
    for (auto* d : {&a, &b, &fine}) EXPECT_TRUE(d->bodies("Seek").empty());
    EXPECT_EQ(file.saves, 0);
    EXPECT_NE(velmora::test::captured_text_log().find(
                  "[Sync] drift=998ms is one step of whole-second positions — not correcting"),
              std::string::npos);
}

// A renderer that reports whole seconds beside one that reports
// milliseconds ahead of it: read while the whole-second one is early in its
// second, the two always look one step apart. Timed, 600 ms apart is
// corrected, 100 ms is left alone.
TEST(DriftMonitorRun, AMixedGroupIsJudgedOnTheWholeSecondMembersTimedStep) {
    using Clock = std::chrono::steady_clock;
    for (const int ahead_ms : {600, 100}) {
        SCOPED_TRACE(ahead_ms);
        auto timings = multizone::test::short_timings();
        // Checks a whole second apart keep the reads early in the whole-second member's second.
        timings.drift = {core::Millis{0}, core::Millis{1000}, core::Millis{60000}};
        timings.tick_timeout = core::Millis{1500};
        multizone::test::GroupRig rig(devices::kBluosPort, timings);
        velmora::test::FakeAvTransport whole, fine;
        for (auto* d : {&whole, &fine}) d->set_states({"PLAYING"});
        // The track is 20.2 s in when the monitor starts.
        const auto t0 = Clock::now() - std::chrono::milliseconds(20200);
        const auto text = [](long long ms, bool fraction) {
            char out[32];
            if (fraction)
                std::snprintf(out, sizeof out, "0:%02lld:%02lld.%03lld", ms / 60000, ms / 1000 % 60,
                              ms % 1000);
            else
                std::snprintf(out, sizeof out, "0:%02lld:%02lld", ms / 60000, ms / 1000 % 60);
            return std::string(out);
        };
        const auto played = [t0] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        };
        whole.set_rel_time_source([=] { return text(played(), false); });
        fine.set_rel_time_source([=] { return text(played() + ahead_ms, true); });
        const std::vector<SyncTarget> targets{
            {"w", "Whole", "upnp", velmora::test::record_url(whole.control_url()), "127.0.0.1"},
            {"f", "Fine", "upnp", velmora::test::record_url(fine.control_url()), "127.0.0.1"}};
        auto profiles = std::make_shared<SharedSyncProfiles>();
        MemoryFile file;
        const auto count = [](const std::string& line) {
            const auto log = velmora::test::captured_text_log();
            std::size_t n = 0;
            for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
            return n;
        };
        std::map<std::string, std::size_t> before;
        for (const char* line :
             {"[Sync] drift timed from the members' steps", "is one step of whole-second positions"})
            before[line] = count(line);
        const auto logged = [&](const std::string& line) { return count(line) - before[line]; };
        Running running(rig, targets, profiles, file, 600);
        // Judged on timed steps (or six checks went by without).
        ASSERT_TRUE(velmora::test::eventually([&] {
            return !whole.bodies("Seek").empty() ||
                   logged("[Sync] drift timed from the members' steps") >= 1 ||
                   logged("is one step of whole-second positions") >= 6;
        }));
        ASSERT_TRUE(running.stop());
        EXPECT_EQ(!whole.bodies("Seek").empty(), ahead_ms == 600);
        EXPECT_TRUE(fine.bodies("Seek").empty());
    }
}

TEST(DriftMonitorRun, OnlyPlayingMembersAreReadAndAStoppedOneLeavesTheCorrection) {
    // Two members play in step; the user stopped one (back at 0 s) and
    // paused another (at 5 s). Neither may be sought towards the others.
    multizone::test::GroupRig rig;
    velmora::test::FakeAvTransport a, b, stopped, paused;
    for (auto* d : {&a, &b}) {
        d->set_states({"PLAYING"});
        d->set_rel_times({"0:00:20.000"});
    }
    stopped.set_states({"STOPPED"});
    stopped.set_rel_times({"0:00:00.000"});
    paused.set_states({"PAUSED_PLAYBACK"});
    paused.set_rel_times({"0:00:05.000"});
    const std::vector<SyncTarget> targets{
        {"a", "Kitchen", "upnp", velmora::test::record_url(a.control_url()), "127.0.0.1"},
        {"b", "Hall", "upnp", velmora::test::record_url(b.control_url()), "127.0.0.1"},
        {"s", "Study", "upnp", velmora::test::record_url(stopped.control_url()), "127.0.0.1"},
        {"p", "Porch", "upnp", velmora::test::record_url(paused.control_url()), "127.0.0.1"}};
    auto profiles = std::make_shared<SharedSyncProfiles>();
    for (const char* id : {"a", "b", "s", "p"}) profiles->value.profiles[id].offset_ms = 100;
    MemoryFile file;
    Running running(rig, targets, profiles, file, 200);
    // Five checks after the first reading; the stopped member was asked only once.
    const auto reads = [](velmora::test::FakeAvTransport& d) {
        const auto acts = d.actions();
        return std::count(acts.begin(), acts.end(), "GetTransportInfo");
    };
    ASSERT_TRUE(velmora::test::eventually([&] { return reads(a) >= 6 && reads(paused) >= 6; }));
    ASSERT_TRUE(running.stop());
    for (auto* d : {&a, &b, &stopped, &paused}) EXPECT_TRUE(d->bodies("Seek").empty());
    EXPECT_EQ(reads(stopped), 1);
    EXPECT_EQ(file.saves, 0);
    const auto log = velmora::test::captured_text_log();
    EXPECT_NE(log.find("[Sync] drift monitor: 'Study' is STOPPED — it leaves the group's correction"),
              std::string::npos);
    EXPECT_EQ(log.find("'Porch' is PAUSED_PLAYBACK — it leaves"), std::string::npos);
}

TEST(DriftMonitorRun, DroppingTheSenderDuringTheSettleEndsIt) {
    multizone::test::GroupRig rig(devices::kBluosPort, [] {
        auto t = multizone::test::short_timings();
        t.drift.settle = core::Millis{60000};
        return t;
    }());
    auto profiles = std::make_shared<SharedSyncProfiles>();
    MemoryFile file;
    auto signal = std::make_shared<DriftSignal>(rig.runtime.io());
    auto sender = std::make_unique<DriftSender>(signal);
    auto done = boost::asio::co_spawn(signal->strand(),
                                      run_drift_monitor(rig.io, targets_for(2), profiles, file, signal, 0),
                                      boost::asio::use_future);
    sender.reset();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    done.get();
    const auto log = velmora::test::captured_text_log();
    EXPECT_NE(log.find("(RADIO/STREAM — seek corrections disabled) — settling 60s"), std::string::npos);
    EXPECT_NE(log.find("[Sync] drift monitor cancelled during settle"), std::string::npos);
}

}  // namespace
}  // namespace velmora::multizone
