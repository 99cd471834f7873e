// The drift monitor: spread and median, the first reading's residual
// correction with its clamp, the seek and pause rules, and a monitor run
// against scripted renderers until it is cancelled.
#include "multizone/drift_monitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "group_rig.hpp"
#include "support/captured_log.hpp"
#include "support/checked_url.hpp"
#include "support/eventually.hpp"
#include "support/fake_avtransport.hpp"
#include "upnp/soap.hpp"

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
        out.push_back({std::string(1, id), std::string("Room ") + id, renderers::Family::Upnp, p});
        ++id;
    }
    return out;
}

std::vector<SyncTarget> targets_for(std::size_t n) {
    std::vector<SyncTarget> out;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string id(1, static_cast<char>('A' + i));
        out.push_back({id, "Room " + id, renderers::Family::Upnp,
                       velmora::test::record_url("http://127.0.0.1:9/" + id), "127.0.0.1"});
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

TEST(DriftChecks, WholeSecondPositionsThatCannotProveTheGroupInStepAreTimed) {
    // Renderers that report whole seconds only: 0 or 1000 ms apart may be in
    // step or up to a second apart, and one that reports milliseconds may be
    // anywhere in their second.
    struct Case {
        std::vector<std::uint64_t> positions;
        Kind kind;
        std::vector<std::string> sought;
    };
    const Case cases[] = {
        {{10000, 11000, 11000}, Kind::NeedsTiming, {}},
        {{10000, 10000, 11000}, Kind::NeedsTiming, {}},
        {{10000, 12000, 12000}, Kind::Seek, {"A"}},
        {{10000, 11000, 12000}, Kind::Seek, {}},  // nobody more than a step from the median
        {{10010, 10910, 10910}, Kind::Seek, {"A"}},
        {{10000, 10900, 10900}, Kind::NeedsTiming, {}},
        {{14000, 14000, 14998}, Kind::NeedsTiming, {}},
        {{4000, 4995, 5000}, Kind::NeedsTiming, {}},
        {{14000, 14000, 15300}, Kind::Seek, {"C"}},      // 301 ms past the others' second
        {{20000, 20086, 20086}, Kind::NeedsTiming, {}},  // read just after the second: up to 999 ms
        {{20000, 20000, 20000}, Kind::NeedsTiming, {}},
        {{20010, 20096, 20096}, Kind::WarnRange, {}},  // milliseconds only: proven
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
    EXPECT_EQ(rel_time_target_ms(20210), "0:00:20.210");
    EXPECT_EQ(rel_time_target_ms(3725400), "1:02:05.400");
    EXPECT_EQ(rel_time_target_ms(9), "0:00:00.009");
    // Whole seconds only: the nearest, when it lies within 200 ms.
    const std::pair<std::uint64_t, std::optional<std::uint64_t>> nearest[] = {
        {20210, std::nullopt}, {20200, 20},           {20800, 21},
        {20799, std::nullopt}, {20500, std::nullopt}, {0, 0}};
    for (const auto& [ms, secs] : nearest) EXPECT_EQ(nearest_reachable_second(ms), secs) << ms;
}

// A check that whole-second positions leave open waits for the timed one:
// the attempts count on. A member that seeks whole seconds only (one that
// refused milliseconds, or a Bluesound player) is not sought where its
// nearest second is further than 200 ms from the median; the check still
// counts as an attempt, so the fifth pauses.
TEST(DriftChecks, SeeksThatCannotLandWithinTheThresholdAreNotSentAndStillCount) {
    DriftState s(true, DriftTimings{1s, 1s, 300s});
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    auto targets = targets_for(3);
    targets[2].transport_type = renderers::Family::Bluesound;
    struct Step {
        std::vector<std::uint64_t> positions;
        bool timed;
        Kind kind;
        std::uint32_t attempt;
        std::vector<std::pair<std::string, bool>> seeks;  // renderer, in whole seconds
    };
    const Step steps[] = {
        {{20000, 20600, 20600}, false, Kind::NeedsTiming, 0, {}},
        {{20000, 20600, 20600}, true, Kind::Seek, 1, {{"A", false}}},  // refused below
        {{20000, 20600, 20600}, false, Kind::NeedsTiming, 0, {}},
        {{20000, 20600, 20600}, true, Kind::Seek, 2, {}},  // 21 s is 400 ms off
        {{20000, 20850, 20850}, true, Kind::Seek, 3, {{"A", true}}},
        {{20600, 20600, 20000}, true, Kind::Seek, 4, {}},  // the player's 21 s is 400 ms off
        {{20600, 20600, 20000}, false, Kind::NeedsTiming, 0, {}},
        {{20600, 20600, 20000}, true, Kind::PauseNow, 5, {}},
    };
    int at = 0;
    for (const auto& st : steps) {
        SCOPED_TRACE(at);
        const auto d =
            s.check(readings(st.positions), targets, t0 + std::chrono::seconds(10 * at++), st.timed);
        EXPECT_EQ(d.kind, st.kind);
        EXPECT_EQ(d.attempt, st.attempt);
        std::vector<std::pair<std::string, bool>> seeks;
        for (const auto& o : d.seeks) seeks.emplace_back(o.target.renderer_id, o.whole_seconds);
        EXPECT_EQ(seeks, st.seeks);
        if (at == 2) {
            ASSERT_EQ(d.seeks.size(), 1u);
            EXPECT_FALSE(s.seeks_whole_seconds(d.seeks[0]).has_value());  // 21 s is 400 ms off
        }
    }
    const auto log = velmora::test::captured_text_log();
    const char* lines[] = {
        "[Sync] drift=600ms of whole-second positions, which allow 0ms to 600ms — timing the members' steps",
        "[Sync] not seeking 'Room A' from 20000ms: it seeks whole seconds only and none lies within 200ms of "
        "20600ms",
        "[Sync] not seeking 'Room C' from 20000ms", "[Sync] 'Room A' is sought in whole seconds from now on"};
    for (const char* line : lines) EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST(DriftMonitorRun, CorrectsTheProfilesSeeksTheLaggingMemberAndStopsOnTheSignal) {
    multizone::test::GroupRig rig;
    velmora::test::FakeAvTransport a, b;
    a.set_states({"PLAYING"});
    b.set_states({"PLAYING"});
    a.set_rel_times({"0:00:20.010"});
    b.set_rel_times({"0:00:20.300"});
    const std::vector<SyncTarget> targets{
        {"a", "Lagging", renderers::Family::Upnp, velmora::test::record_url(a.control_url()), "127.0.0.1"},
        {"b", "Leading", renderers::Family::Upnp, velmora::test::record_url(b.control_url()), "127.0.0.1"}};
    auto profiles = std::make_shared<SharedSyncProfiles>();
    profiles->value.profiles["a"].offset_ms = 100;
    profiles->value.profiles["b"].offset_ms = 0;
    MemoryFile file;
    Running running(rig, targets, profiles, file, 200);
    // A seek of the member 290 ms behind to the median, with its milliseconds.
    ASSERT_TRUE(velmora::test::eventually([&] { return !a.bodies("Seek").empty(); }));
    EXPECT_NE(a.bodies("Seek")[0].find("<Unit>REL_TIME</Unit><Target>0:00:20.300</Target>"),
              std::string::npos);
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
        {"a", "Kitchen", renderers::Family::Upnp, velmora::test::record_url(a.control_url()), "127.0.0.1"},
        {"b", "Hall", renderers::Family::Upnp, velmora::test::record_url(b.control_url()), "127.0.0.1"},
        {"f", "Study", renderers::Family::Upnp, velmora::test::record_url(fine.control_url()), "127.0.0.1"}};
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
    const auto log = velmora::test::captured_text_log();
    EXPECT_NE(log.find("[Sync] drift=998ms of whole-second positions, which allow 0ms to 999ms — timing the "
                       "members' steps"),
              std::string::npos);
    // Steps that never come cannot be timed: the interval rule keeps them in step.
    EXPECT_NE(log.find("[Sync] a member's step could not be timed twice alike — not correcting"),
              std::string::npos);
}

using Clock = std::chrono::steady_clock;

std::string upnp_time(long long ms, bool fraction) {
    char out[32];
    if (ms < 0) ms = 0;
    if (fraction)
        std::snprintf(out, sizeof out, "0:%02lld:%02lld.%03lld", ms / 60000, ms / 1000 % 60, ms % 1000);
    else
        std::snprintf(out, sizeof out, "0:%02lld:%02lld", ms / 60000, ms / 1000 % 60);
    return out;
}

// A member whose true position the test knows: the track's clock, shared by
// the group, plus its own offset. It reports its position with milliseconds
// or in whole seconds (less `report_lag`: a renderer whose reports alone
// lag); a Seek sets its true position to the target at once, unless it is
// one that refuses a target with milliseconds (UPnP error 711).
struct ScriptedMember {
    // `on_read`: called at each position read.
    ScriptedMember(Clock::time_point track_start, bool whole_seconds, long long offset_ms,
                   bool refuses_fraction = false, std::function<void()> on_read = {})
        : t0(track_start), whole(whole_seconds), offset(offset_ms), on_read_(std::move(on_read)) {
        dev.set_states({"PLAYING"});
        dev.set_rel_time_source([this] {
            if (on_read_) on_read_();
            return upnp_time(true_ms() - (whole ? report_lag.load() : 0), !whole);
        });
        dev.set_seek_handler(
            [this, refuses_fraction](const std::string& target) -> std::optional<std::string> {
                if (refuses_fraction && target.find('.') != std::string::npos) return "711";
                offset = static_cast<long long>(upnp::parse_upnp_time_ms(target)) - played();
                return std::nullopt;
            });
    }
    long long played() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    }
    long long true_ms() const { return played() + offset; }
    std::size_t transport_reads() const {
        const auto acts = dev.actions();
        return static_cast<std::size_t>(std::count(acts.begin(), acts.end(), "GetTransportInfo"));
    }

    const Clock::time_point t0;
    const bool whole;
    std::atomic<long long> offset;
    std::atomic<long long> report_lag{0};
    const std::function<void()> on_read_;
    velmora::test::FakeAvTransport dev;  // last: stopped before the rest goes
};

enum class Sent { Milliseconds, WholeSeconds };
std::ostream& operator<<(std::ostream& os, Sent s) {
    return os << (s == Sent::Milliseconds ? "milliseconds" : "whole seconds");
}

// One whole-second and one millisecond member at true offsets from the
// track's clock. Checks come a second apart and begin early in the
// whole-second member's second, so that without timed steps the readings
// of a member running ahead stay within 200 ms of each other.
struct MixedRow {
    const char* name;
    long long whole_offset, fine_offset;
    bool refuses_milliseconds;  // the whole-second member
    bool step_phase_shifts;     // its reports lag 600 ms more in every other timing
    // The member sought, the Seeks it is sent (a refused one too) and
    // whether one of them moved it.
    const char* sought;
    std::vector<Sent> seeks;
    bool moved;
};

void PrintTo(const MixedRow& row, std::ostream* os) {
    *os << row.name;
}

class DriftMonitorMixedGroup : public ::testing::TestWithParam<MixedRow> {};

TEST_P(DriftMonitorMixedGroup, IsJudgedOnTimedStepsAndLandsWithinTheThreshold) {
    const auto& row = GetParam();
    auto timings = multizone::test::short_timings();
    timings.drift = {core::Millis{0}, core::Millis{1000}, core::Millis{60000}};
    timings.tick_timeout = core::Millis{1500};
    multizone::test::GroupRig rig(devices::kBluosPort, timings);
    // The track is 20 s in when the monitor starts.
    const auto t0 = Clock::now() - std::chrono::milliseconds(20000);
    // The fine member is read in bursts: a check with its first timing, then
    // the second timing once the whole-second member's steps are pinned.
    Clock::time_point last_read{};
    std::size_t bursts = 0;
    ScriptedMember whole(t0, true, row.whole_offset, row.refuses_milliseconds);
    ScriptedMember fine(t0, false, row.fine_offset, false, [&] {
        if (Clock::now() - last_read > 500ms && row.step_phase_shifts)
            whole.report_lag = ++bursts % 2 ? 600 : 0;
        last_read = Clock::now();
    });
    const std::vector<SyncTarget> targets{{"w", "Whole", renderers::Family::Upnp,
                                           velmora::test::record_url(whole.dev.control_url()), "127.0.0.1"},
                                          {"f", "Fine", renderers::Family::Upnp,
                                           velmora::test::record_url(fine.dev.control_url()), "127.0.0.1"}};
    auto profiles = std::make_shared<SharedSyncProfiles>();
    MemoryFile file;
    Running running(rig, targets, profiles, file, 600);
    // The first reading and two checks done (the third has begun).
    ASSERT_TRUE(velmora::test::eventually([&] { return whole.transport_reads() >= 4; }, 120s));
    ASSERT_TRUE(running.stop());
    std::vector<std::string> targets_sent;
    std::vector<Sent> sent;
    for (auto* m : {&whole, &fine})
        for (const auto& b : m->dev.bodies("Seek")) {
            const auto open = b.find("<Target>") + 8;
            targets_sent.push_back(b.substr(open, b.find("</Target>") - open));
            sent.push_back(targets_sent.back().find('.') == std::string::npos ? Sent::WholeSeconds
                                                                              : Sent::Milliseconds);
        }
    EXPECT_EQ(sent, row.seeks) << ::testing::PrintToString(targets_sent);
    if (row.sought) {
        auto& sought = std::string(row.sought) == "w" ? whole : fine;
        EXPECT_EQ(sought.dev.bodies("Seek").size(), sent.size());
    }
    // Where the members truly are: within the threshold after one correction.
    const long long apart = whole.offset - fine.offset;
    if (row.moved)
        EXPECT_LE(std::abs(apart), 200) << apart;
    else
        EXPECT_EQ(apart, row.whole_offset - row.fine_offset);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DriftMonitorMixedGroup,
    ::testing::Values(
        // Read just after the whole second, 600 ms ahead looks like 0 to 200 ms.
        MixedRow{"CoarseAhead", 600, 0, false, false, "f", {Sent::Milliseconds}, true},
        MixedRow{"CoarseBehind", 0, 600, false, false, "w", {Sent::Milliseconds}, true},
        MixedRow{"InStep", 0, 100, false, false, nullptr, {}, false},
        // The two timings disagree: neither is trusted.
        MixedRow{"StepPhaseShifts", 0, 0, false, true, nullptr, {}, false},
        // Refused, then the nearest second, about 150 ms off.
        MixedRow{
            "RefusedNearASecond", 0, 850, true, false, "w", {Sent::Milliseconds, Sent::WholeSeconds}, true},
        // Refused; every second is about 400 ms off: nothing more is sent.
        MixedRow{"RefusedMidSecond", 0, 600, true, false, "w", {Sent::Milliseconds}, false}),
    [](const ::testing::TestParamInfo<MixedRow>& info) { return std::string(info.param.name); });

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
        {"a", "Kitchen", renderers::Family::Upnp, velmora::test::record_url(a.control_url()), "127.0.0.1"},
        {"b", "Hall", renderers::Family::Upnp, velmora::test::record_url(b.control_url()), "127.0.0.1"},
        {"s", "Study", renderers::Family::Upnp, velmora::test::record_url(stopped.control_url()),
         "127.0.0.1"},
        {"p", "Porch", renderers::Family::Upnp, velmora::test::record_url(paused.control_url()),
         "127.0.0.1"}};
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
