// The transport commands against a real gmediarender in the test's network
// namespace: set-URI, play, pause, seek, stop and the raw transport info.
#include <gtest/gtest.h>

#include <thread>

#include "support/audio_fixtures.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/temp_env.hpp"
#include "transport/transport_commands.hpp"
#include "upnp/avtransport.hpp"
#include "upnp/description_fetch.hpp"
#include "upnp/didl.hpp"

namespace velmora::transport {
namespace {

using std::chrono::milliseconds;

template <class F>
bool wait_for(F&& done, milliseconds limit = milliseconds(30000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return true;
}

struct NoHalts : TransportHalts {
    int halts = 0;
    void note_user_pause(const std::string&) override { ++halts; }
    void note_user_stop(const std::string&) override { ++halts; }
    void stop_renderer_monitors(const std::string&) override {}
};
struct RealWaiter : Waiter {
    void wait(core::Millis d) override { std::this_thread::sleep_for(d); }
};

class IntegrationTransportNetns : public ::testing::Test {
  protected:
    velmora::test::TempEnv env;
};

TEST_F(IntegrationTransportNetns, DrivesARealRenderer) {
    VELMORA_NETNS_OR_SKIP(ns);
    ns.run({"gmediarender", "-I", ns.ns_interface(), "--gstout-audiopipe=fakesink sync=true", "-f", "Transport",
            "-u", "6f1c2a9e-0b7d-4c55-9e2a-7a4e5f0b1c23", "--port", "49494"});
    const std::string location = "http://" + ns.ns_address() + ":49494/description.xml";
    core::Result<renderers::Renderer> described = core::fail("not started");
    ASSERT_TRUE(wait_for([&] { return (described = upnp::fetch_device_description(location)).has_value(); }))
        << described.error().message;
    auto file = velmora::test::make_audio(
        env.root(), "tone", velmora::test::AudioSpec{.format = velmora::test::AudioFormat::Flac, .seconds = 60});
    const auto bytes = velmora::test::read_bytes(file);
    velmora::test::HttpServer media(velmora::test::HttpServer::Options{ns.host_address(), 0});
    // Byte ranges: the renderer seeks inside the file.
    const std::string body(bytes.begin(), bytes.end());
    media.route("GET", "/a.flac", [&](const velmora::test::HttpServerRequest& r) {
        return velmora::test::HttpServerResponse::file(r, body, "audio/flac");
    });

    renderers::RendererState registry;
    const auto id = described->id;
    const auto control = described->control_url;
    registry.lock_or_terminate()->renderers[id] = *described;
    NoHalts halts;
    RealWaiter waiter;
    TransportCommands cmds{registry, halts, nullptr, waiter};
    auto state = [&] { return upnp::upnp_get_transport_info(control).value_or(""); };

    upnp::DidlItem item;
    item.title = "Tone";
    item.protocol_info = "http-get:*:audio/flac:*";
    item.duration_attr = didl_duration_attribute(60);
    item.resource_url = media.url("/a.flac");
    // The page sends the metadata escaped as it goes into the SOAP argument.
    auto s = cmds.set_uri(id, media.url("/a.flac"), escape_didl_text(upnp::build_didl_lite_metadata(item)));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_NE(state(), "PLAYING");  // loaded, not started
    ASSERT_TRUE(cmds.play(id));
    ASSERT_TRUE(wait_for([&] { return state() == "PLAYING"; }));
    // The stream is flowing before the pause.
    ASSERT_TRUE(wait_for([&] {
        auto pos = upnp::get_position_info(control);
        return pos && pos->rel_time_ms >= 1000;
    }));
    ASSERT_TRUE(cmds.pause(id));
    ASSERT_TRUE(wait_for([&] { return state() == "PAUSED_PLAYBACK"; }));
    // Seeking while paused: only the seek can move the position to 30 s.
    auto sought = cmds.seek(id, 30);
    ASSERT_TRUE(sought) << sought.error().message;
    std::uint64_t rel = 0;
    EXPECT_TRUE(wait_for([&] {
        auto pos = upnp::get_position_info(control);
        if (pos) rel = pos->rel_time_ms;
        return pos && pos->rel_time_ms >= 30000;
    }, milliseconds(60000))) << rel;
    EXPECT_LT(rel, 60000u);
    ASSERT_TRUE(cmds.play(id));
    ASSERT_TRUE(wait_for([&] { return state() == "PLAYING"; }));
    auto raw = cmds.get_transport_info(id);
    ASSERT_TRUE(raw) << raw.error().message;
    EXPECT_NE(raw->find("<CurrentTransportState>PLAYING</CurrentTransportState>"), std::string::npos);
    EXPECT_NE(raw->find("GetTransportInfoResponse"), std::string::npos);
    ASSERT_TRUE(cmds.stop(id));
    EXPECT_TRUE(wait_for([&] { return state() == "STOPPED"; }));
    EXPECT_EQ(halts.halts, 2);
}

}  // namespace
}  // namespace velmora::transport
