// Against real network namespaces: the stream host chosen for a renderer is
// the address of the adapter on its subnet, and gmediarender plays a local
// FLAC through its signed proxy URL.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "core/runtime.hpp"
#include "proxy/local_server.hpp"

#include "platform/netif/netif.hpp"
#include "proxy/fetch_watchdog.hpp"
#include "proxy/proxy_fixture.hpp"
#include "proxy/sessions.hpp"
#include "proxy/stream_host.hpp"
#include "renderers/renderer_capabilities.hpp"
#include "support/audio_fixtures.hpp"
#include "support/checked_url.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/netns_renderer/described_renderer.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"
#include "upnp/avtransport.hpp"
#include "upnp/description_fetch.hpp"
#include "upnp/didl.hpp"

namespace velmora::proxy {
namespace {

class IntegrationStreamHostNetns : public ::testing::Test {
  protected:
    velmora::test::TempEnv env;
};

TEST_F(IntegrationStreamHostNetns, EachRendererGetsTheAddressOnItsSubnet) {
    VELMORA_NETNS_OR_SKIP(a, velmora::test::NetnsOptions{"198.51.100.0", 30});
    VELMORA_NETNS_OR_SKIP(b, velmora::test::NetnsOptions{"203.0.113.0", 30});
    const auto& srv = test::server();
    for (auto* ns : {&a, &b}) {
        auto host = choose_stream_host_ip(srv.local->primary_lan(), ns->ns_address(), srv.port);
        ASSERT_TRUE(host) << host.error().message;
        EXPECT_EQ(*host, ns->host_address());
        auto c = stream_host_candidates(srv.local->primary_lan(), ns->ns_address());
        ASSERT_FALSE(c.empty());
        EXPECT_EQ(c.front().ip, ns->host_address());
        EXPECT_EQ(c.front().source, "same-subnet");
        EXPECT_TRUE(self_probe_proxy_address(ns->host_address(), srv.port));
    }
    EXPECT_FALSE(self_probe_proxy_address(a.host_address(), test::free_port()));
}

TEST_F(IntegrationStreamHostNetns, GmediarenderPlaysLocalFlacThroughSignedUrl) {
    VELMORA_NETNS_OR_SKIP(ns);
    const auto& srv = test::server();
    const auto renderer = ns.start_gmediarender({.friendly_name = "Proxy Renderer",
                                                 .uuid = "6f1c2a9e-0b7d-4c55-9e2a-velmora00077",
                                                 .realtime = true});
    ASSERT_TRUE(renderer) << renderer.error();
    const auto r = velmora::test::describe(*renderer);
    ASSERT_TRUE(r) << r.error().message;

    auto file = velmora::test::make_audio(
        env.root(), "tone",
        velmora::test::AudioSpec{.format = velmora::test::AudioFormat::Flac, .seconds = 60});
    auto url = register_local_file_stream(*srv.sessions, srv.keys(), srv.local->primary_lan(),
                                          srv.local->network_session_watch(), file.string(), ns.ns_address(),
                                          srv.port, StreamConsumer::Network, std::nullopt);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(parse_url_host(*url), ns.host_address());

    auto match = renderers::match_sink_protocol("audio/flac", r->caps, r->sink_protocols);
    upnp::DidlItem item;
    item.title = "Proxy Tone";
    item.protocol_info = match.protocol_info;
    item.duration_attr = upnp::didl_duration_attr(60);
    item.resource_url = *url;
    const std::string didl = upnp::build_didl_lite_metadata(item);
    ASSERT_TRUE(upnp::set_av_transport_uri(velmora::test::checked_url(r->control_url), *url, didl));
    upnp::wait_for_uri_loaded(velmora::test::checked_url(r->control_url));
    auto play = upnp::soap_play(velmora::test::checked_url(r->control_url));
    ASSERT_TRUE(play) << play.error().message;
    auto confirmed = upnp::play_and_confirm(velmora::test::checked_url(r->control_url), *url, didl);
    ASSERT_TRUE(confirmed) << confirmed.error().message << "\n"
                           << velmora::test::read_text(renderer->log_path);
    const auto id = session_id_from_proxy_url(*url).value();
    EXPECT_TRUE(read_network_session_watch(srv.local->network_session_watch(), id)
                    .reached);  // the renderer itself fetched it
    ASSERT_TRUE(upnp::soap_stop(velmora::test::checked_url(r->control_url)));
}

// One LAN host holding idle connections by the dozen (a reconnecting
// client) must leave room for the renderers: its connections, with no
// request yet, count only against the room for requests still arriving,
// where they push each other out (all but the quarter kept for the
// service's own account), and host B's health probe is answered.
TEST_F(IntegrationStreamHostNetns, OneHostCannotTakeEveryConnection) {
    VELMORA_NETNS_OR_SKIP(a, velmora::test::NetnsOptions{"198.51.100.0", 30});
    VELMORA_NETNS_OR_SKIP(b, velmora::test::NetnsOptions{"203.0.113.0", 30});
    core::Runtime runtime{"peer-cap-rt", 2, 2};
    auto cfg = test::test_config();
    cfg.max_connections = 40;
    cfg.max_connections_per_peer = 8;
    cfg.max_pending_requests = 16;
    cfg.timings.read_deadline = std::chrono::seconds(120);  // the idle ones stay
    LocalServer local(runtime, cfg);
    std::array<std::uint8_t, 32> secret{};
    secret.fill(3);
    const auto port =
        local.start(secret, std::make_shared<ProxySessions>(), std::make_shared<TunnelUrlSlot>());
    ASSERT_NE(port, 0);
    // Opens 50 connections and sends nothing; counts the ones the server
    // closed and those answered with the 503 until 38 are (or 30 s pass),
    // then keeps the rest open.
    const char* flood = R"PY(
import socket, sys, time
socks = [socket.create_connection((sys.argv[1], int(sys.argv[2]))) for _ in range(50)]
for s in socks: s.setblocking(False)
closed, refused, deadline = set(), set(), time.monotonic() + 30
while len(closed) + len(refused) < 38 and time.monotonic() < deadline:
    for s in socks:
        if s in closed or s in refused: continue
        try:
            data = s.recv(64)
            (refused if data.startswith(b"HTTP/1.1 503") else closed).add(s)
        except BlockingIOError:
            pass
    time.sleep(0.05)
print(f"held={len(socks) - len(closed) - len(refused)} closed={len(closed)} refused={len(refused)}", flush=True)
time.sleep(120)
)PY";
    auto& flooder = a.run({"python3", "-c", flood, a.host_address(), std::to_string(port)});
    ASSERT_TRUE(velmora::test::eventually_polled([&] {
        return flooder.log().find("held=") != std::string::npos;
    })) << flooder.log();
    EXPECT_NE(flooder.log().find("held=12 closed=38 refused=0"), std::string::npos) << flooder.log();

    auto& probe = b.run({"curl", "-s", "-o", "/dev/null", "-w", "status=%{http_code}\n", "--max-time", "20",
                         "http://" + b.host_address() + ":" + std::to_string(port) + "/health"});
    velmora::test::eventually([&] { return !probe.running(); }, std::chrono::seconds(30),
                              std::chrono::milliseconds(10));
    EXPECT_NE(probe.log().find("status=200"), std::string::npos) << probe.log();
    flooder.stop();
    local.stop();
}

}  // namespace
}  // namespace velmora::proxy
