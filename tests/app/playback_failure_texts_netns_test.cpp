// What play_uri tells the page when no strategy worked, through the
// dispatcher, against renderers in the test's network namespace: one that
// is switched off, one whose SOAP answers come after the request limit, and
// one that answers every action with HTTP 500. What play, pause, stop and
// seek tell the page, on either road, when the renderer refuses them.
#include <gtest/gtest.h>

#include <future>

#include "app/desktop_harness.hpp"
#include "app/page_call.hpp"
#include "app/playback_rig.hpp"
#include "commands/registry.hpp"
#include "core/runtime.hpp"
#include "shell/dispatcher.hpp"
#include "support/checked_url.hpp"
#include "support/fake_avtransport.hpp"
#include "support/fake_openhome.hpp"
#include "support/loopback_peers.hpp"
#include "support/netns.hpp"
#include "support/netns_renderer/described_renderer.hpp"
#include "support/temp_env.hpp"
#include "upnp/description_fetch.hpp"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using test::PageApp;

class IntegrationPlaybackFailureTexts : public ::testing::Test {
  protected:
    // play_uri to `r` as the page sends it; the answer.
    commands::Answer play_to(const renderers::Renderer& r, const std::string& host) {
        test::PlaybackRig rig(runtime, page, {r});
        commands::CommandBindings bindings;
        bind_playback_commands(bindings, [&] { return rig.playback; });
        shell::Dispatcher dispatcher{runtime, bindings};
        auto fut = test::page_call(dispatcher, page, "play_uri",
                                   {{"rendererId", r.id},
                                    {"uri", "http://" + host + ":9/a.flac"},
                                    {"title", "T"},
                                    {"artist", "A"},
                                    {"album", "B"},
                                    {"formatId", 6},
                                    {"durationSecs", 30}});
        EXPECT_EQ(fut.wait_for(120s), std::future_status::ready);
        return fut.get();
    }

    velmora::test::TempEnv env;
    core::Runtime runtime{"failure-text-rt", 2, 4};
    PageApp page;
};

TEST_F(IntegrationPlaybackFailureTexts, ARendererThatIsOffIsNotReachableNotBehindAFirewall) {
    VELMORA_NETNS_OR_SKIP(ns);
    auto started = ns.start_gmediarender({.friendly_name = "Porch", .port = 49498});
    ASSERT_TRUE(started) << started.error();
    auto described = velmora::test::describe(*started);
    ASSERT_TRUE(described) << described.error().message;
    started->process->stop();  // switched off: its port refuses

    const auto a = play_to(*described, ns.host_address());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "'Porch' is not reachable — is it switched on and on the same network?");
}

TEST_F(IntegrationPlaybackFailureTexts, SilenceNamesNoFormatsAnAnswerThatRefusedDoes) {
    VELMORA_NETNS_OR_SKIP(ns);
    using velmora::test::HttpServerRequest;
    using velmora::test::HttpServerResponse;
    struct Case {
        const char* what;
        std::function<HttpServerResponse()> answer;
        std::string starts;
    };
    const Case cases[] = {
        {"answers after the 3 s limit",
         [] {
             auto r = HttpServerResponse::text(200, "");
             r.delay = 5s;
             return r;
         },
         "'Fake Renderer' is not responding — check that it is switched on and on the same network."},
        {"answers HTTP 500", [] { return HttpServerResponse::text(500, ""); },
         "Cannot play to 'Fake Renderer'. The device rejected the audio stream after "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        velmora::test::FakeAvTransport dev(ns.host_address());
        auto described = upnp::fetch_device_description(velmora::test::checked_url(dev.description_url()));
        ASSERT_TRUE(described) << described.error().message;
        dev.server().route("POST", "/AVTransport/control",
                           [&](const HttpServerRequest&) { return c.answer(); });
        const auto a = play_to(*described, ns.host_address());
        EXPECT_FALSE(a.ok);
        ASSERT_TRUE(a.value.is_string()) << a.text();
        EXPECT_TRUE(a.value.get<std::string>().starts_with(c.starts)) << a.text();
        if (c.starts.starts_with("Cannot")) {
            EXPECT_NE(a.value.get<std::string>().find("attempts with different formats"), std::string::npos);
        }
    }
}

// A renderer that refuses play, pause, stop or seek is named to the page by
// its fault's UPnP code and description, as the group results name a
// refusing member, not by its whole SOAP answer: on the page's road and on
// the relay's, over AVTransport and over OpenHome.
TEST_F(IntegrationPlaybackFailureTexts, ARefusedTransportCommandGivesThePageItsFaultNotItsEnvelope) {
    VELMORA_NETNS_OR_SKIP(ns);
    velmora::test::FakeAvTransport dev(ns.host_address());
    auto upnp_zone = upnp::fetch_device_description(velmora::test::checked_url(dev.description_url()));
    ASSERT_TRUE(upnp_zone) << upnp_zone.error().message;
    velmora::test::FakeOpenHome shelf;  // on loopback only
    velmora::test::LoopbackPeers loopback;
    renderers::Renderer openhome_zone;
    openhome_zone.id = "uuid:shelf-player";
    openhome_zone.name = "Shelf Player";
    openhome_zone.ip = "127.0.0.1";
    openhome_zone.transport_type = renderers::Family::OpenHome;
    openhome_zone.openhome_playlist_url = velmora::test::checked_url(shelf.control_url());
    openhome_zone.can_play = true;
    test::PlaybackRig rig(runtime, page, {*upnp_zone, openhome_zone});
    commands::CommandBindings bindings;
    bind_transport_commands(bindings, [&] { return rig.playback; });
    shell::Dispatcher dispatcher{runtime, bindings};
    const std::string refused = "SOAP error 500 Internal Server Error: ";
    struct Row {
        std::string command;
        bool openhome;
        std::string action;
        std::string page_text;
    };
    const Row rows[] = {
        {"play", false, "Play", refused + "UPnP error 714: Illegal MIME-type"},
        {"pause", false, "Pause", refused + "UPnP error 501: Action Failed"},
        {"stop", false, "Stop", refused + "UPnP error 501: Action Failed"},
        {"seek", true, "SeekSecondAbsolute", "OpenHome Seek failed: " + refused + "UPnP error 800"},
    };
    for (const auto& row : rows) {
        for (const bool relayed : {false, true}) {
            SCOPED_TRACE(row.command + (relayed ? " relayed" : " from the page"));
            if (row.openhome)
                shelf.fail_next(row.action, 500);
            else
                dev.fail_next(row.action, 500, row.command == "play" ? "714" : "501",
                              row.command == "play" ? "Illegal MIME-type" : "Action Failed");
            core::Json args{{"rendererId", row.openhome ? openhome_zone.id : upnp_zone->id}};
            if (row.command == "seek") args["seconds"] = 30;
            if (relayed) {
                const auto r = rig.playback->local_transport().dispatch(row.command, args);
                EXPECT_EQ(r.status, 500);
                EXPECT_EQ(r.body.value("error", ""), row.page_text) << r.body.dump();
            } else {
                auto fut = test::page_call(dispatcher, page, row.command, args);
                ASSERT_EQ(fut.wait_for(120s), std::future_status::ready);
                const auto a = fut.get();
                EXPECT_FALSE(a.ok);
                EXPECT_EQ(a.value, row.page_text) << a.text();
            }
        }
    }
}

}  // namespace
}  // namespace velmora::app
