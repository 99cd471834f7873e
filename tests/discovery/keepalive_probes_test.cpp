// The keep-alive's probes go to devices under the peer rules: a location or
// an address on a refused host gets no request, and a living device that
// answers is seen as alive.
#include "discovery/keepalive_probes.hpp"

#include <gtest/gtest.h>

#include "support/checked_url.hpp"
#include "support/http_server.hpp"
#include "support/loopback_peers.hpp"

namespace velmora::discovery {
namespace {

using namespace std::chrono_literals;

TEST(KeepaliveProbes, ARefusedHostGetsNoRequestAndALivingDeviceAnswers) {
    test::HttpServer device;
    device.fallback(
        [](const test::HttpServerRequest&) { return test::HttpServerResponse::text(200, "<root/>"); });
    const std::string port = std::to_string(device.port());
    for (const std::string& location :
         {device.url("/description.xml"), "http://127.1:" + port + "/description.xml"}) {
        const auto probed = probe_location(test::checked_url(location), 3000ms);
        ASSERT_FALSE(probed) << location;
        EXPECT_EQ(probed.error().message, "request refused: peer address not allowed (127.0.0.1)")
            << location;
    }
    EXPECT_FALSE(http_port_alive("127.0.0.1", device.port(), 3000ms));
    EXPECT_EQ(device.request_count(), 0u);

    test::LoopbackPeers loopback;
    EXPECT_TRUE(probe_location(test::checked_url(device.url("/description.xml")), 3000ms));
    EXPECT_TRUE(http_port_alive("127.0.0.1", device.port(), 3000ms));
    EXPECT_EQ(device.request_count(), 2u);
}

}  // namespace
}  // namespace velmora::discovery
