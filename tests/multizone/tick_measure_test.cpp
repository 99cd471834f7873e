// Latency measurement: position reads, tick polls against scripted
// renderers, and the conversion of measurements into offsets.
#include "multizone/tick_measure.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "group_rig.hpp"
#include "support/captured_log.hpp"
#include "support/checked_url.hpp"
#include "support/fake_avtransport.hpp"

namespace velmora::multizone {
namespace {

using velmora::test::FakeAvTransport;

// The search resumes one character after each hit, so overlapping matches are counted too: "aa" is
// found twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

TEST(MeasureOffsets, TicksAndSingleReadingsGiveTheLagBehindTheMostAdvancedMember) {
    // A member's lag is its wall time minus its position: A gives 250 - 4000 = -3750 and B 650 -
    // 4000 = -3350. The smallest lag is the reference and gets 0, so B is 400 ms behind.
    EXPECT_EQ(offsets_from_ticks({{"A", "A", 250, 4000}, {"B", "B", 650, 4000}}),
              (SyncOffsets{{"A", 0}, {"B", 400}}));
    // Walls and positions both differ here: the lags are -100, -2900 and -1700, so B is the
    // reference and A and C trail it by 2800 and 1200.
    EXPECT_EQ(offsets_from_ticks({{"A", "A", 900, 1000}, {"B", "B", 100, 3000}, {"C", "C", 300, 2000}}),
              (SyncOffsets{{"A", 2800}, {"B", 0}, {"C", 1200}}));
    EXPECT_TRUE(offsets_from_ticks({}).empty());
    // Positions read together need no wall time: the largest is the reference, and 12000 - 11600
    // leaves B 400 ms behind.
    EXPECT_EQ(offsets_from_positions(
                  {{"A", "A", renderers::Family::Upnp, 12000}, {"B", "B", renderers::Family::Upnp, 11600}}),
              (SyncOffsets{{"A", 0}, {"B", 400}}));
    EXPECT_TRUE(offsets_from_positions({}).empty());
}

// Two ticks settle the result and the samples are then ignored; with fewer ticks, two samples take
// over. A lone reading has nothing to be compared with, so the answer is nullopt, not an empty set
// of offsets.
TEST(MeasureOffsets, DecisionTable) {
    const std::vector<TickResult> two_ticks{{"A", "A", 250, 4000}, {"B", "B", 650, 4000}};
    const std::vector<TickResult> one_tick{{"A", "A", 250, 4000}};
    const std::vector<PositionSample> two_samples{{"A", "A", renderers::Family::Upnp, 12000},
                                                  {"B", "B", renderers::Family::Upnp, 11600}};
    const std::vector<PositionSample> one_sample{{"A", "A", renderers::Family::Upnp, 12000}};
    struct Case {
        std::vector<TickResult> ticks;
        std::vector<PositionSample> samples;
        std::optional<SyncOffsets> offsets;
    };
    // In the second row the samples alone would put A 9000 ms behind B, so the expected 0 and 400
    // can only come from the ticks.
    const Case cases[] = {
        {two_ticks, {}, SyncOffsets{{"A", 0}, {"B", 400}}},
        {two_ticks,
         {{"A", "A", renderers::Family::Upnp, 0}, {"B", "B", renderers::Family::Upnp, 9000}},
         SyncOffsets{{"A", 0}, {"B", 400}}},
        {one_tick, two_samples, SyncOffsets{{"A", 0}, {"B", 400}}},
        {{}, two_samples, SyncOffsets{{"A", 0}, {"B", 400}}},
        {one_tick, one_sample, std::nullopt},
        {{}, {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(offsets_from_measurement(c.ticks, c.samples), c.offsets)
            << c.ticks.size() << "/" << c.samples.size();
}

TEST(TickPoll, TheFirstIncreaseIsTheTick) {
    multizone::test::GroupRig rig;
    FakeAvTransport dev;
    dev.set_rel_times({"0:00:04", "0:00:04", "0:00:04", "0:00:05"});
    const SyncTarget t{"tick", "Ticker", renderers::Family::Upnp,
                       velmora::test::record_url(dev.control_url()), "127.0.0.1"};
    auto r = rig.run(poll_for_tick(rig.io, t, std::chrono::steady_clock::now()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->position_ms, 5000u);
    EXPECT_EQ(r->renderer_id, "tick");
    // The step came after the last read of 4 s was sent, two waits in.
    EXPECT_GE(r->wall_ms, 2u * static_cast<std::uint64_t>(rig.t.tick_poll.count()));
    EXPECT_FALSE(r->repeatable);  // it never steps again: nothing confirms the tick
    EXPECT_NE(velmora::test::captured_text_log().find(
                  "[Sync] MEASURE: tick detected for 'Ticker': 4000ms → 5000ms at wall="),
              std::string::npos);
}

TEST(TickPoll, WholeSecondPositionsArePinnedAtTheNextStepsAndCheckedTwice) {
    // A renderer that reports whole seconds: its clock stands 437 ms ahead
    // of the common start. Read every 10 ms around its next two steps, the
    // tick pins that clock to within its own tolerance; a second step that
    // comes late, or never, leaves the measurement unconfirmed.
    using namespace std::chrono_literals;
    using Ms = std::chrono::milliseconds;
    // third_step_late delays the change to 3 s, and stalls_after_the_first_step holds the clock at
    // 1999 ms so that 2 s is never shown.
    struct Case {
        std::string name;
        Ms third_step_late;
        bool stalls_after_the_first_step;
        bool repeatable;
    };
    const Case cases[] = {
        {"steady", 0ms, false, true},
        {"a later step out of time", 250ms, false, false},
        {"stalled after the first step", 0ms, true, false},
    };
    for (const auto& c : cases) {
        auto timings = multizone::test::short_timings();
        // With 437 ms already on the clock, the steps to 1, 2 and 3 s fall 563, 1563 and 2563 ms
        // after the start. The timeout has to lie beyond the third, even when that comes 250 ms
        // late at 2813 ms.
        timings.tick_timeout = Ms{3000};
        timings.tick_fine_slack = Ms{400};
        multizone::test::GroupRig rig(devices::kBluosPort, timings);
        FakeAvTransport dev;
        const auto start = std::chrono::steady_clock::now();
        const auto origin = start - 437ms;
        dev.set_rel_time_source([&c, origin] {
            auto t = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - origin);
            if (c.stalls_after_the_first_step) t = std::min(t, Ms{1999});
            // Holding at 2500 ms keeps the reported clock from running backwards when the delay
            // sets in: at 2600 ms the subtraction alone would give 2350. With a delay of 250 ms
            // the text changes to 3 s when this clock stands at 3250 ms.
            if (t > 2500ms) t = std::max(Ms{2500}, t - c.third_step_late);
            // The integer division drops the fraction, so 1999 ms still reads 0:00:01.
            return fmt::format("0:00:{:02}", t.count() / 1000);
        });
        const SyncTarget target{"w", "Whole", renderers::Family::Upnp,
                                velmora::test::record_url(dev.control_url()), "127.0.0.1"};
        auto r = rig.run(poll_for_tick(rig.io, target, start));
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->repeatable, c.repeatable) << c.name;
        if (!c.repeatable) continue;
        EXPECT_EQ(r->position_ms % 1000, 0u) << c.name;
        // Both values are made signed before subtracting because the expected lag is negative: a
        // step to 1000 ms seen at wall 563 gives -437, the head start set above.
        const std::int64_t lag =
            static_cast<std::int64_t>(r->wall_ms) - static_cast<std::int64_t>(r->position_ms);
        EXPECT_LE(std::abs(lag - (-437)), static_cast<std::int64_t>(r->tolerance_ms))
            << c.name << ": lag " << lag << " ms, tolerance " << r->tolerance_ms << " ms";
    }
}

TEST(MeasureOffsets, AnUnconfirmedTickIsNamed) {
    std::vector<TickResult> ticks{{"A", "A", 250, 4000}, {"B", "B", 650, 4000}};
    EXPECT_EQ(unrepeatable_tick(ticks), nullptr);
    // Ticks built without the flag count as repeatable, so clearing it on B alone must single out
    // B.
    ticks[1].repeatable = false;
    ASSERT_NE(unrepeatable_tick(ticks), nullptr);
    EXPECT_EQ(unrepeatable_tick(ticks)->renderer_id, "B");
}

TEST(TickPoll, APausedSilentOrPathlessRendererTimesOut) {
    multizone::test::GroupRig rig;
    FakeAvTransport paused;
    // A position that stays at 4 s can be read but never increases, which is why the log checked
    // below ends with last_pos=Some(4000).
    paused.set_rel_times({"0:00:04"});
    const SyncTarget a{"p", "Paused One", renderers::Family::Upnp,
                       velmora::test::record_url(paused.control_url()), "127.0.0.1"};
    const SyncTarget b{"s", "Silent One", renderers::Family::Upnp,
                       velmora::test::record_url("http://127.0.0.1:9/ctl"), "127.0.0.1"};
    const SyncTarget c{"n", "Pathless One", renderers::Family::Raat, std::nullopt, "127.0.0.1"};
    // Members that time out are left out of the result, not returned with a zero position that
    // would distort the offsets.
    auto ticks = rig.run(measure_tick_transitions(rig.io, {a, b, c}));
    EXPECT_TRUE(ticks.empty());
    const auto log = velmora::test::captured_text_log();
    EXPECT_NE(log.find("[Sync] MEASURE: tick timeout for 'Paused One' after 600ms ("), std::string::npos);
    EXPECT_NE(log.find("failures, last_pos=Some(4000))"), std::string::npos);
    EXPECT_NE(log.find("tick timeout for 'Silent One' after 600ms"), std::string::npos);
    EXPECT_EQ(occurrences(log, "failed for 'Silent One' (transport=upnp)"), 3u);  // only the first three
    EXPECT_NE(
        log.find(
            "[Sync] position poll skipped for 'Pathless One' — no AVTransport URL (transport_type='raat')"),
        std::string::npos);
    EXPECT_GT(occurrences(log, "position poll skipped for 'Pathless One'"), 1u);  // on every poll
}

TEST(PositionReads, AllAtOnceInTargetOrderWithoutTheFailedOnes) {
    multizone::test::GroupRig rig;
    FakeAvTransport a, b;
    // Fractions of a second are kept when the device reports them: 0:00:11.600 becomes 11600.
    a.set_rel_times({"0:00:12.000"});
    b.set_rel_times({"0:00:11.600"});
    // The targets are not in id order and the failing one stands in the middle, so the result
    // shows that the order given is kept around a gap.
    auto samples = rig.run(poll_all_positions(
        rig.io,
        {{"b", "B", renderers::Family::Upnp, velmora::test::record_url(b.control_url()), "127.0.0.1"},
         {"x", "X", renderers::Family::Upnp, velmora::test::record_url("http://127.0.0.1:9/c"), "127.0.0.1"},
         {"a", "A", renderers::Family::Upnp, velmora::test::record_url(a.control_url()), "127.0.0.1"}}));
    EXPECT_EQ(samples, (std::vector<PositionSample>{{"b", "B", renderers::Family::Upnp, 11600},
                                                    {"a", "A", renderers::Family::Upnp, 12000}}));
}

}  // namespace
}  // namespace velmora::multizone
