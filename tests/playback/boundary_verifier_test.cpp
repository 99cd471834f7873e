// The SetNext boundary verification on a fake clock.
#include <gtest/gtest.h>

#include "playback/boundary_verifier.hpp"
#include "playback/fakes.hpp"
#include "playback/plain_advance_confirm.hpp"
#include "playback/retry_engine.hpp"
#include "playback/track_end.hpp"
#include "playback/transport_events.hpp"
#include "playback/transport_monitors.hpp"
#include "renderers/peer_policy.hpp"
#include "support/captured_log.hpp"
#include "support/checked_url.hpp"
#include "support/fake_avtransport.hpp"

namespace velmora::playback {
namespace {

using std::chrono::milliseconds;

// The fixture runs the real BoundaryVerifier, retry engine and monitors over scripted fakes, so
// each test sets what the renderer answers, calls verify() and reads back what the page, report,
// executor and monitor tasks recorded. Bench is a base class, so its clock, registry and marks
// exist before the members below are built from them. The members also depend on their order: the
// engine takes the proxy, executor, control, store and counter, and the verifier takes the engine
// and the monitors, so moving one up would hand over an object not yet constructed.
struct VerifierTest : ::testing::Test, test::Bench {
    test::FakeControl control;
    test::FakeRegistrar proxy;
    test::FakeExecutor executor{clock};
    test::FakeStore store;
    OpenHome501Counter counter;
    StrategyRetryEngine engine{registry, proxy, executor, control, store, clock, counter, nullptr};
    test::FakeMonitorTasks tasks;
    TransportMonitors monitors{registry, tasks, marks, nullptr};
    BoundaryVerifier verifier{{emitter, marks, verifications, generations, registry, control, engine,
                               monitors, clock, &report, nullptr}};
    // The closing 180 is the length that the auto-resume tests expect back, as durationSecs in the
    // page event and as duration_secs in the restarted monitor.
    StagedNextTrack armed{"http://cdn/next.flac",
                          "http://192.0.2.1:8888/stream/S2?sig=1",
                          "Album",
                          "Next",
                          "Artist",
                          std::nullopt,
                          6,
                          180};

    // The renderer starts out staged with the armed track. That makes a later staged() == false
    // mean that the verifier cleared it; without this entry the same check would pass on a
    // renderer that had nothing staged.
    void SetUp() override {
        renderers::Renderer r;
        r.id = "R";
        r.name = "R";
        r.control_url = velmora::test::record_url("http://192.0.2.9/AVT");
        r.next_stream_url = armed.renderer_uri;
        r.next_uri = armed.uri;
        registry.lock_or_terminate()->renderers["R"] = r;
    }
    // One pair feeds one state and one position, but FakeControl pops the two deques separately. A
    // read of the state alone moves the states one ahead of the positions, so a script must allow
    // for reads that ask for only one of them. The last pair repeats, which makes a single pair a
    // renderer that never changes.
    void samples(std::vector<std::pair<std::string, std::string>> s) {
        control.states.clear();
        control.positions.clear();
        for (auto& [state, uri] : s) {
            control.states.push_back(core::Result<std::string>(state));
            upnp::PositionInfo p;
            p.track_uri = uri;
            control.positions.push_back(p);
        }
    }
    // Ageing the detection moves no clock: verify(9000 ms) starts at the current fake time with a
    // boundary already 9 s old, so the first sample is a late one.
    void verify(milliseconds detected_ago = milliseconds(0)) {
        const auto detected = clock.now() - detected_ago;
        verifier.verify_setnext_boundary("R", velmora::test::record_url("http://192.0.2.9/AVT"), armed,
                                         detected);
    }
    // Indexing the map creates an empty renderer when R is absent, and that would also read as not
    // staged. The lock lasts until the end of the expression.
    bool staged() { return registry.lock_or_terminate()->renderers["R"].next_stream_url.has_value(); }
};

TEST_F(VerifierTest, RendererAlreadyOnTheArmedTrackIsADeviceHandOver) {
    // Host, port and signature differ from the armed address and only the path /stream/S2 agrees,
    // so the match can't rest on comparing whole addresses.
    samples({{"PLAYING", "http://10.0.0.5:8890/stream/S2?sig=other"}});
    verify();
    EXPECT_FALSE(staged());
    EXPECT_TRUE(page.events_named("renderer-track-ended").empty());
    auto pos = page.events_named("renderer-position-changed");
    ASSERT_EQ(pos.size(), 1u);
    EXPECT_NE(pos[0].find(R"("setnextOwner":"device")"), std::string::npos);
    EXPECT_EQ(report.log, (std::vector<std::string>{"state R PLAYING", "end R"}));
    // The verification slot has to be free again after a successful hand-over, or the next
    // boundary of this renderer would be turned away.
    EXPECT_FALSE(verifications.is_setnext_verification_active("R"));
}

TEST_F(VerifierTest, StoppedAtTheBoundaryGetsOneNudge) {
    // Sample 1 STOPPED, nudge's own read STOPPED, then the armed track plays.
    samples({{"STOPPED", "old"}, {"STOPPED", "old"}, {"PLAYING", armed.renderer_uri}});
    verify();
    // The count covers the whole run: a second Play would restart a track that the first one had
    // already started.
    EXPECT_EQ(std::count(control.calls.begin(), control.calls.end(), "Play"), 1);
    EXPECT_FALSE(staged());
}

TEST_F(VerifierTest, PausedRendererFallsBackAfterFiveSecondsAndAutoResumes) {
    // The only pair repeats for the whole run, through the wait, the fallback and the check after
    // the auto-resume.
    samples({{"PAUSED_PLAYBACK", "old"}});
    verify();
    // Gave up at the first sample at or after 5000 ms; the auto-resume ran the
    // engine and, with the renderer not playing, gave up after 4000 ms.
    ASSERT_EQ(executor.started.size(), 1u);
    // The executor notes fake time since the clock's start, and the detection was at that start,
    // so this value is the full wait before the engine was asked.
    EXPECT_GE(executor.started[0].second, milliseconds(5000));
    // The whole dumped payload is compared, so an added, missing or changed key fails the test as
    // well as a wrong source.
    EXPECT_EQ(page.events_named("renderer-track-ended"),
              std::vector<std::string>{
                  R"({"durationSecs":180,"rendererId":"R","source":"boundary-auto-resume-unconfirmed"})"});
    EXPECT_TRUE(tasks.transport.empty());
}

TEST_F(VerifierTest, ConfirmedAutoResumeRestartsTheMonitor) {
    // 18 paused samples (0 to 5100 ms), then the re-played track plays.
    std::vector<std::pair<std::string, std::string>> script(18, {"PAUSED_PLAYBACK", "old"});
    // Samples are 300 ms apart: the 17th paused one falls at 4800 ms, still below 5000, and the
    // 18th at 5100 ms triggers the fallback. This 19th entry is therefore read only after the
    // re-play. It names the track by its own address, not by the renderer's stream address.
    script.emplace_back("PLAYING", armed.uri);
    samples(script);
    verify();
    ASSERT_EQ(tasks.transport.size(), 1u);
    // The new monitor gets the armed track's length, so it times the track that was re-played and
    // not the one that ended.
    EXPECT_EQ(tasks.transport[0].start.duration_secs, 180u);
    EXPECT_FALSE(staged());
    EXPECT_TRUE(page.events_named("renderer-track-ended").empty());
    EXPECT_EQ(registry.lock_or_terminate()->active_renderer_id, "R");
    EXPECT_EQ(report.log.back(), "end R");
}

TEST_F(VerifierTest, LateFallbackLetsThePageAdvance) {
    samples({{"STOPPED", "old"}});
    // With the boundary 9 s old the fallback makes no attempt to resume: the executor stays unused
    // and the page gets the event without durationSecs, unlike the paused case that starts at 0
    // ms.
    verify(milliseconds(9000));
    EXPECT_EQ(page.events_named("renderer-track-ended"),
              std::vector<std::string>{R"({"rendererId":"R","source":"setnext-verify-fallback"})"});
    EXPECT_TRUE(executor.started.empty());
}

TEST_F(VerifierTest, SecondVerificationAndUserStop) {
    // Taking the slot by hand plays the part of a verification still running; the call that
    // follows must then leave the renderer alone.
    ASSERT_TRUE(verifications.try_begin_setnext_verification("R"));
    verify();
    EXPECT_TRUE(control.calls.empty());
    // The slot is released before the second half, so the next silent return can only come from
    // the user-stop mark.
    verifications.end_setnext_verification("R");
    marks.note_user_stop("R");
    verify();
    EXPECT_TRUE(control.calls.empty());
    EXPECT_TRUE(page.listener_events.empty());
}

// The nudge and the fallback against a scripted renderer over HTTP.
struct IntegrationBoundaryVerifier : ::testing::Test, test::Bench {
    velmora::test::FakeAvTransport dev;  // its position always names this track
    // Real renderer control in place of FakeControl: commands travel over HTTP to the scripted
    // device, while the strategies and the clock stay fake.
    UpnpRendererControl control;
    test::FakeRegistrar proxy;
    test::FakeExecutor executor{clock};
    test::FakeStore store;
    OpenHome501Counter counter;
    StrategyRetryEngine engine{registry, proxy, executor, control, store, clock, counter, nullptr};
    test::FakeMonitorTasks tasks;
    TransportMonitors monitors{registry, tasks, marks, nullptr};
    BoundaryVerifier verifier{{emitter, marks, verifications, generations, registry, control, engine,
                               monitors, clock, &report, nullptr}};
    StagedNextTrack armed{"http://cdn/next.flac",
                          "http://example.invalid/a.flac",
                          "Album",
                          "Next",
                          "Artist",
                          std::nullopt,
                          6,
                          180};

    void SetUp() override {
        // The setting lives outside the fixture and the scripted device is reached on this
        // machine. TearDown switches it back, also after a failed assertion, so that later tests
        // run with loopback peers refused again.
        renderers::allow_loopback_peers_for_tests(true);
        renderers::Renderer r;
        r.id = "R";
        r.control_url = velmora::test::record_url(dev.control_url());
        r.next_stream_url = armed.renderer_uri;
        r.next_uri = armed.uri;
        registry.lock_or_terminate()->renderers["R"] = r;
    }
    void TearDown() override { renderers::allow_loopback_peers_for_tests(false); }
    // Counts what the device received, not what the control was asked to send.
    std::size_t plays() {
        const auto a = dev.actions();
        return static_cast<std::size_t>(std::count(a.begin(), a.end(), "Play"));
    }
};

TEST_F(IntegrationBoundaryVerifier, RendererStoppedAtTheBoundaryTakesTheArmedTrackAfterOneNudge) {
    dev.set_states({"STOPPED"});
    // The device stays STOPPED until a Play arrives, so a PLAYING sample can only be the effect of
    // the nudge.
    dev.on_action("Play", {"PLAYING"});
    verifier.verify_setnext_boundary("R", velmora::test::record_url(dev.control_url()), armed, clock.now());
    EXPECT_EQ(plays(), 1u);
    EXPECT_FALSE(registry.lock_or_terminate()->renderers["R"].next_stream_url.has_value());
    EXPECT_TRUE(page.events_named("renderer-track-ended").empty());
    EXPECT_NE(velmora::test::captured_text_log().find(
                  "[SetNext boundary] renderer=R setnext_armed=true owner=device outcome=nudged"),
              std::string::npos);
}

TEST_F(IntegrationBoundaryVerifier, RendererThatStaysStoppedAfterTheNudgeFallsBackToThePage) {
    // No reaction to Play is scripted, so the nudge is received but changes nothing.
    dev.set_states({"STOPPED"});
    verifier.verify_setnext_boundary("R", velmora::test::record_url(dev.control_url()), armed,
                                     clock.now() - milliseconds(9000));
    EXPECT_EQ(plays(), 1u) << "one nudge, no more";
    EXPECT_EQ(page.events_named("renderer-track-ended"),
              std::vector<std::string>{R"({"rendererId":"R","source":"setnext-verify-fallback"})"});
    EXPECT_TRUE(executor.started.empty());
    // Given up at the first STOPPED sample from 300 ms on: the nudge's 50 ms, then one 300 ms wait.
    EXPECT_EQ(clock.slept(), (std::vector<core::Millis>{milliseconds(50), milliseconds(300)}));
}

}  // namespace
}  // namespace velmora::playback
