// play_uri against two real renderers in the test's network namespace: the
// track plays, the monitor reports to the page, and a zone switch stops the
// renderer that played before.
#include <gtest/gtest.h>

#include <thread>

#include "playback/fakes.hpp"
#include "playback/playback_engine.hpp"
#include "playback/playback_resolve.hpp"
#include "playback/uri_playback.hpp"
#include "support/audio_fixtures.hpp"
#include "support/checked_url.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/netns_renderer/described_renderer.hpp"
#include "support/temp_env.hpp"
#include "upnp/avtransport.hpp"
#include "upnp/description_fetch.hpp"

namespace velmora::playback {
namespace {

using std::chrono::milliseconds;

// Plays one track on two renderers in turn and checks what the renderers, the page and the
// registry show after each start. UriPlayback and PlaybackEngine share one registry, control and
// clock, with fakes for page, proxy and store, while a small HTTP server supplies the audio. The
// first play must bring up a transport monitor that reports to the page. The second uses the same
// request for the other renderer and must move the active renderer and the monitor there and stop
// the first. The order matters, since the second half needs the first renderer to be playing.
class IntegrationUriPlaybackNetns : public ::testing::Test {
  protected:
    velmora::test::TempEnv env;
};

TEST_F(IntegrationUriPlaybackNetns, PlaysReportsAndStopsThePreviousZone) {
    VELMORA_NETNS_OR_SKIP(ns);
    std::vector<renderers::Renderer> described;
    // The port goes into the name and the uuid as well, so 49494 gives a uuid ending in 049494.
    // The two ids must differ because the registry is keyed by them.
    for (int port : {49494, 49495}) {
        auto r = velmora::test::start_described_renderer(
            ns, {.friendly_name = "Zone " + std::to_string(port),
                 .uuid = "6f1c2a9e-0b7d-4c55-9e2a-velmora0" + std::to_string(port),
                 .port = port,
                 .realtime = true});
        ASSERT_TRUE(r) << r.error().message;
        described.push_back(*r);
    }
    auto file = velmora::test::make_audio(
        env.root(), "tone",
        velmora::test::AudioSpec{.format = velmora::test::AudioFormat::Flac, .seconds = 60});
    const auto bytes = velmora::test::read_bytes(file);
    // Binds to the host's address in the namespace so that both renderers can reach it. Port 0
    // lets the system choose a free port, which media.url then has to supply.
    velmora::test::HttpServer media(velmora::test::HttpServer::Options{ns.host_address(), 0});
    // The handler refers to bytes, which is declared before the server and so outlives it. Each
    // request gets a fresh copy of the whole file.
    media.route("GET", "/a.flac", [&](const velmora::test::HttpServerRequest&) {
        return velmora::test::HttpServerResponse::text(200, std::string(bytes.begin(), bytes.end()),
                                                       "audio/flac");
    });

    renderers::RendererState registry;
    // Both renderers are registered up front, since the requests name them by id alone.
    for (const auto& r : described) registry.lock_or_terminate()->renderers[r.id] = r;
    test::FakePage page;
    test::FakeRegistrar proxy;
    test::FakeStore store;
    UpnpRendererControl control;
    RealSteadyClock clock;
    PlaybackEngine engine{{.registry = registry,
                           .page = page,
                           .proxy = proxy,
                           .control = control,
                           .store = store,
                           .clock = clock}};
    NetworkEndpointProbes probes;
    UriPlayback uri{registry, engine, control, probes, proxy, clock, {}, nullptr};
    const auto& a = described[0];
    const auto& b = described[1];
    // The values are positional; the two empty ones at the end are optional fields left unset.
    const PlayUriRequest req{a.id, media.url("/a.flac"), "Tone",      "Velmora", "Tests", 6,
                             60,   std::nullopt,         std::nullopt};

    auto played = uri.play_uri(req);
    ASSERT_TRUE(played) << played.error().message;
    EXPECT_EQ(upnp::upnp_get_transport_info(velmora::test::checked_url(a.control_url)).value_or(""),
              "PLAYING");
    EXPECT_TRUE(engine.monitors().has_transport_monitor(a.id));
    // The monitor's first poll reports the state and a position.
    const auto state_event = core::Json{{"rendererId", a.id}, {"state", "PLAYING"}}.dump();
    // The events come from the monitor and not from play_uri itself, so they may arrive after it
    // has returned. Both kinds must have been seen before the wait ends.
    EXPECT_TRUE(velmora::test::eventually_polled([&] {
        auto s = page.events_named("transport-state-changed");
        return std::find(s.begin(), s.end(), state_event) != s.end() &&
               !page.events_named("renderer-position-changed").empty();
    }));

    // Switching zones stops the renderer that played before.
    auto on_b = req;
    on_b.renderer_id = b.id;
    played = uri.play_uri(on_b);
    ASSERT_TRUE(played) << played.error().message;
    EXPECT_EQ(upnp::upnp_get_transport_info(velmora::test::checked_url(b.control_url)).value_or(""),
              "PLAYING");
    // The stop is allowed to arrive late, so the state is polled. A failed query yields an empty
    // string, which counts as not stopped yet.
    EXPECT_TRUE(velmora::test::eventually_polled([&] {
        return upnp::upnp_get_transport_info(velmora::test::checked_url(a.control_url)).value_or("") ==
               "STOPPED";
    }));
    EXPECT_TRUE(engine.monitors().has_transport_monitor(b.id));
    // A monitor left on the first renderer would go on reporting a zone that is no longer active.
    EXPECT_FALSE(engine.monitors().has_transport_monitor(a.id));
    EXPECT_EQ(registry.lock_or_terminate()->active_renderer_id, b.id);
    ASSERT_TRUE(upnp::soap_stop(velmora::test::checked_url(b.control_url)));
}

}  // namespace
}  // namespace velmora::playback
