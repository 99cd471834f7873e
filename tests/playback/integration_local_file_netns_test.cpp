// play_local_file end to end: a FLAC file of a library source is chosen
// through the command, served by the real stream proxy and played by a real
// renderer in the test's network namespace; files outside every source are
// refused on the page's road and on the local transport road alike.
#include <gtest/gtest.h>

#include <thread>

#include "core/runtime.hpp"
#include "library/sources/library_file_access.hpp"
#include "playback/fakes.hpp"
#include "playback/local_file_playback.hpp"
#include "playback/playback_engine.hpp"
#include "proxy/local_server.hpp"
#include "proxy/proxy_fixture.hpp"
#include "support/audio_fixtures.hpp"
#include "support/checked_url.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/netns_renderer/described_renderer.hpp"
#include "support/temp_env.hpp"
#include "upnp/avtransport.hpp"
#include "upnp/description_fetch.hpp"

namespace fs = std::filesystem;

namespace velmora::playback {
namespace {

using std::chrono::milliseconds;

// Drives one LocalFilePlayback through refusals and then through a real start on a renderer in the
// network namespace. The proxy server, renderer control and clock are real, while page, registrar
// and store are fakes. ListRoots supplies the source directories, and the test edits that list
// between calls, so the same objects refuse a file and later play it. The refusals must come
// first: the renderer's empty track URI and STOPPED state are then evidence that none of them
// reached it. The last part follows the accepted file through the result, the renderer's moving
// position and the registry.
struct ListRoots final : library::LibraryRoots {
    std::vector<std::string> roots;
    // Returns a copy of the list as it stands at the call, so clearing or refilling roots later
    // changes the next access check without rebuilding anything.
    core::Result<std::vector<std::string>> library_roots() override { return roots; }
};

class IntegrationLocalFileNetns : public ::testing::Test {
  protected:
    velmora::test::TempEnv env;
};

TEST_F(IntegrationLocalFileNetns, LibraryFlacPlaysOnTheRendererAndOutsideFilesAreRefused) {
    VELMORA_NETNS_OR_SKIP(ns);
    const auto described =
        velmora::test::start_described_renderer(ns, {.friendly_name = "Local Zone",
                                                     .uuid = "6f1c2a9e-0b7d-4c55-9e2a-velmoralocal1",
                                                     .port = 49496,
                                                     .realtime = true});
    ASSERT_TRUE(described) << described.error().message;

    const fs::path music = env.root() / "music";
    fs::create_directories(music / "album");
    // Sixty seconds of audio at realtime speed leave the track still playing while the position is
    // polled twice below.
    auto track = velmora::test::make_audio(
        music / "album", "tone",
        velmora::test::AudioSpec{.format = velmora::test::AudioFormat::Flac, .seconds = 60});
    auto outside =
        velmora::test::make_audio(env.root() / "elsewhere", "secret",
                                  velmora::test::AudioSpec{.format = velmora::test::AudioFormat::Flac});
    // The name music2 starts with the same characters as the root music. A check that compared
    // plain string prefixes would let this file through, so the comparison has to respect whole
    // path components.
    fs::create_directories(env.root() / "music2");
    auto sibling =
        velmora::test::make_audio(env.root() / "music2", "sibling",
                                  velmora::test::AudioSpec{.format = velmora::test::AudioFormat::Flac});
    // By name this link lies inside the source, but its target does not. It is refused only if the
    // check resolves links before comparing with the roots.
    fs::create_symlink(outside, music / "album" / "escape.flac");

    const auto& srv = proxy::test::server();
    // The proxy state and the stream maker share the server's own session store, so a session
    // opened for a file can be found when the renderer requests its URL from that server.
    test::FakeProxyState proxy_state(srv.port, srv.sessions);
    ProxyLocalFileStreams streams(*srv.local, srv.sessions, proxy_state);
    renderers::RendererState registry;
    // The request carries only the renderer's id, so the record has to be in the registry under
    // that same id before any play.
    registry.lock_or_terminate()->renderers[described->id] = *described;
    test::FakePage page;
    test::FakeRegistrar registrar;
    test::FakeStore store;
    UpnpRendererControl control;
    RealSteadyClock clock;
    PlaybackEngine engine{{.registry = registry,
                           .page = page,
                           .proxy = registrar,
                           .control = control,
                           .store = store,
                           .clock = clock}};
    ListRoots roots;
    roots.roots = {music.string()};
    library::LibraryFileAccess files(roots);
    LocalFilePlayback local(srv.local->runtime(), registry, engine, streams, files, clock);

    // The values are positional and must follow the field order of LocalFilePlayRequest.
    // fs::file_size throws for a missing file and follows links, so escape.flac is sent with the
    // size of its target.
    auto request = [&](const fs::path& file) {
        return LocalFilePlayRequest{
            file.string(),      described->id, "Tone", "Velmora", "Tests", 60, std::nullopt, 44100, 16, 2,
            fs::file_size(file)};
    };
    const std::string denied = "Access denied: file is outside configured library directories";
    // Three files on two roads make six refusals, and the text must be identical on both.
    for (bool via_local_transport : {false, true}) {
        for (const auto& file : {outside, sibling, music / "album" / "escape.flac"}) {
            auto r = local.play_local_file(request(file), via_local_transport);
            ASSERT_FALSE(r) << file;
            EXPECT_EQ(r.error().text(), denied) << file;
        }
    }
    roots.roots.clear();  // no source configured: nothing passes, the library's own file included
    for (bool via_local_transport : {false, true}) {
        auto r = local.play_local_file(request(track), via_local_transport);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), denied);
    }
    // No refused file ever reached the renderer.
    auto before = upnp::get_position_info(velmora::test::checked_url(described->control_url));
    ASSERT_TRUE(before) << before.error().text();
    // Had a refused file been loaded, its URI would show up here even if playback had not started;
    // the transport state below covers the start itself.
    EXPECT_EQ(before->track_uri, "");
    EXPECT_EQ(upnp::upnp_get_transport_info(velmora::test::checked_url(described->control_url)).value_or(""),
              "STOPPED");

    // The same track was refused a moment ago with no roots, so the restored root alone makes the
    // difference.
    roots.roots = {music.string()};
    auto played = local.play_local_file(request(track), false);
    // Failure can show at two levels: no result at all, or a result whose success flag is false
    // with its own error text. Both are checked before the fields are read.
    ASSERT_TRUE(played) << played.error().text();
    ASSERT_TRUE(played->success) << played->error.value_or("");
    EXPECT_EQ(played->transport, "UPnP/AVTransport");
    ASSERT_TRUE(played->set_av_transport_uri);
    EXPECT_EQ(played->set_av_transport_uri->status, "ok");
    // The stream host must be the address the renderer can reach from inside the namespace.
    EXPECT_EQ(played->stream_host, ns.host_address());
    EXPECT_TRUE(played->proxy_url.starts_with("http://" + ns.host_address() + ":" + std::to_string(srv.port) +
                                              "/stream/"));
    EXPECT_EQ(upnp::upnp_get_transport_info(velmora::test::checked_url(described->control_url)).value_or(""),
              "PLAYING");
    // The renderer really fetches and decodes the file: its position moves on.
    std::uint64_t first = 0;
    // A failed query sets first to 0, so polling goes on. When it ends, first holds the position
    // that satisfied the condition, which the next poll has to exceed.
    ASSERT_TRUE(velmora::test::eventually_polled([&] {
        auto p = upnp::get_position_info(velmora::test::checked_url(described->control_url));
        first = p ? p->rel_time_ms : 0;
        return first > 0;
    }));
    EXPECT_TRUE(velmora::test::eventually_polled([&] {
        auto p = upnp::get_position_info(velmora::test::checked_url(described->control_url));
        return p && p->rel_time_ms > first;
    }));
    {
        // The lock lives only in this block, so it is released before the monitor query and the
        // stop that follow.
        auto t = registry.lock_or_terminate();
        EXPECT_EQ(t->active_renderer_id, described->id);
        EXPECT_EQ(t->local_file_tracks.at(described->id).file_path, track.string());
        EXPECT_EQ(t->renderers.at(described->id).current_stream_url, played->proxy_url);
    }
    EXPECT_TRUE(engine.monitors().has_transport_monitor(described->id));
    ASSERT_TRUE(upnp::soap_stop(velmora::test::checked_url(described->control_url)));
}

}  // namespace
}  // namespace velmora::playback
