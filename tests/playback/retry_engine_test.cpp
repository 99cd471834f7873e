// The strategy retry engine's limits and memory on a fake clock, with
// scripted attempts.
#include <gtest/gtest.h>

#include "playback/fakes.hpp"
#include "playback/retry_engine.hpp"
#include "proxy/server.hpp"
#include "support/checked_url.hpp"

namespace velmora::playback {
namespace {

using S = PlaybackStrategy;
using std::chrono::milliseconds;
// Scripted length of an attempt that does not finish by itself.
constexpr auto kNever = core::Millis::max();

// Runs the real engine on a fake clock with scripted attempts; executor.started keeps each
// strategy with its start time. Tests change the script, timings or track before run().
struct RetryEngineTest : ::testing::Test {
    renderers::RendererState registry;
    test::FakeClock clock;
    test::FakeRegistrar proxy;
    test::FakeExecutor executor{clock};
    test::FakeControl control;
    test::FakeStore store;
    test::FakeFieldReport report;
    OpenHome501Counter counter;
    RetryTimings timings;
    PlaybackTrack track{"http://192.0.2.1/a.flac", "T", "A", "B", std::nullopt, 6, 200};

    // The strategy goes into device_settings, not into the renderer. A test that clears renderers
    // leaves device_settings as they were, so an earlier strategy stays unless a new one is
    // passed.
    void add_renderer(std::optional<std::string> stored_strategy = std::nullopt, std::string oh = {}) {
        renderers::Renderer r;
        r.id = "uuid:den";
        r.name = "Den";
        r.ip = "192.0.2.9";
        r.control_url = velmora::test::record_url("http://192.0.2.9/AVT");
        r.openhome_playlist_url = velmora::test::record_url(std::move(oh));
        auto t = registry.lock_or_terminate();
        t->renderers[r.id] = r;
        if (stored_strategy) t->device_settings[r.id].last_successful_strategy = stored_strategy;
    }
    // Builds a new engine each time, which picks up changed timings and starts with its one
    // boot/wake retry unused. The counter, store and registry carry over between runs.
    core::Result<std::string> run() {
        StrategyRetryEngine engine(registry, proxy, executor, control, store, clock, counter, &report,
                                   timings);
        return engine.run_playback_strategies("uuid:den", track);
    }
    std::vector<S> strategies() const {
        std::vector<S> out;
        for (auto& [s, at] : executor.started) out.push_back(s);
        return out;
    }
    std::vector<long> starts_ms() const {
        std::vector<long> out;
        for (auto& [s, at] : executor.started) out.push_back(static_cast<long>(at.count()));
        return out;
    }
};

// The first strategy runs at 0, again after 500 ms and again after another 1000 ms. Its third
// failure passes straight on to the next strategy at 1500, whose failure waits 500 more before the
// limit of four attempts ends the run at 2000.
TEST_F(RetryEngineTest, RequestLevelFailuresRetryTwiceThenStopAtFourAttempts) {
    add_renderer();
    executor.script = {{milliseconds(0), core::fail("error sending request for url", "send")}};
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(strategies(), (std::vector<S>{S::FullMetadataProxied, S::FullMetadataProxied,
                                            S::FullMetadataProxied, S::FullMetadataDirectUrl}));
    EXPECT_EQ(starts_ms(), (std::vector<long>{0, 500, 1500, 1500}));
    EXPECT_EQ(clock.since_start(), milliseconds(2000));  // the second strategy's back-off is still waited
    // The text counts the 2 distinct strategies, not the 4 attempts. The two blanks before the
    // word compatibility enclose the manufacturer, which is empty for this renderer.
    EXPECT_EQ(
        r.error().message,
        "Cannot play to 'Den'. Velmora tried 2 different connection methods but none succeeded. Your device "
        "report has been logged — our team reviews these daily and will work on  compatibility.");
    EXPECT_EQ(report.log,
              std::vector<std::string>{"outcome uuid:den failed all_strategies_exhausted("
                                       "FullMetadataProxied,FullMetadataDirectUrl): error sending request "
                                       "for url"});
    EXPECT_TRUE(store.stored.empty());
}

TEST_F(RetryEngineTest, SilentRendererEndsTheChainByTheFifteenSecondDeadline) {
    add_renderer();
    executor.script = {{kNever, {}}};
    auto r = run();
    ASSERT_FALSE(r);
    // Each attempt waits 12 s, probes for evidence 750 ms later, finds none
    // and fails as request-level; after the second back-off the deadline has passed.
    EXPECT_EQ(starts_ms(), (std::vector<long>{0, 13250}));
    // First attempt: 12000 + 750 + 500 = 13250. Second: 13250 + 12750 + 1000 = 27000. The 15 s
    // deadline counts between attempts, so an attempt begun before it still runs to its own end.
    EXPECT_EQ(clock.since_start(), milliseconds(27000));
    EXPECT_EQ(std::count(control.calls.begin(), control.calls.end(), "GetTransportInfo"), 2);
}

// The probe at 12.75 s sees TRANSITIONING and grants another 750 ms, up to 13.5 s. The attempt
// succeeds at 13 s, inside that step, so one probe is enough.
TEST_F(RetryEngineTest, EvidenceExtendsAnAttemptInSteps) {
    add_renderer();
    control.states = {core::Result<std::string>("TRANSITIONING")};
    executor.script = {{milliseconds(13000), std::optional<std::string>{}}};
    auto r = run();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "FullMetadataProxied:1");
    EXPECT_EQ(clock.since_start(), milliseconds(13000));
    EXPECT_EQ(std::count(control.calls.begin(), control.calls.end(), "GetTransportInfo"), 1);  // at 12.75 s
    EXPECT_EQ(store.stored,
              (std::vector<std::pair<std::string, std::string>>{{"uuid:den", "\"FullMetadataProxied\""}}));
    auto t = registry.lock_or_terminate();
    EXPECT_EQ(t->renderers["uuid:den"].last_successful_url, track.source_uri);
}

// The first probe extends both runs because of TRANSITIONING. At the second the state is STOPPED,
// so only a position that has grown keeps the attempt alive: it grows in the moving run and stays
// at 100 in the other.
TEST_F(RetryEngineTest, AdvancingPositionKeepsAnExtendedAttemptAlive) {
    for (bool moving : {true, false}) {
        registry.lock_or_terminate()->renderers.clear();
        add_renderer();
        executor.started.clear();
        control.states = {core::Result<std::string>("TRANSITIONING"), core::Result<std::string>("STOPPED")};
        control.positions.clear();
        upnp::PositionInfo p;
        for (std::uint64_t ms : {100, moving ? 900 : 100, moving ? 1700 : 100}) {
            p.rel_time_ms = ms;
            control.positions.push_back(p);
        }
        const auto begin = clock.since_start();
        executor.script = {{milliseconds(14000), std::optional<std::string>{}}};
        // With a single attempt, the failing run is not followed by a retry that would change its
        // total time.
        timings.max_attempts = 1;
        auto r = run();
        EXPECT_EQ(r.has_value(), moving);
        // Probes at 12.75 s and 13.5 s: the attempt ends at 14 s, or fails at
        // 13.5 s and waits out its 500 ms back-off before the budget stops it.
        EXPECT_EQ(clock.since_start() - begin, milliseconds(14000));
        EXPECT_EQ(executor.started.size(), 1u);
    }
}

// PLAYING extends the attempt at each probe: from 12 s, 24 steps of 750 ms lead to 30 s, and no
// step is granted after the one armed there.
TEST_F(RetryEngineTest, CeilingEndsAnAttemptThatKeepsShowingEvidence) {
    add_renderer();
    control.states = {core::Result<std::string>("PLAYING")};
    executor.script = {{kNever, {}}};
    auto r = run();
    ASSERT_FALSE(r);
    // The step armed at 30 s ends the attempt at 30.75 s; after the 500 ms
    // back-off the chain deadline has long passed.
    EXPECT_EQ(executor.started.size(), 1u);
    EXPECT_EQ(clock.since_start(), milliseconds(31250));
}

// Full metadata strategies that failed only because no answer arrived are not proven unusable, so
// a simpler strategy that then works is not stored. Once the renderer itself has refused with 714,
// the simpler one is.
TEST_F(RetryEngineTest, TransientOnlyFullMetadataFailuresAreNotPersisted) {
    struct Case {
        core::Error direct_error;
        bool persisted;
    };
    for (const auto& c : {Case{{"error sending request", "send"}, false},
                          Case{{"UPnP error: <errorCode>714</errorCode>", "upnp_714"}, true}}) {
        registry.lock_or_terminate()->renderers.clear();
        add_renderer();
        store.stored.clear();
        executor.started.clear();
        // Room for the longer case: 3 failures of the first strategy, 3 of the second and the
        // success make 7 attempts, more than the usual limit of four.
        timings.max_attempts = 8;
        const auto transient =
            test::ScriptedAttempt{milliseconds(0), core::fail("error sending request", "send")};
        executor.script = {
            transient, transient, transient, {milliseconds(0), std::unexpected(c.direct_error)}};
        // A send error is retried twice, so the direct strategy needs two more failures scripted;
        // a 714 moves on after one.
        if (c.direct_error.code == "send")
            executor.script.insert(executor.script.end(), {transient, transient});
        executor.script.push_back({milliseconds(0), std::optional<std::string>{}});
        auto r = run();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(r->starts_with("SimpleMetadataProxied:")) << *r;
        EXPECT_EQ(!store.stored.empty(), c.persisted) << c.direct_error.message;
    }
}

// The unquoted name is not recognised, so the second run starts from the usual first strategy.
TEST_F(RetryEngineTest, KnownGoodStrategyGoesFirstOnlyInItsQuotedForm) {
    add_renderer("\"BareUriProxied\"");
    ASSERT_TRUE(run());
    EXPECT_EQ(strategies(), std::vector<S>{S::BareUriProxied});
    registry.lock_or_terminate()->renderers.clear();
    add_renderer("BareUriProxied");
    executor.started.clear();
    ASSERT_TRUE(run());
    EXPECT_EQ(strategies(), std::vector<S>{S::FullMetadataProxied});
}

// An attempt that returns a reason still counts as a success; the reason is appended to the text,
// where the caller can find it.
TEST_F(RetryEngineTest, SuppressedReplayIsMarkedInTheSuccessText) {
    add_renderer();
    executor.script = {{milliseconds(0), std::optional<std::string>{"same_track_already_loaded"}}};
    EXPECT_EQ(*run(), "FullMetadataProxied:1:set_uri_suppressed=same_track_already_loaded");
}

// No live port is set, so there is nothing the HTTPS source could be served from. The failure
// comes before an attempt starts, is followed by one wait of 300 ms, and becomes final with the
// second chain.
TEST_F(RetryEngineTest, HttpsWithoutProxyFailsBeforeAnyAttemptAndOnlyTheFirstChainRetries) {
    add_renderer();
    track.source_uri = "https://cdn.example/a.flac";
    auto first = run();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "Proxy not started — cannot play HTTPS stream to network renderer");
    EXPECT_TRUE(executor.started.empty());
    // ensure (chain 1), ensure (boot/wake), ensure (chain 2)
    EXPECT_EQ(proxy.calls, (std::vector<std::string>{"ensure", "ensure", "ensure"}));
    EXPECT_EQ(clock.slept(), std::vector<core::Millis>{milliseconds(300)});
}

// The boot/wake retry follows the failure's code: the proxy's own codes retry
// whatever their words, a "Proxy not started" text without them does not.
TEST_F(RetryEngineTest, BootWakeRetryIsDecidedByTheCode) {
    add_renderer();
    track.source_uri = "https://cdn.example/a.flac";
    struct Case {
        core::Error refusal;
        std::vector<std::string> calls;
    };
    // Two calls and not three as in the test above: here ensure itself refuses, so the boot/wake
    // step fails and the second chain does not begin.
    const std::vector<std::string> retried{"ensure", "ensure"};
    for (const auto& c : {Case{{"the stream proxy is still coming up", proxy::kProxyStartTimedOut}, retried},
                          Case{{"no port yet", proxy::kProxyNotStarted}, retried},
                          Case{{"Proxy not started — timed out waiting", ""}, {"ensure"}}}) {
        proxy.calls.clear();
        proxy.ensure = [&] { return core::Status(std::unexpected(c.refusal)); };
        StrategyRetryEngine engine(registry, proxy, executor, control, store, clock, counter, &report,
                                   timings);
        auto r = engine.run_playback_strategies("uuid:den", track);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.refusal);
        EXPECT_EQ(proxy.calls, c.calls) << c.refusal.message;
    }
}

// The retry is remembered in the engine object, so both calls have to go through the same one;
// run() would give each its own.
TEST_F(RetryEngineTest, BootWakeRetryHappensOnceForTheProcess) {
    add_renderer();
    StrategyRetryEngine engine(registry, proxy, executor, control, store, clock, counter, &report, timings);
    track.source_uri = "https://cdn.example/a.flac";
    ASSERT_FALSE(engine.run_playback_strategies("uuid:den", track));
    proxy.calls.clear();
    ASSERT_FALSE(engine.run_playback_strategies("uuid:den", track));
    EXPECT_EQ(proxy.calls, std::vector<std::string>{"ensure"});
}

// The two ports differ: the URL must carry 8890, the live one, and not the 8888 kept as state. The
// proxied URL, not the HTTPS source, is recorded as the last successful one.
TEST_F(RetryEngineTest, HttpsSourceIsRegisteredWithTheLiveProxyPort) {
    add_renderer();
    proxy.live = 8890;
    proxy.state_port = 8888;
    track.source_uri = "https://cdn.example/a.flac";
    ASSERT_TRUE(run());
    EXPECT_EQ(proxy.calls, (std::vector<std::string>{"ensure", "register https://cdn.example/a.flac"}));
    auto t = registry.lock_or_terminate();
    EXPECT_EQ(t->renderers["uuid:den"].last_successful_url, "http://192.0.2.1:8890/stream/abc?ip=192.0.2.9");
}

// Both failures carry the same code. The first comes from OpenHomePlaylist, the stored strategy,
// and the second from the strategy after it, so the count is 1.
TEST_F(RetryEngineTest, OpenHome501IsCountedOnlyForOpenHomeAttempts) {
    add_renderer("\"OpenHomePlaylist\"", "http://192.0.2.9/PL");
    executor.script = {
        {milliseconds(0), core::fail("OpenHome playback failed: SOAP error 501: x", "soap_http_501")},
        {milliseconds(0), core::fail("SOAP error 501: x", "soap_http_501")},
        {milliseconds(0), std::optional<std::string>{}}};
    ASSERT_TRUE(run());
    EXPECT_EQ(counter.count("uuid:den"), 1u);
}

TEST_F(RetryEngineTest, MissingRendererAndEmptyState) {
    auto r = run();
    EXPECT_EQ(r.error().message, "Renderer uuid:den not found");
}

}  // namespace
}  // namespace velmora::playback
