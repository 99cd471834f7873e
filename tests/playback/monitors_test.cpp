// Monitor registries, endpoint resolution and the plain-advance confirmation.
#include <gtest/gtest.h>

#include "playback/fakes.hpp"
#include "playback/plain_advance_confirm.hpp"
#include "playback/playback_resolve.hpp"
#include "playback/retry_engine.hpp"
#include "playback/setnext_boundary.hpp"
#include "playback/track_end.hpp"
#include "playback/transport_events.hpp"
#include "playback/transport_monitors.hpp"
#include "support/checked_url.hpp"

namespace velmora::playback {
namespace {

using std::chrono::milliseconds;

// Replaces the whole record stored under the id. An empty control text makes a renderer without a
// control URL.
void add(renderers::RendererState& registry, const std::string& id, const std::string& control,
         std::string transport = "upnp") {
    renderers::Renderer r;
    r.id = id;
    r.name = id;
    r.ip = "192.0.2.9";
    r.control_url = velmora::test::record_url(control);
    r.transport_type = renderers::TransportType::from_text(std::move(transport));
    registry.lock_or_terminate()->renderers[id] = r;
}

// Drives TransportMonitors with fake tasks: each start is recorded with its stop token and its
// on_exit callback, and a test ends a monitor by calling on_exit itself.
struct MonitorTest : ::testing::Test, test::Bench {
    test::FakeMonitorTasks tasks;
    test::CountingKeepAwake keep_awake;
    // Members are built in declaration order, so tasks and keep_awake have to stay ahead of the
    // object that is given them.
    TransportMonitors monitors{registry, tasks, marks, &keep_awake};
};

// One transport monitor is live across all renderers, not one per renderer. Starting A requests a
// stop on B's token, and starting A again does the same to A's first monitor.
TEST_F(MonitorTest, StartingAMonitorAbortsEveryOther) {
    monitors.start_transport_monitor({"B", velmora::test::record_url("http://b/"), 0, false, false});
    monitors.start_transport_monitor({"A", velmora::test::record_url("http://a/"), 0, false, false});
    ASSERT_EQ(tasks.transport.size(), 2u);
    EXPECT_TRUE(tasks.transport[0].stop.stop_requested());
    EXPECT_FALSE(tasks.transport[1].stop.stop_requested());
    EXPECT_EQ(monitors.transport_monitor_entries(), 1u);
    EXPECT_EQ(monitors.active_transport_monitor_count(), 1u);
    monitors.start_transport_monitor({"A", velmora::test::record_url("http://a/"), 0, false, false});
    EXPECT_TRUE(tasks.transport[1].stop.stop_requested());
    EXPECT_EQ(monitors.active_transport_monitor_count(), 1u);
    EXPECT_TRUE(monitors.has_transport_monitor("A"));
}

// Both monitors belong to renderer A, so on_exit cannot go by the renderer id alone: the late exit
// of the first would then delete the entry of the second, which is still running.
TEST_F(MonitorTest, StaleExitDoesNotRemoveItsSuccessorAndOwnExitDoes) {
    monitors.start_transport_monitor({"A", velmora::test::record_url("http://a/"), 0, false, false});
    monitors.start_transport_monitor({"A", velmora::test::record_url("http://a/"), 0, false, false});
    tasks.transport[0].on_exit();  // the aborted one finishing late
    EXPECT_TRUE(monitors.has_transport_monitor("A"));
    EXPECT_EQ(monitors.active_transport_monitor_count(), 1u);
    tasks.transport[1].on_exit();
    EXPECT_FALSE(monitors.has_transport_monitor("A"));
    EXPECT_EQ(monitors.active_transport_monitor_count(), 0u);
}

// Stopping an unknown renderer must not reach the keep-awake object either, so its number of calls
// is compared along with the monitor count.
TEST_F(MonitorTest, StopForARendererWithoutMonitorChangesNothing) {
    const int before = keep_awake.calls;
    monitors.stop_renderer_monitors("nobody");
    EXPECT_EQ(monitors.active_transport_monitor_count(), 0u);
    EXPECT_EQ(keep_awake.calls, before);
    monitors.start_exclusive_evidence_monitor("X", 100);
    monitors.start_transport_monitor(
        {"A", velmora::test::record_url("http://a/"), 0, false, false});  // ends evidence monitors too
    EXPECT_TRUE(tasks.exclusive[0].stop.stop_requested());
    monitors.stop_renderer_monitors("A");
    EXPECT_TRUE(tasks.transport[0].stop.stop_requested());
    EXPECT_EQ(monitors.active_transport_monitor_count(), 0u);
}

// A new track first stops the running monitor and then looks for a control URL. A has one and gets
// a monitor; E has none, so its call stops A's monitor and starts nothing, which leaves one
// recorded start and a count of 0.
TEST_F(MonitorTest, BeginTrackMonitoringNeedsAControlUrl) {
    add(registry, "A", "http://a/");
    add(registry, "E", "");
    monitors.begin_track_monitoring("A", 200, "play_uri URI load");
    monitors.begin_track_monitoring("E", 200, "play_uri URI load");
    ASSERT_EQ(tasks.transport.size(), 1u);
    EXPECT_TRUE(tasks.transport[0].stop.stop_requested());  // step 1 aborted it
    EXPECT_EQ(monitors.active_transport_monitor_count(), 0u);
    add(registry, "bluesound-1", "http://a/", "bluesound");
    monitors.begin_track_monitoring("bluesound-1", 0, "x");
    EXPECT_TRUE(tasks.transport.back().start.non_avtransport);
    EXPECT_EQ(renderers::url_text(tasks.transport.back().start.control_url), "http://a/");
}

// Two destinations follow different rules. The request in hand takes whatever endpoints the probe
// found, while the shared registry refuses URLs on another host, which would otherwise outlive
// this request.
TEST(EndpointResolution, RegistryOnlyTakesEndpointsOnTheRenderersOwnHost) {
    renderers::RendererState registry;
    add(registry, "R", "");
    // URLs a probe of another address read (e.g. before the renderer moved).
    const auto foreign_avt = velmora::test::checked_url("http://198.51.100.7/AVT");
    const auto foreign_pl = velmora::test::checked_url("http://198.51.100.7/PL");
    RequestEndpoints req;
    resolve_endpoint_by_probe(registry, "R", {foreign_avt, foreign_pl}, req, "R", "ip");
    EXPECT_EQ(req.control_url, foreign_avt);
    EXPECT_EQ(req.openhome_playlist_url, foreign_pl);
    {
        // The block gives up the registry lock before the next call, which works on the same
        // registry.
        auto t = registry.lock_or_terminate();
        EXPECT_FALSE(t->renderers["R"].control_url);
        EXPECT_FALSE(t->renderers["R"].openhome_playlist_url);
    }
    store_resolved_endpoints(
        registry, "R", velmora::test::checked_url("http://192.0.2.9:1400/MediaRenderer/AVTransport/Control"),
        foreign_pl, std::nullopt);
    {
        auto t = registry.lock_or_terminate();
        EXPECT_FALSE(t->renderers["R"].control_url);  // Sonos-style zone URL never stored
        EXPECT_FALSE(t->renderers["R"].openhome_playlist_url);
    }
    store_resolved_endpoints(registry, "R", std::nullopt, velmora::test::checked_url("http://192.0.2.9/PL"),
                             std::nullopt);
    {
        auto t = registry.lock_or_terminate();
        EXPECT_EQ(renderers::url_text(t->renderers["R"].openhome_playlist_url), "http://192.0.2.9/PL");
        EXPECT_EQ(t->renderers["R"].transport_type.text(), "openhome");
    }
    // AVT is offered first, with a family; the probe's AVT2 then takes the field, and AVT3,
    // offered without a family, does not displace it. The type is openhome before these three
    // calls and upnp after them.
    store_resolved_endpoints(registry, "R", velmora::test::checked_url("http://192.0.2.9/AVT"), std::nullopt,
                             renderers::Family::Upnp);
    resolve_endpoint_by_probe(
        registry, "R", {velmora::test::checked_url("http://192.0.2.9/AVT2"), std::nullopt}, req, "R", "ip");
    store_resolved_endpoints(registry, "R", velmora::test::checked_url("http://192.0.2.9/AVT3"), std::nullopt,
                             std::nullopt);
    auto t = registry.lock_or_terminate();
    EXPECT_EQ(renderers::url_text(t->renderers["R"].control_url), "http://192.0.2.9/AVT2");
    EXPECT_EQ(t->renderers["R"].transport_type.text(), "upnp");
    EXPECT_TRUE(t->renderers["R"].can_play);
}

// Runs PlainAdvanceConfirmer against a real StrategyRetryEngine with fakes around it, so a
// re-latch shows up as an attempt in executor.started. The waiting happens on a fake clock, which
// makes elapsed time an exact result.
struct PlainAdvanceTest : MonitorTest {
    test::FakeRegistrar proxy;
    test::FakeExecutor executor{clock};
    test::FakeControl control;
    test::FakeStore store;
    OpenHome501Counter counter;
    StrategyRetryEngine engine{registry, proxy, executor, control, store, clock, counter, nullptr};
    PlainAdvanceConfirmer confirmer{generations, marks, control, engine, clock};
    // The 200 at the end is the length in seconds and matches the 200000 ms that script() reports.
    PlaybackTrack track{"http://192.0.2.1/b.flac", "T", "A", "B", std::nullopt, 6, 200};

    void script(std::vector<std::pair<std::string, std::uint64_t>> samples) {
        control.states.clear();
        control.positions.clear();
        for (auto& [state, rel] : samples) {
            control.states.push_back(core::Result<std::string>(state));
            upnp::PositionInfo p;
            p.rel_time_ms = rel;
            p.track_duration_ms = 200000;
            control.positions.push_back(p);
        }
    }
    void run_confirm() {
        add(registry, "R", "http://192.0.2.9/AVT");
        confirmer.run("R", velmora::test::record_url("http://192.0.2.9/AVT"), track,
                      generations.claim_plain_advance("R"));
    }
    long count(const std::string& call) {
        return std::count(control.calls.begin(), control.calls.end(), call);
    }
};

TEST_F(PlainAdvanceTest, HealthyAtTheFirstCheckNeedsNoNudge) {
    script({{"PLAYING", 1500}});
    run_confirm();
    EXPECT_EQ(count("Play"), 0);
    EXPECT_EQ(clock.since_start(), milliseconds(3000));
}

// The check at 3 s finds STOPPED and sends one Play. The check 5 s later finds no playback either
// and falls back to a full re-latch, which takes no time here, so the clock reads 3000 + 5000 =
// 8000.
TEST_F(PlainAdvanceTest, StoppedRendererGetsAPlayThenARelatch) {
    script({{"STOPPED", 0}});
    run_confirm();
    EXPECT_EQ(count("Play"), 1);
    EXPECT_EQ(executor.started.size(), 1u);  // the re-latch ran the strategy engine
    EXPECT_EQ(clock.since_start(), milliseconds(8000));
}

TEST_F(PlainAdvanceTest, UserStopCancelsAtTheNextCheck) {
    script({{"STOPPED", 0}});
    add(registry, "R", "http://192.0.2.9/AVT");
    const auto g = generations.claim_plain_advance("R");
    marks.note_user_pause("R");
    confirmer.run("R", velmora::test::record_url("http://192.0.2.9/AVT"), track, g);
    // Not even a state query goes out, so the user's pause is looked at before the renderer is
    // asked. The wait itself is not cut short: the clock has moved the whole 3 s.
    EXPECT_EQ(control.calls.size(), 0u);
    EXPECT_EQ(clock.since_start(), milliseconds(3000));
}

// The state alone does not decide. PLAYING 300 ms before the end of a 200 s track (199700 of
// 200000) is left to the advance guard, PLAYING at 2500 ms asks for a retry, and TRANSITIONING
// waits even with position and duration both 0.
TEST_F(PlainAdvanceTest, VerdictTable) {
    using K = AdvanceConfirmVerdict::Kind;
    EXPECT_EQ(judge_advance_sample({"PLAYING", 199700, 200000}, false).kind, K::SuppressedAdvanceGuard);
    EXPECT_EQ(judge_advance_sample({"PLAYING", 2500, 200000}, false).kind, K::NeedsRetry);
    EXPECT_EQ(judge_advance_sample({"PLAYING", 7400, 200000}, true).kind, K::Healthy);
    EXPECT_EQ(judge_advance_sample({"TRANSITIONING", 0, 0}, false).kind, K::WaitTransitioning);
    EXPECT_EQ(judge_advance_sample({"NO_MEDIA_PRESENT", 0, 0}, false).reason, "not_playing");
}

}  // namespace
}  // namespace velmora::playback

namespace velmora::playback {
namespace {

struct ResolutionTest : ::testing::Test, test::Bench {
    test::FakeProbes probes;
    // Passes both URLs empty, so the resolver has to work from the id, address, transport type and
    // probes.
    core::Result<RequestEndpoints> resolve(std::string id, std::string ip, std::string transport = "upnp") {
        renderers::Renderer r;
        r.id = id;
        r.name = "Box";
        r.ip = ip;
        r.transport_type = renderers::TransportType::from_text(transport);
        registry.lock_or_terminate()->renderers[id] = r;
        return resolve_playback_endpoints(
            registry, probes, clock,
            {id, {std::nullopt, std::nullopt, r.transport_type}, r.transport_type, "Box", ip});
    }
};

// Without an address there is nothing to probe, so each case fails at once. The text depends on
// the renderer: the id raat-1 picks its own even though the transport is upnp, and local-native
// picks another.
TEST_F(ResolutionTest, NoAddressMeansNoProbeAndTheUserFacingText) {
    auto r = resolve("uuid:x", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().message,
        "No playback path available for 'Box'. It may only support volume control, or it may need a firmware "
        "update.");
    EXPECT_TRUE(probes.calls.empty());
    EXPECT_EQ(resolve("raat-1", "").error().message,
              "This device won't accept playback — power-cycle it and confirm it's on the same network.");
    EXPECT_EQ(
        resolve("l", "", "local-native").error().message,
        "local-native renderer 'Box' requires exclusive playback — UPnP control on loopback is not used");
    EXPECT_TRUE(probes.calls.empty());
}

// The probes of the wait fall at 250, 1000, 1750, 2500, 3250, 4000 and 4750 ms, which makes 7; the
// next would come at 5500 ms, past the 5 s.
TEST_F(ResolutionTest, SoodDeviceWaitsAboutFiveSecondsProbingAtMostEvery750Ms) {
    auto r = resolve("raat-2", "192.0.2.50", "raat");
    ASSERT_FALSE(r);
    const auto upgrades = std::count(probes.calls.begin(), probes.calls.end(), "upgrade 192.0.2.50");
    // One before the wait, then at 250 ms and every 750 ms of the 5 s wait.
    EXPECT_EQ(upgrades, 1 + 7);
    EXPECT_GT(clock.since_start(), std::chrono::milliseconds(5000));
    EXPECT_LT(clock.since_start(), std::chrono::milliseconds(5500));
}

// The renderer is added as upnp. The status probe overrules that in this request's endpoints and
// in the registry, where later requests will find it.
TEST_F(ResolutionTest, BluosStatusRoutesToTheBluesoundPath) {
    probes.bluesound = true;
    auto r = resolve("uuid:b", "192.0.2.51");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->transport_type.text(), "bluesound");
    auto t = registry.lock_or_terminate();
    EXPECT_EQ(t->renderers["uuid:b"].transport_type.text(), "bluesound");
    EXPECT_TRUE(t->renderers["uuid:b"].can_play);
}

}  // namespace
}  // namespace velmora::playback
