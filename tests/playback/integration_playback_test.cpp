// The strategy engine end to end: a real renderer in the test's network
// namespace fed through the stream proxy, and a scripted renderer that
// refuses full metadata. The winning strategy lands in device_settings.json.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "playback/fakes.hpp"
#include "playback/proxy_registrar.hpp"
#include "playback/renderer_control.hpp"
#include "playback/retry_engine.hpp"
#include "proxy/proxy_fixture.hpp"
#include "proxy/sessions.hpp"
#include "proxy/upstream_warmup.hpp"
#include "renderers/peer_policy.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/device_state.hpp"
#include "shell/strategy_store.hpp"
#include "support/audio_fixtures.hpp"
#include "support/checked_url.hpp"
#include "support/fake_avtransport.hpp"
#include "support/netns.hpp"
#include "support/netns_renderer/described_renderer.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"
#include "upnp/avtransport.hpp"
#include "upnp/description_fetch.hpp"

namespace velmora::playback {
namespace {

// The application state with one renderer registered, the engine over it.
struct Rig {
    // The store is built over *app, so app must be filled first. Members are destroyed in reverse
    // order, so the store also goes away before the state it refers to.
    std::shared_ptr<shell::AppStateLock> app;
    // One registry object is shared by the application state and the retry engine, so what one
    // side writes the other sees.
    std::shared_ptr<renderers::RendererState> registry = std::make_shared<renderers::RendererState>();
    RealSteadyClock clock;
    UpnpRendererControl control;
    // Takes control and clock at construction, so both must stay declared above it; the executor
    // below depends on attempt and loop in the same way.
    StrategyAttempt attempt{control, clock};
    PlaybackLoop loop;
    CoroutineStrategyExecutor executor{attempt, loop};
    OpenHome501Counter counter;
    std::unique_ptr<shell::AppStateStrategyStore> store;

    // The registry pointer is copied into the state before the state is moved into the lock. The
    // member therefore stays valid, and the renderer added last is visible through both.
    explicit Rig(const renderers::Renderer& r) {
        shell::AppState s;
        s.renderer_state = registry;
        app = std::make_shared<shell::AppStateLock>(std::move(s));
        store = std::make_unique<shell::AppStateStrategyStore>(*app);
        registry->lock_or_terminate()->renderers[r.id] = r;
    }
    // A new engine is built for each call, so whatever one play has to remember for the next must
    // live in the Rig's members or in the renderer. The tests for stored strategies and skipped
    // replays depend on this.
    core::Result<std::string> play(StreamRegistrar& proxy, const PlaybackTrack& track,
                                   const std::string& id) {
        StrategyRetryEngine engine(*registry, proxy, executor, control, *store, clock, counter, nullptr);
        return engine.run_playback_strategies(id, track);
    }
};

// Loads the settings afresh instead of asking the Rig's store, so a strategy counts only once it
// has been written. A renderer without an entry gives nullopt, which equals none of the expected
// texts.
std::optional<std::string> stored_strategy(const std::string& id) {
    auto settings = shell::load_device_settings();
    auto it = settings.find(id);
    if (it == settings.end()) return std::nullopt;
    return it->second.last_successful_strategy;
}

class IntegrationPlayback : public ::testing::Test {
  protected:
    // Googletest builds a new fixture object for each test, so every test starts with its own
    // environment.
    velmora::test::TempEnv env;
};

TEST_F(IntegrationPlayback, GmediarenderPlaysAnHttpsSourceThroughTheProxyWithFullMetadata) {
    VELMORA_NETNS_OR_SKIP(ns);
    const auto renderer = ns.start_gmediarender({.friendly_name = "Playback Renderer",
                                                 .uuid = "6f1c2a9e-0b7d-4c55-9e2a-velmora00121",
                                                 .realtime = true});
    ASSERT_TRUE(renderer) << renderer.error();
    const auto described = velmora::test::describe(*renderer);
    ASSERT_TRUE(described) << described.error().message;

    const auto root = env.root() / "www";
    std::filesystem::create_directories(root);
    auto file = velmora::test::make_audio(
        root, "tone", velmora::test::AudioSpec{.format = velmora::test::AudioFormat::Flac, .seconds = 60});
    proxy::test::Nginx nginx(root);
    auto config = proxy::test::test_config();
    // The proxy has to accept the certificate of the local HTTPS server, so that server's CA goes
    // into the config before OwnServer is built from it. This setting is why the test runs its own
    // proxy and not the shared one.
    config.upstream.ca_file = nginx.ca_file().string();
    const proxy::test::OwnServer own(config);
    const auto& srv = own.get();

    Rig rig(*described);
    test::FakeProxyState proxy_state(srv.port, srv.sessions);
    ProxyStreamRegistrar registrar(*srv.local, srv.sessions, proxy_state);
    // The source is an HTTPS URL made from the generated file's name, served by nginx out of the
    // same directory.
    PlaybackTrack track{
        nginx.tls_url("/" + file.filename().string()), "Tone", "Velmora", "Tests", std::nullopt, 6, 60};
    auto played = rig.play(registrar, track, described->id);
    // On failure the renderer's own log is printed too, since the error alone may not show what
    // the renderer objected to.
    ASSERT_TRUE(played) << played.error().message << "\n" << velmora::test::read_text(renderer->log_path);
    // The text is the winning strategy and the number of the attempt that won, so 1 means nothing
    // was refused before it.
    EXPECT_EQ(*played, "FullMetadataProxied:1");

    auto state = upnp::upnp_get_transport_info(velmora::test::checked_url(described->control_url));
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, "PLAYING");
    auto pos = upnp::get_position_info(velmora::test::checked_url(described->control_url));
    ASSERT_TRUE(pos);
    // The renderer plays the proxy's URL for this renderer, not the HTTPS source.
    EXPECT_EQ(proxy::parse_url_host(pos->track_uri), ns.host_address());
    // The session id is cut out of the URL the renderer reports and looked up in the server's
    // store. Finding the HTTPS source there ties what the renderer plays to the requested track.
    const auto sid = proxy::session_id_from_proxy_url(pos->track_uri);
    ASSERT_TRUE(sid);
    auto session = proxy::lookup_session(*srv.sessions, *sid);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->source_url, track.source_uri);
    // The stored value includes the quotation marks as part of its text, unlike the name returned
    // by play.
    EXPECT_EQ(stored_strategy(described->id), "\"FullMetadataProxied\"");
    {
        auto t = rig.registry->lock_or_terminate();
        // The index operator would insert an empty record for an unknown id; this id was
        // registered by the Rig, so the lookup finds the real one.
        EXPECT_EQ(t->renderers[described->id].last_successful_url, pos->track_uri);
    }

    ASSERT_TRUE(upnp::soap_stop(velmora::test::checked_url(described->control_url)));
}

// A scripted renderer on loopback: STOPPED until Play, PLAYING after it.
class IntegrationScriptedPlayback : public IntegrationPlayback {
  protected:
    // The scripted renderer sits on loopback, so loopback peers have to be allowed before a test
    // body talks to it.
    void SetUp() override {
        renderers::allow_loopback_peers_for_tests(true);
        dev.set_states({"STOPPED"});
        dev.on_action("Play", {"PLAYING"});
    }
    // The switch is process-wide and would leak into later tests. Googletest runs TearDown even
    // when an ASSERT has ended the body early, so it is always put back.
    void TearDown() override { renderers::allow_loopback_peers_for_tests(false); }
    // Only the id varies between tests; the control URL always leads to dev, so every renderer
    // made here shares its script and recorded bodies.
    renderers::Renderer scripted(std::string id) {
        renderers::Renderer r;
        r.id = std::move(id);
        r.name = "Scripted";
        r.ip = "127.0.0.1";
        r.control_url = velmora::test::record_url(dev.control_url());
        return r;
    }
    velmora::test::FakeAvTransport dev;  // reports http://example.invalid/a.flac as its track
    // Has a session store of its own, which the registrar below picks up through start_inputs, so
    // proxy_state must stay declared before registrar.
    test::FakeProxyState proxy_state{0, std::make_shared<proxy::ProxySessions>()};
    ProxyStreamRegistrar registrar{*proxy::test::server().local, proxy_state.start_inputs()->sessions,
                                   proxy_state};
};

TEST_F(IntegrationScriptedPlayback, RendererRefusingFullMetadataFallsToSimpleMetadataAndStoresIt) {
    // Each call queues one refusal. Two are needed because full metadata is tried twice before the
    // engine moves on to the next strategy.
    dev.fail_next("SetAVTransportURI", 500, "714");
    dev.fail_next("SetAVTransportURI", 500, "714");
    const auto r = scripted("uuid:scripted");
    Rig rig(r);
    // The ampersand in the title is there for the escaping check further down.
    PlaybackTrack track{"http://127.0.0.1:9/a.flac", "Song & Dance", "A", "B", std::nullopt, 6, 200};
    auto played = rig.play(registrar, track, r.id);
    ASSERT_TRUE(played) << played.error().message;
    // Attempts are counted across strategies: two refused with full metadata, then the first with
    // simple metadata, gives 3.
    EXPECT_EQ(*played, "SimpleMetadataProxied:3");
    EXPECT_EQ(stored_strategy(r.id), "\"SimpleMetadataProxied\"");
    const auto bodies = dev.bodies("SetAVTransportURI");
    // This must be an ASSERT, since the lines below index up to bodies[2].
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_NE(bodies[0].find("dc:creator"), std::string::npos);  // full metadata refused twice
    EXPECT_EQ(bodies[2].find("dc:creator"), std::string::npos);
    // The title is escaped twice: & becomes &amp; in the metadata document, and that document is
    // escaped again as text inside the SOAP body, which gives &amp;amp;.
    EXPECT_NE(bodies[2].find("Song &amp;amp; Dance"), std::string::npos);

    // Next time the stored strategy goes first.
    dev.clear();
    dev.set_states({"STOPPED"});
    dev.on_action("Play", {"PLAYING"});
    // A different source keeps this from being a replay of the track just played, so the attempt
    // number tells only about the order of strategies. Without the stored choice, full metadata
    // would be tried first.
    track.source_uri = "http://127.0.0.1:9/b.flac";
    played = rig.play(registrar, track, r.id);
    ASSERT_TRUE(played) << played.error().message;
    EXPECT_EQ(*played, "SimpleMetadataProxied:1");
}

TEST_F(IntegrationScriptedPlayback, ReplayIsSkippedOnlyWhileTheRendererItselfHoldsTheTrack) {
    const auto r = scripted("uuid:guard");
    Rig rig(r);
    // The source must equal the track URI that dev reports, because the skip depends on the
    // renderer holding this very URI.
    PlaybackTrack track{"http://example.invalid/a.flac", "T", "A", "B", std::nullopt, 6, 205};
    auto first = rig.play(registrar, track, r.id);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(dev.bodies("SetAVTransportURI").size(), 1u);

    auto again = rig.play(registrar, track, r.id);  // renderer PLAYING that URI
    ASSERT_TRUE(again) << again.error().message;
    // The strategy and attempt are reported as before, with the reason for the skip appended. The
    // count of SetAVTransportURI bodies staying at 1 shows that nothing was sent again.
    EXPECT_EQ(*again, "FullMetadataProxied:1:set_uri_suppressed=same_track_already_loaded");
    EXPECT_EQ(dev.bodies("SetAVTransportURI").size(), 1u);

    // The renderer still reports the same URI, only its state has changed. The guard must
    // therefore look at the state as well, and the count goes from 1 to 2.
    dev.set_states({"STOPPED"});  // finished: a replay must reach the renderer
    dev.on_action("Play", {"PLAYING"});
    auto replay = rig.play(registrar, track, r.id);
    ASSERT_TRUE(replay) << replay.error().message;
    EXPECT_EQ(*replay, "FullMetadataProxied:1");
    EXPECT_EQ(dev.bodies("SetAVTransportURI").size(), 2u);
}

}  // namespace
}  // namespace velmora::playback
