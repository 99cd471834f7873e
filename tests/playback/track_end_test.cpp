// Which concluded track ends reach the page, on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "playback/fakes.hpp"
#include "playback/plain_advance_confirm.hpp"
#include "playback/setnext_boundary.hpp"
#include "playback/track_end.hpp"
#include "playback/transport_events.hpp"

namespace velmora::playback {
namespace {

using std::chrono::milliseconds;

// Checks which track ends are emitted, using the boolean each call returns and the events recorded
// by the fake page. Tests move time forward by hand, so each window is probed at its last refusing
// millisecond and its first passing one. Marks, holds and verifications are kept per renderer id,
// and one id can be blocked by several rules at once. The closing race test builds its own objects
// on the real clock, because it needs two threads.
struct TrackEndTest : ::testing::Test, test::Bench {
    std::size_t ended() { return page.events_named("renderer-track-ended").size(); }
};

TEST_F(TrackEndTest, SuppressedForTenSecondsAfterUserStopOrPause) {
    struct Case {
        bool stop;
        milliseconds after;
        bool emitted;
    };
    for (auto c : {Case{false, milliseconds(9900), false}, Case{false, milliseconds(10000), true},
                   Case{true, milliseconds(9999), false}, Case{true, milliseconds(10000), true}}) {
        // Gives each case an id of its own, such as r9900p or r10000s, so no mark left by one case
        // can decide the next.
        const std::string id = "r" + std::to_string(c.after.count()) + (c.stop ? "s" : "p");
        c.stop ? marks.note_user_stop(id) : marks.note_user_pause(id);
        clock.advance(c.after);
        // The window is half open: 9999 ms after the stop is still suppressed, 10000 ms is not.
        EXPECT_EQ(marks.emit_renderer_track_ended(id, "state", std::nullopt), c.emitted) << id;
    }
}

TEST_F(TrackEndTest, HeldWhileAHaltIsBeingSentAndFreeOnceARefusedOneIsAnswered) {
    // Two halts of one renderer in flight at once: the end waits for both.
    marks.hold_for_user_halt("r");
    marks.hold_for_user_halt("r");
    EXPECT_FALSE(marks.emit_renderer_track_ended("r", "state", std::nullopt));
    // Holds are counted, not flagged: two were taken, so one release leaves the renderer held.
    marks.release_user_halt_hold("r");
    EXPECT_FALSE(marks.emit_renderer_track_ended("r", "state", std::nullopt));
    EXPECT_TRUE(marks.emit_renderer_track_ended("other", "state", std::nullopt));
    marks.release_user_halt_hold("r");
    // Passes with no time gone by, which shows that the refused ends above left no deduplication
    // stamp.
    EXPECT_TRUE(marks.emit_renderer_track_ended("r", "state", std::nullopt));
}

TEST_F(TrackEndTest, DeduplicatedWithinFifteenSecondsOfTheLastEmittedEnd) {
    EXPECT_TRUE(marks.emit_renderer_track_ended("a", "state", 200));
    clock.advance(milliseconds(14000));
    EXPECT_FALSE(marks.emit_renderer_track_ended("a", "timer", 200));
    clock.advance(milliseconds(999));  // dropped calls do not move the window
    EXPECT_FALSE(marks.emit_renderer_track_ended("a", "timer", 200));
    clock.advance(milliseconds(1));
    // 14000 + 999 + 1 = 15000 ms after the first end. Had the drop at 14000 restarted the window,
    // this call would be refused.
    EXPECT_TRUE(marks.emit_renderer_track_ended("a", "timer", 200));
    marks.clear_track_end_marks("a");
    EXPECT_TRUE(marks.emit_renderer_track_ended("a", "state", std::nullopt));
    EXPECT_EQ(ended(), 3u);
}

TEST_F(TrackEndTest, HeldBackWhileASetNextVerificationIsYoungAndNotStamped) {
    ASSERT_TRUE(verifications.try_begin_setnext_verification("a"));
    EXPECT_FALSE(marks.emit_renderer_track_ended("a", "state", std::nullopt));
    // At 7000 ms the verification stops holding ends back, but its mark stays until it is ended
    // explicitly.
    clock.advance(milliseconds(7000));
    EXPECT_TRUE(
        marks.emit_renderer_track_ended("a", "state", std::nullopt));  // no stamp from the dropped one
    EXPECT_FALSE(verifications.try_begin_setnext_verification("a"));   // old mark still blocks
    verifications.end_setnext_verification("a");
    EXPECT_TRUE(verifications.try_begin_setnext_verification("a"));
}

TEST_F(TrackEndTest, PayloadCarriesDurationAndWallTimeOnlyWhenKnown) {
    marks.emit_renderer_track_ended("never-started", "state", std::nullopt);
    marks.mark_track_started("b");
    clock.advance(milliseconds(61234));
    // The duration is the caller's 61; the wall time is measured from mark_track_started.
    marks.emit_renderer_track_ended("b", "timer", 61);
    EXPECT_EQ(page.events_named("renderer-track-ended"),
              (std::vector<std::string>{
                  R"({"rendererId":"never-started","source":"state"})",
                  R"({"durationSecs":61,"rendererId":"b","source":"timer","wallElapsedMs":61234})"}));
    EXPECT_EQ(report.log, (std::vector<std::string>{"end never-started", "end b"}));
}

TEST_F(TrackEndTest, StoppedWallClockRuleFiresWithinThreeSecondsOfTheDuration) {
    marks.mark_track_started("a");
    // The threshold is 200000 - 3000 = 197000 ms, so this is one millisecond short.
    clock.advance(milliseconds(196999));
    EXPECT_FALSE(marks.stopped_wall_clock_advance("a", "STOPPED", 0, 200000, 0));
    clock.advance(milliseconds(1));
    EXPECT_FALSE(marks.stopped_wall_clock_advance("a", "PLAYING", 0, 200000, 0));
    EXPECT_FALSE(marks.stopped_wall_clock_advance("a", "STOPPED", 0, 0, 0));
    EXPECT_TRUE(marks.stopped_wall_clock_advance("a", "STOPPED", 0, 200000, 0));
    EXPECT_EQ(
        page.events_named("renderer-track-ended"),
        std::vector<std::string>{
            R"({"durationSecs":200,"rendererId":"a","source":"stopped-wall-clock","wallElapsedMs":197000})"});
    // Never started: only durations up to the slack qualify.
    EXPECT_TRUE(marks.stopped_wall_clock_advance("c", "STOPPED", 0, 3000, 0));
    // With no start mark, elapsed time counts as zero, and 3001 - 3000 leaves 1 ms to wait.
    EXPECT_FALSE(marks.stopped_wall_clock_advance("d", "STOPPED", 0, 3001, 0));
}

TEST_F(TrackEndTest, UserStopCancelsAdvanceGenerations) {
    generations.allocate_setnext_generation("a");
    const auto g = generations.claim_plain_advance("a");
    marks.note_user_stop("a");
    // False means there was nothing left to clear: the stop had already removed the generation.
    EXPECT_FALSE(generations.clear_setnext_generation("a"));
    EXPECT_FALSE(generations.plain_advance_generation_matches("a", g));
    EXPECT_EQ(report.log, std::vector<std::string>{"stop a"});
}

TEST(TrackEndRace, TwoWatchersEndingOneTrackAtOnceEmitOnce) {
    RealSteadyClock clock;
    test::FakePage page;
    TransportEventEmitter emitter{page, nullptr, nullptr};
    SetNextVerifications verifications{clock};
    TrackEndBookkeeping marks{clock, emitter, verifications, nullptr};
    for (int round = 0; round < 200; ++round) {
        // A reused id would still be inside the previous round's 15-second window, and neither
        // thread would emit.
        const std::string id = "r" + std::to_string(round);
        std::atomic<int> go{0}, emitted{0};
        auto watcher = [&] {
            go.fetch_add(1);
            // Both threads spin until the other has arrived, so the two calls overlap as closely
            // as possible. Checking for an earlier end and stamping the new one must be one step,
            // or both could pass.
            while (go.load() < 2) {
            }
            if (marks.emit_renderer_track_ended(id, "state", std::nullopt)) emitted.fetch_add(1);
        };
        std::jthread a(watcher), b(watcher);
        // Joined by hand because the count is read before the jthread destructors run.
        a.join();
        b.join();
        ASSERT_EQ(emitted.load(), 1) << round;
    }
}

}  // namespace
}  // namespace velmora::playback
