// The exclusive wall-clock timer and the deferred monitor starts, on a fake
// clock against scripted output-engine flags.
#include <gtest/gtest.h>

#include "playback/exclusive_advance_timer.hpp"
#include "playback/fakes.hpp"
#include "playback/track_end.hpp"
#include "playback/transport_events.hpp"
#include "playback/transport_monitors.hpp"
#include "support/captured_log.hpp"
#include "support/checked_url.hpp"

namespace velmora::playback {
namespace {

using std::chrono::milliseconds;
using Flags = ExclusivePlaybackFlags;

// These are the snapshots the scripts below are built from, one for each timer tick of 3 s, so
// tick n falls at 3n seconds. kPaused differs from kNothing only in playback_started, which
// separates an output that went quiet from one that never began; kEnded is the only one with the
// engine's own end flag.
constexpr Flags kPlaying{.is_playing = true, .playback_started = true};
constexpr Flags kBuffering{.is_playing = true, .is_buffering = true, .playback_started = true};
constexpr Flags kPaused{.playback_started = true};
constexpr Flags kEnded{.ended = true, .playback_started = true};
constexpr Flags kNothing{};

// One snapshot per tick; once the script is used up the task is aborted.
class ScriptedOutput final : public ExclusiveOutput {
  public:
    std::vector<Flags> ticks;
    std::stop_source stop;
    std::size_t taken = 0;
    // Set before the run by a test that wants the failure event to carry a sample rate and a
    // format change.
    std::optional<ExclusiveFormatTransition> transition;
    void exclusive_stop() override {}
    core::Status start_local_native_exclusive(const std::string&, const renderers::Renderer&, std::uint32_t,
                                              std::uint32_t, bool) override {
        return {};
    }
    // The call after the last scripted tick requests the stop and repeats the last snapshot, so
    // the timer sees no sudden change as it is aborted. That extra snapshot leaves no entry in the
    // report: ten kNothing ticks give ten PAUSED_PLAYBACK entries, not eleven.
    ExclusivePlaybackFlags snapshot_exclusive_state() override {
        if (taken >= ticks.size()) {
            stop.request_stop();
            return ticks.empty() ? Flags{} : ticks.back();
        }
        return ticks[taken++];
    }
    std::optional<ExclusiveFormatTransition> last_exclusive_transition() override { return transition; }
};

std::vector<Flags> repeat(Flags f, std::size_t n) {
    return std::vector<Flags>(n, f);
}
// The left side is taken by value and extended, so the parts of a script can be chained without
// changing one another.
std::vector<Flags> operator+(std::vector<Flags> a, const std::vector<Flags>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct ExclusiveTimerTest : ::testing::Test, test::Bench {
    ScriptedOutput output;
    ExclusiveAdvanceTimer timer{{output, emitter, marks, clock, &report}};
    int exits = 0;
    // Stays at -1 when the exit callback never ran, a value that since_start() can't give here.
    core::Millis exited_at{-1};

    // The stop token belongs to the output, so a script that runs out ends the run even if the
    // timer would go on. The callback runs only when the task finishes by itself, which is how
    // exits tells a finish from an abort.
    void run(std::uint32_t duration_secs) {
        timer.run("local", duration_secs, output.stop.get_token(), [&] {
            ++exits;
            exited_at = clock.since_start();
        });
    }
    // Flattens each event to its name and the values present, in the fixed key order below; an
    // absent key leaves no gap. Text goes in unquoted and numbers as dumped, so an end event reads
    // "renderer-track-ended exclusive 180", or stops after the source when it has no duration.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (auto& [n, p] : page.listener_events) {
            std::string line = n;
            for (const char* key : {"state", "source", "durationSecs", "reason"})
                if (p.contains(key))
                    line += " " + (p[key].is_string() ? p[key].get<std::string>() : p[key].dump());
            out.push_back(line);
        }
        return out;
    }
    // The prefix "state local " is 12 characters long, and cutting it off leaves the bare state.
    // Other report entries, such as "end" and "close", are skipped.
    std::vector<std::string> states_recorded() {
        std::vector<std::string> out;
        for (auto& l : report.log)
            if (l.starts_with("state local ")) out.push_back(l.substr(12));
        return out;
    }
};

TEST_F(ExclusiveTimerTest, EngineEndFlagEndsTheTrackOnceAndTheTaskExitsSixSecondsLater) {
    // 59 playing ticks reach 177 s, and tick 60 is the first ended one. The exit comes at tick 62,
    // so the last two ended ticks are never read and the script doesn't cause the stop.
    output.ticks = repeat(kPlaying, 59) + repeat(kEnded, 5);
    run(180);
    EXPECT_EQ(events(), (std::vector<std::string>{"renderer-track-ended exclusive 180",
                                                  "transport-state-changed STOPPED"}));
    EXPECT_EQ(exits, 1);
    // First ended tick at 180 s, exit at the third ended tick.
    EXPECT_EQ(exited_at, milliseconds(186000));
    EXPECT_EQ(report.log.back(), "close local");
}

TEST_F(ExclusiveTimerTest, WallClockEndWaitsUntilTheOutputStopsPlaying) {
    // Still playing at 182 s and after; paused at 189 s without the end flag.
    output.ticks = repeat(kPlaying, 62) + repeat(kPaused, 3);
    run(180);
    EXPECT_EQ(events(), (std::vector<std::string>{"renderer-track-ended exclusive-timer 180",
                                                  "transport-state-changed STOPPED"}));
    EXPECT_EQ(exits, 0) << "an unfinished output keeps the task until it is aborted";
    EXPECT_NE(velmora::test::captured_text_log().find(
                  "[ExclusiveEvidence] local timer EOS after 189s (duration=180s) — playback had started"),
              std::string::npos);
}

TEST_F(ExclusiveTimerTest, OutputThatNeverStartsIsReportedOnceAtTwelveSeconds) {
    output.transition = ExclusiveFormatTransition{96000, 24, true};
    output.ticks = repeat(kNothing, 10);
    run(180);
    EXPECT_EQ(events(),
              (std::vector<std::string>{"exclusive-playback-start-failed " + std::string(kNeverStartedReason),
                                        "transport-state-changed STOPPED"}));
    const auto failed = page.events_named("exclusive-playback-start-failed");
    // Must stop the test on failure, since the next line indexes the first event.
    ASSERT_EQ(failed.size(), 1u);
    const auto payload = core::parse_json(failed[0]).value();
    EXPECT_EQ(payload["sampleRate"], 96000);
    EXPECT_EQ(payload["formatTransition"], true);
    // Reported at the fourth tick (12 s); the missing engine reads as paused at every tick.
    EXPECT_EQ(
        states_recorded(),
        (std::vector<std::string>{"PAUSED_PLAYBACK", "PAUSED_PLAYBACK", "PAUSED_PLAYBACK", "PAUSED_PLAYBACK",
                                  "STOPPED", "PAUSED_PLAYBACK", "PAUSED_PLAYBACK", "PAUSED_PLAYBACK",
                                  "PAUSED_PLAYBACK", "PAUSED_PLAYBACK", "PAUSED_PLAYBACK"}));
}

TEST_F(ExclusiveTimerTest, WithoutDurationOnlyTheEngineEndsTheTrack) {
    // The 110 ticks before the end flag cover 330 s, of which 300 s are paused, and with a
    // duration of 0 none of that ends the track. The three ended ticks are just enough for the
    // task to finish by itself.
    output.ticks = repeat(kPlaying, 10) + repeat(kPaused, 100) + repeat(kEnded, 3);
    run(0);
    EXPECT_EQ(events(), (std::vector<std::string>{"renderer-track-ended exclusive",
                                                  "transport-state-changed STOPPED"}));
    EXPECT_EQ(exits, 1);
}

TEST_F(ExclusiveTimerTest, BufferingIsRecordedAsPausedAndPlayingAgainOnResume) {
    // PLAYING is recorded on a change only, while PAUSED_PLAYBACK is recorded at each buffering
    // tick: six ticks give four entries.
    output.ticks = {kPlaying, kPlaying, kBuffering, kBuffering, kPlaying, kPlaying};
    run(180);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(states_recorded(),
              (std::vector<std::string>{"PLAYING", "PAUSED_PLAYBACK", "PAUSED_PLAYBACK", "PLAYING"}));
}

struct DeferredStartTest : ::testing::Test, test::Bench {
    test::FakeMonitorTasks tasks;
    TransportMonitors monitors{registry, tasks, marks, nullptr};
};

TEST_F(DeferredStartTest, StartsRunAsTheirOwnTasks) {
    renderers::Renderer r;
    r.id = "R";
    r.control_url = velmora::test::record_url("http://192.0.2.9/AVT");
    // Needed before the deferred start runs: the caller passes just an id and a length, and the
    // control address checked below comes from this entry. The exclusive start for "local" works
    // without one.
    registry.lock_or_terminate()->renderers["R"] = r;
    monitors.spawn_local_file_monitor("R", 200, "play_local_file");
    monitors.spawn_exclusive_evidence_monitor("local", 60);
    EXPECT_TRUE(tasks.transport.empty() && tasks.exclusive.empty()) << "nothing starts on the caller's task";
    ASSERT_EQ(tasks.deferred.size(), 2u);
    // Running the stored starts by hand stands for the task runner; until then neither monitor
    // list may have an entry.
    for (auto& start : tasks.deferred) start();
    ASSERT_EQ(tasks.transport.size(), 1u);
    EXPECT_EQ(renderers::url_text(tasks.transport[0].start.control_url), "http://192.0.2.9/AVT");
    EXPECT_EQ(tasks.transport[0].start.duration_secs, 200u);
    // The fake stores the exit callback without calling it, so the monitor still counts as
    // running.
    EXPECT_TRUE(monitors.has_transport_monitor("R"));
    ASSERT_EQ(tasks.exclusive.size(), 1u);
    EXPECT_EQ(tasks.exclusive[0].renderer_id, "local");
}

}  // namespace
}  // namespace velmora::playback
