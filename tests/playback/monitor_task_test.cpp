// The transport monitor task and the SetNext boundary verification on a
// fake clock against scripted renderer answers.
#include <gtest/gtest.h>

#include "playback/boundary_verifier.hpp"
#include "playback/fakes.hpp"
#include "playback/plain_advance_confirm.hpp"
#include "playback/playback_engine.hpp"
#include "playback/retry_engine.hpp"
#include "playback/track_end.hpp"
#include "playback/transport_events.hpp"
#include "playback/transport_monitor_task.hpp"
#include "support/checked_url.hpp"
#include "support/eventually.hpp"

#include <thread>

namespace velmora::playback {
namespace {

using std::chrono::milliseconds;

// Records what the monitor passes on instead of verifying it. The two calls differ in one effect:
// a spawned verification leaves the staged track in the registry, a reported hand-over removes it.
class RecordingHandOff final : public BoundaryHandOff {
  public:
    explicit RecordingHandOff(renderers::RendererState& registry) : registry_(registry) {}
    std::vector<std::string> spawned, reported;
    void spawn_boundary_verification(const std::string& id, const std::optional<renderers::DeviceUrl>&,
                                     const StagedNextTrack& armed, core::SteadyTime) override {
        spawned.push_back(id + " " + armed.renderer_uri);
    }
    void report_device_hand_over(const std::string& id, const std::string& state,
                                 const upnp::PositionInfo& pos, bool) override {
        reported.push_back(id + " " + pos.track_uri + " " + state);
        // Without this the track would still be staged when the hand-over test reaches STOPPED,
        // and the monitor would hand it to the verifier instead of reporting an ordinary track
        // end.
        clear_staged_next_track(registry_, id);
    }

  private:
    renderers::RendererState& registry_;
};

class Radio final : public RadioSessionFlag {
  public:
    int waiting_reads = 0;
    // Each read uses up one count, including those that answer false. With 2 the answers are true,
    // true, false; with the initial 0 they are false from the start.
    bool radio_session_waiting() override { return waiting_reads-- > 0; }
};

// The bench supplies the emitter, marks, registry, clock, report and page. The task is built from
// these and from control, hand_off and radio, so it has to be declared after them.
struct MonitorTaskTest : ::testing::Test, test::Bench {
    test::FakeControl control;
    RecordingHandOff hand_off{registry};
    Radio radio;
    TransportMonitorTask task{{emitter, marks, registry, control, clock, &report, &radio, &hand_off}};
    int exits = 0;

    // Scripts one answer per state poll. The last answer repeats once the list is used up, so a
    // closing STOPPED also serves the idle polls that follow. The single position is 1 s into a
    // 200 s track.
    void states(std::vector<std::string> s) {
        control.states.clear();
        for (auto& x : s) control.states.push_back(core::Result<std::string>(x));
        upnp::PositionInfo p;
        p.track_uri = "http://h/now.flac";
        p.rel_time_ms = 1000;
        p.track_duration_ms = 200000;
        control.positions = {p};
    }
    // Runs the whole monitor on the test's own thread and returns when it has ended, with the fake
    // clock supplying the time. The default start has duration 0 and timer mode off, so the polled
    // states alone decide when the track ends.
    void run(TransportMonitorStart start = {"R", velmora::test::record_url("http://192.0.2.9/AVT"), 0, false,
                                            false}) {
        task.run(start, {}, [this] { ++exits; });
    }
    // Adds the state to transport-state-changed entries only, so a list of names shows the order
    // of states without whole payloads.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (auto& [n, p] : page.listener_events)
            out.push_back(n == "transport-state-changed" ? n + " " + p["state"].get<std::string>() : n);
        return out;
    }
};

TEST_F(MonitorTaskTest, PlayingThenStoppedEndsTheTrackOnceAndExitsAfterThreeIdlePolls) {
    states({"PLAYING", "PLAYING", "STOPPED"});
    run();
    // Two PLAYING polls give one state event, because only changes are sent. There is also just
    // one position event: the position is read at 3 s and would be due again at 9 s, but by then
    // the answer is STOPPED.
    EXPECT_EQ(names(),
              (std::vector<std::string>{"transport-state-changed PLAYING", "renderer-position-changed",
                                        "transport-state-changed STOPPED", "renderer-track-ended"}));
    EXPECT_EQ(page.events_named("renderer-track-ended"),
              std::vector<std::string>{R"({"rendererId":"R","source":"state"})"});
    // Polls are 3 s apart: PLAYING at 3 and 6 s, STOPPED at 9, 12 and 15 s. The poll that ends the
    // track counts as the first idle one.
    EXPECT_EQ(clock.since_start(), milliseconds(15000));
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(report.log.back(), "close R");
}

TEST_F(MonitorTaskTest, ArmedNextTrackIsHandedToTheVerifierAndHoldsTheMonitor) {
    {
        // Setting next_stream_url directly in the registry is enough to arm a next track; no
        // SetNext call is made.
        renderers::Renderer r;
        r.id = "R";
        r.next_stream_url = "http://h/next.flac";
        registry.lock_or_terminate()->renderers["R"] = r;
    }
    states({"PLAYING", "STOPPED"});
    run();
    EXPECT_EQ(hand_off.spawned, std::vector<std::string>{"R http://h/next.flac"});
    // With a next track armed, STOPPED may be the gap between two tracks, so the monitor leaves
    // the decision to the verifier and sends no end of its own.
    EXPECT_TRUE(page.events_named("renderer-track-ended").empty());
    // STOPPED at 6 s holds until 13 s; idle polls at 15, 18 and 21 s.
    EXPECT_EQ(clock.since_start(), milliseconds(21000));
}

TEST_F(MonitorTaskTest, RendererPlayingTheArmedTrackWithoutStoppingIsADeviceHandOver) {
    {
        renderers::Renderer r;
        r.id = "R";
        r.next_stream_url = "http://h/next.flac";
        registry.lock_or_terminate()->renderers["R"] = r;
    }
    // These answers fall at 3, 6, 9, 12 and 15 s. The second position, added below, is the one
    // read at 9 s.
    states({"PLAYING", "PLAYING", "PLAYING", "PLAYING", "STOPPED"});
    upnp::PositionInfo next = *control.positions.front();
    next.track_uri = "http://h/next.flac";
    control.positions.push_back(next);
    run();
    // Position polls at 3 s (current track) and 9 s (the armed one, reported as the device's hand-over).
    EXPECT_EQ(hand_off.reported, std::vector<std::string>{"R http://h/next.flac PLAYING"});
    // The position read at 9 s belongs to the armed track and goes to the hand-over report, not to
    // the page.
    EXPECT_EQ(page.events_named("renderer-position-changed").size(), 1u);
    // The armed track is gone: the end of the next track is an ordinary track end.
    EXPECT_TRUE(hand_off.spawned.empty());
    EXPECT_EQ(page.events_named("renderer-track-ended"),
              std::vector<std::string>{R"({"rendererId":"R","source":"state"})"});
}

TEST_F(MonitorTaskTest, StoppedFirstNeverEndsATrackAndPausedKeepsTheMonitor) {
    states({"STOPPED"});
    run();
    // A track end needs a PLAYING seen earlier in the same run; without one, STOPPED merely counts
    // as idle at 3, 6 and 9 s.
    EXPECT_TRUE(page.events_named("renderer-track-ended").empty());
    EXPECT_EQ(clock.since_start(), milliseconds(9000));
    states({"PAUSED_PLAYBACK", "PAUSED_PLAYBACK", "PAUSED_PLAYBACK", "PAUSED_PLAYBACK", "PAUSED_PLAYBACK",
            "PAUSED_PLAYBACK", "STOPPED"});
    // The clock is not reset between the two runs, so the second is measured from here: 6 paused
    // polls take 18 s and 3 idle ones 9 s.
    const auto before = clock.since_start();
    run();
    EXPECT_EQ(clock.since_start() - before, milliseconds(27000));  // 6 paused polls, then 3 idle
    // Covers both runs: the position is not asked for while the renderer is paused or stopped.
    EXPECT_EQ(std::count(control.calls.begin(), control.calls.end(), "GetPositionInfo"), 0);
}

TEST_F(MonitorTaskTest, TimerModeEndsTheTrackByTheWallClock) {
    states({"PLAYING", "STOPPED"});
    // Sets the start that wallElapsedMs is counted from, so it must come before the run.
    marks.mark_track_started("R");
    // In timer mode the renderer is not asked for its state until the time is up. The first
    // scripted answer, PLAYING, is thus still unused at 12 s, and the run ends at 15 s without
    // further idle polls.
    run({"R", velmora::test::record_url("http://192.0.2.9/AVT"), 10, true, false});
    // 12 s is duration + 2: PLAYING there defers; 15 s reports STOPPED.
    EXPECT_EQ(page.events_named("renderer-track-ended"),
              std::vector<std::string>{
                  R"({"durationSecs":10,"rendererId":"R","source":"timer","wallElapsedMs":15000})"});
    EXPECT_EQ(clock.since_start(), milliseconds(15000));
    EXPECT_EQ(exits, 1);
}

TEST_F(MonitorTaskTest, WaitingRadioHoldsTheMonitorAfterTheTimerEnd) {
    states({"STOPPED"});
    radio.waiting_reads = 2;  // two exit checks see the flag set
    // The limit is 3 + 2 = 5 s, and the first poll past it is at 6 s. The checks at 6 and 9 s use
    // up the two reads, and the one at 12 s lets the monitor go.
    run({"R", velmora::test::record_url("http://192.0.2.9/AVT"), 3, true, false});
    EXPECT_EQ(page.events_named("renderer-track-ended").size(), 1u);
    EXPECT_EQ(clock.since_start(), milliseconds(12000));  // end at 6 s, held at 6 and 9 s
    EXPECT_EQ(exits, 1);
}

// Both calls write to one list, so a test also checks that "unreachable" comes before "reachable".
class RecordingReachability final : public RendererReachability {
  public:
    std::vector<std::string> log;
    void renderer_unreachable(const std::string& id, const core::Error& error) override {
        log.push_back("unreachable " + id + ": " + error.message);
    }
    void renderer_reachable(const std::string& id) override { log.push_back("reachable " + id); }
};

TEST_F(MonitorTaskTest, ARendererThatWentAwayIsReportedGoneAndItsStopIsNoTrackEnd) {
    // "E" is a poll the renderer did not answer. A 120 s track (or one of
    // unknown length), last seen at 5 s (or at 118 s: then the silence may
    // well have held its real end). Polls every 3 s.
    struct Case {
        std::string name;
        std::vector<std::string> polls;
        std::uint64_t last_position_ms;
        std::vector<std::string> events;
        std::vector<std::string> reachability;
        std::uint32_t duration_secs = 120;
        // Left empty, the length of the run is not checked; the two cases that are given up set
        // it.
        std::optional<milliseconds> ended_at = std::nullopt;  // the monitor's run
    };
    const std::string unreachable = "unreachable R: connection refused";
    // The closing STOPPED should not be reached. If the monitor polled that far it would log
    // "reachable R", which the cases built with this do not expect.
    const auto never_back = [](int failed) {
        std::vector<std::string> polls{"PLAYING"};
        polls.insert(polls.end(), failed, "E");
        polls.push_back("STOPPED");
        return polls;
    };
    // Three failed polls in a row report the renderer gone and send STOPPED to the page; a single
    // lost poll reports nothing. A later STOPPED ends the track only if the silence could have
    // covered the rest of it. Last seen at 5 s of 120, 115 s were left and a stop at 9 s is too
    // early; last seen at 118 s, 2 s were left and the same stop counts. The giving-up time is 12
    // + 115 + 60 = 187 s, so the next poll, at 189 s, ends the run; with unknown length it is 72
    // s, hence 75 s.
    const std::vector<Case> cases = {
        {"killed and restarted",
         {"PLAYING", "E", "E", "E", "E", "E", "STOPPED"},
         5000,
         {"transport-state-changed PLAYING", "renderer-position-changed", "transport-state-changed STOPPED"},
         {unreachable, "reachable R"}},
        {"one poll lost, then stopped",
         {"PLAYING", "E", "STOPPED"},
         5000,
         {"transport-state-changed PLAYING", "renderer-position-changed", "transport-state-changed STOPPED"},
         {}},
        {"one poll lost at the end of the track",
         {"PLAYING", "E", "STOPPED"},
         118000,
         {"transport-state-changed PLAYING", "renderer-position-changed", "transport-state-changed STOPPED",
          "renderer-track-ended"},
         {}},
        {"back and playing on",
         {"PLAYING", "E", "E", "E", "PLAYING", "STOPPED"},
         118000,
         {"transport-state-changed PLAYING", "renderer-position-changed", "transport-state-changed STOPPED",
          "transport-state-changed PLAYING", "renderer-position-changed", "transport-state-changed STOPPED",
          "renderer-track-ended"},
         {unreachable, "reachable R"}},
        {"gone over the track's end, back stopped",
         {"PLAYING", "E", "E", "E", "STOPPED"},
         118000,
         {"transport-state-changed PLAYING", "renderer-position-changed", "transport-state-changed STOPPED",
          "renderer-track-ended"},
         {unreachable, "reachable R"}},
        // Reported gone at 12 s with 115 s of track left: given up past 187 s.
        {"never back",
         never_back(70),
         5000,
         {"transport-state-changed PLAYING", "renderer-position-changed", "transport-state-changed STOPPED"},
         {unreachable},
         120,
         milliseconds(189000)},
        // A stream of unknown length: given up a minute after it was reported gone.
        {"never back, unknown length",
         never_back(30),
         5000,
         {"transport-state-changed PLAYING", "renderer-position-changed", "transport-state-changed STOPPED"},
         {unreachable},
         0,
         milliseconds(75000)},
    };
    for (const auto& c : cases) {
        // The page and the marks are shared by all cases, so both are cleared; otherwise events
        // and end marks from one case would carry over into the next.
        page.listener_events.clear();
        marks.clear_track_end_marks("R");
        RecordingReachability reachability;
        // The fixture's own task has no reachability listener, so each case builds a monitor that
        // does.
        TransportMonitorTask watched{
            {emitter, marks, registry, control, clock, &report, &radio, &hand_off, &reachability}};
        control.states.clear();
        for (const auto& p : c.polls)
            control.states.push_back(p == "E" ? core::Result<std::string>(core::fail("connection refused"))
                                              : core::Result<std::string>(p));
        upnp::PositionInfo pos;
        pos.track_uri = "http://h/now.flac";
        pos.rel_time_ms = c.last_position_ms;
        // A duration of 0 gives a track length of 0 here and in the start below, which is how a
        // stream of unknown length is described.
        pos.track_duration_ms = std::uint64_t{c.duration_secs} * 1000;
        control.positions = {pos};
        // The clock runs on from case to case, so only the difference is compared.
        const auto began = clock.since_start();
        int ended = 0;
        watched.run({"R", velmora::test::record_url("http://192.0.2.9/AVT"), c.duration_secs, false, false},
                    {}, [&] { ++ended; });
        EXPECT_EQ(names(), c.events) << c.name;
        EXPECT_EQ(reachability.log, c.reachability) << c.name;
        EXPECT_EQ(ended, 1) << c.name;
        if (c.ended_at) {
            EXPECT_EQ(clock.since_start() - began, *c.ended_at) << c.name;
        }
    }
}

TEST_F(MonitorTaskTest, StoppedTaskEmitsNothing) {
    states({"PLAYING"});
    std::stop_source stop;
    // The stop is requested before the run begins, so the PLAYING answer must not reach the page.
    // The exit callback stays uncalled as well: it reports a monitor that ended by itself, not one
    // that was told to stop.
    stop.request_stop();
    task.run({"R", velmora::test::record_url("http://192.0.2.9/AVT"), 0, false, false}, stop.get_token(),
             [this] { ++exits; });
    EXPECT_TRUE(page.listener_events.empty());
    EXPECT_EQ(exits, 0);
}

}  // namespace
}  // namespace velmora::playback

namespace velmora::playback {
namespace {

TEST(PlaybackEngineObject, MonitorRunsOnItsOwnThreadAndEndsItselfWhenIdle) {
    renderers::RendererState registry;
    {
        renderers::Renderer r;
        r.id = "R";
        // begin_track_monitoring is given an id but no address, so the control URL has to be in
        // the registry before the call.
        r.control_url = velmora::test::record_url("http://192.0.2.9/AVT");
        registry.lock_or_terminate()->renderers["R"] = r;
    }
    test::FakePage page;
    test::FakeRegistrar proxy;
    test::FakeControl control;
    control.states = {core::Result<std::string>("STOPPED")};
    test::FakeStore store;
    test::FakeClock clock;
    test::CountingKeepAwake keep_awake;
    // Declared last, the engine is destroyed first, while the fakes it was given references to
    // still exist.
    PlaybackEngine engine({.registry = registry,
                           .page = page,
                           .proxy = proxy,
                           .control = control,
                           .store = store,
                           .clock = clock,
                           .keep_awake = &keep_awake});
    engine.monitors().begin_track_monitoring("R", 200, "play_uri URI load");
    // The monitor polls on another thread, so the test has to wait for the count to reach zero.
    // The checks below then fail with a readable value if it never did.
    velmora::test::eventually([&] { return engine.monitors().active_transport_monitor_count() == 0; });
    EXPECT_EQ(engine.monitors().active_transport_monitor_count(), 0u);
    EXPECT_FALSE(engine.monitors().has_transport_monitor("R"));
    // STOPPED is answered on every poll but is a change only the first time, so the page gets one
    // event.
    EXPECT_EQ(page.events_named("transport-state-changed"),
              std::vector<std::string>{R"({"rendererId":"R","state":"STOPPED"})"});
}

}  // namespace
}  // namespace velmora::playback
