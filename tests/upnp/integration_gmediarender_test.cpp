// Against a real renderer: gmediarender inside the test's own network
// namespace, fed a FLAC file that the test serves over HTTP from the host end.
#include <gtest/gtest.h>

#include <thread>

#include "renderers/intelligence.hpp"
#include "renderers/renderer_capabilities.hpp"
#include "support/audio_fixtures.hpp"
#include "support/checked_url.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/netns_renderer/described_renderer.hpp"
#include "support/temp_env.hpp"
#include "upnp/avtransport.hpp"
#include "upnp/control_url.hpp"
#include "upnp/description_fetch.hpp"
#include "upnp/didl.hpp"
#include "upnp/rendering_control.hpp"

namespace velmora::upnp {
namespace {

class IntegrationGmediarender : public ::testing::Test {
  protected:
    test::TempEnv env;
};

TEST_F(IntegrationGmediarender, DescribedControlledAndConfirmedPlaying) {
    VELMORA_NETNS_OR_SKIP(ns);
    // A clocked sink, so that the renderer plays in real time instead of
    // draining the file at once.
    const std::string name = "Velmora Test Renderer";
    const auto r = test::start_described_renderer(
        ns, {.friendly_name = name, .uuid = "6f1c2a9e-0b7d-4c55-9e2a-velmora00001", .realtime = true});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->name, name);
    EXPECT_EQ(r->ip, ns.ns_address());
    EXPECT_TRUE(r->control_url.has_value());
    EXPECT_TRUE(r->volume_url.has_value());
    EXPECT_TRUE(r->cm_url.has_value());
    EXPECT_TRUE(r->can_play);
    EXPECT_EQ(r->transport_type.text(), "upnp");
    EXPECT_TRUE(r->avt_supports_set_next);
    ASSERT_FALSE(r->sink_protocols.empty());
    ASSERT_TRUE(r->caps);

    // The guided endpoint probe finds the same AVTransport URL on its known port.
    const std::uint16_t known[] = {49494};
    auto probed = renderers::probe_upnp_avtransport(ns.ns_address(), known);
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->avt_control_url, r->control_url);

    // A long tone, served from the host end of the veth pair.
    auto file = test::make_audio(env.root(), "tone",
                                 test::AudioSpec{.format = test::AudioFormat::Flac, .seconds = 120});
    auto bytes = test::read_bytes(file);
    test::HttpServer media(test::HttpServer::Options{ns.host_address(), 0});
    const std::string_view file_bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    media.route("GET", "/a.flac", [&](const test::HttpServerRequest& req) {
        return test::HttpServerResponse::file(req, file_bytes, "audio/flac");
    });
    const std::string stream = media.url("/a.flac?session=tok");

    auto match = renderers::match_sink_protocol("audio/flac", r->caps, r->sink_protocols);
    DidlItem item;
    item.title = "Tone & Test";
    item.artist = "Velmora";
    item.album = "Fixtures";
    item.protocol_info = match.protocol_info;
    item.duration_attr = didl_duration_attr(120);
    item.resource_url = stream;
    const std::string didl = build_didl_lite_metadata(item);

    const auto& url = r->control_url;
    ASSERT_TRUE(set_av_transport_uri(test::checked_url(url), stream, didl)) << "SetAVTransportURI";
    wait_for_uri_loaded(test::checked_url(url));
    auto play = soap_play(test::checked_url(url));
    ASSERT_TRUE(play) << play.error().message;
    auto confirmed = play_and_confirm(test::checked_url(url), stream, didl);
    ASSERT_TRUE(confirmed) << confirmed.error().message;
    EXPECT_GE(media.request_count(), 1u);
    // Confirmed at the first PLAYING sample, the renderer may still be
    // prerolling, and one paused then drops a seek: its position moves once
    // it really plays.
    ASSERT_TRUE(velmora::test::eventually([&] {
        auto p = get_position_info(test::checked_url(url));
        return p && p->rel_time_ms > 0;
    }));

    auto pause = soap_pause(test::checked_url(url));
    ASSERT_TRUE(pause) << pause.error().message;
    auto state = upnp_get_transport_info(test::checked_url(url));
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ(*state, "PAUSED_PLAYBACK");

    // Seeking while paused: only the seek can move the position to 60 s
    // (the renderer may take a moment to settle; the bound is a hang's).
    auto seek = soap_seek(test::checked_url(url), rel_time_target(60));
    ASSERT_TRUE(seek) << seek.error().message;
    core::Result<PositionInfo> pos = core::fail("not read");
    velmora::test::eventually_polled([&] {
        pos = get_position_info(test::checked_url(url));
        return pos && pos->rel_time_ms >= 60000;
    });
    ASSERT_TRUE(pos) << pos.error().message;
    EXPECT_GE(pos->rel_time_ms, 60000u);
    EXPECT_LT(pos->rel_time_ms, 120000u);
    EXPECT_EQ(pos->track_duration_ms, 120000u);
    ASSERT_TRUE(soap_play(test::checked_url(url)));

    GetVolumeSupport get_volume;
    auto vol = soap_get_volume(test::checked_url(r->volume_url), get_volume);
    ASSERT_TRUE(vol) << vol.error().message;
    auto set = soap_set_volume(test::checked_url(r->volume_url), 37);
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(soap_get_volume(test::checked_url(r->volume_url), get_volume), 37u);

    auto stop = soap_stop(test::checked_url(url));
    ASSERT_TRUE(stop) << stop.error().message;
    EXPECT_EQ(upnp_get_transport_info(test::checked_url(url)), "STOPPED");
}

// The player comes back on another port: the first action fails to connect,
// the refresh finds the new description among the candidate URLs, and the
// renderer plays through the new control URL.
TEST_F(IntegrationGmediarender, RestartOnAnotherPortRefreshesTheControlUrlAndPlays) {
    VELMORA_NETNS_OR_SKIP(ns);
    const std::string uuid = "6f1c2a9e-0b7d-4c55-9e2a-velmora00002";
    auto start = [&](int port) {
        return ns.start_gmediarender(
            {.friendly_name = "Moving Room", .uuid = uuid, .port = port, .realtime = true});
    };
    const auto first = start(49494);
    ASSERT_TRUE(first) << first.error();
    auto r = test::describe(*first);
    ASSERT_TRUE(r) << r.error().message;
    renderers::RendererState state;
    (*state.lock_or_error())->renderers[r->id] = *r;
    const auto old_url = r->control_url;
    first->process->stop();

    const auto second = start(49152);  // a candidate port of the refresh
    ASSERT_TRUE(second) << second.error();
    ASSERT_EQ(second->port, 49152);
    ASSERT_TRUE(test::describe(*second));
    auto stopped = avtransport_action_with_url_refresh(state, r->id, "Stop", "<InstanceID>0</InstanceID>");
    ASSERT_TRUE(stopped) << stopped.error().message;
    const auto now = (*state.lock_or_error())->renderers.at(r->id);
    EXPECT_NE(now.control_url, old_url);
    const std::string now_url = renderers::url_text(now.control_url);
    EXPECT_NE(now_url.find(":49152/"), std::string::npos) << now_url;
    EXPECT_NE(renderers::url_text(now.location).find(":49152/"), std::string::npos)
        << renderers::url_text(now.location);
    EXPECT_TRUE(now.can_play);

    auto file = test::make_audio(env.root(), "tone2",
                                 test::AudioSpec{.format = test::AudioFormat::Flac, .seconds = 60});
    auto bytes = test::read_bytes(file);
    test::HttpServer media(test::HttpServer::Options{ns.host_address(), 0});
    media.route("GET", "/b.flac", [&](const test::HttpServerRequest&) {
        return test::HttpServerResponse::text(200, std::string(bytes.begin(), bytes.end()), "audio/flac");
    });
    const std::string stream = media.url("/b.flac?session=tok");
    DidlItem item;
    item.title = "Moved";
    item.artist = "Velmora";
    item.album = "Fixtures";
    item.duration_attr = didl_duration_attr(60);
    item.protocol_info =
        renderers::match_sink_protocol("audio/flac", now.caps, now.sink_protocols).protocol_info;
    item.resource_url = stream;
    const std::string didl = build_didl_lite_metadata(item);
    ASSERT_TRUE(set_av_transport_uri(test::checked_url(now.control_url), stream, didl));
    wait_for_uri_loaded(test::checked_url(now.control_url));
    ASSERT_TRUE(soap_play(test::checked_url(now.control_url)));
    auto confirmed = play_and_confirm(test::checked_url(now.control_url), stream, didl);
    ASSERT_TRUE(confirmed) << confirmed.error().message;
    EXPECT_EQ(upnp_get_transport_info(test::checked_url(now.control_url)), "PLAYING");
    ASSERT_TRUE(soap_stop(test::checked_url(now.control_url)));
}

}  // namespace
}  // namespace velmora::upnp
