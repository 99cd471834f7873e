// The one way to talk to a device: it takes a checked URL, never text, and
// sends nothing to an address a peer may not have, however it is spelled.
#include "renderers/device_request.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/http_multi.hpp"
#include "core/run_here.hpp"
#include "renderers/device_request_await.hpp"
#include "support/http_server.hpp"
#include "support/loopback_peers.hpp"

namespace velmora::renderers {
namespace {

template <class Url>
concept SentTo = requires(const Url& url, const DeviceRequest& req) {
    device_request(url, req);
};
template <class Url>
concept AwaitedTo = requires(core::HttpMulti& http, const Url& url, const DeviceRequest& req) {
    device_request(http, url, req);
};
static_assert(SentTo<DeviceUrl> && AwaitedTo<DeviceUrl>);
static_assert(!SentTo<std::string> && !SentTo<std::string_view> && !SentTo<const char*>);
static_assert(!AwaitedTo<std::string> && !AwaitedTo<std::string_view> && !AwaitedTo<const char*>);

TEST(DeviceRequest, NothingIsSentToARefusedPeerHowEverItsHostIsWritten) {
    test::HttpServer device;
    device.fallback([](const test::HttpServerRequest&) { return test::HttpServerResponse::text(200, "ok"); });
    const std::string port = std::to_string(device.port());
    struct Case {
        std::string url;
        std::string refused;  // the address named in the refusal
    };
    // "127.1" passes the host text; curl reads it as 127.0.0.1, which the
    // policy on the connection refuses.
    const Case cases[] = {{"http://127.0.0.1:" + port + "/d", "127.0.0.1"},
                          {"http://localhost:" + port + "/d", "localhost"},
                          {"http://127.1:" + port + "/d", "127.0.0.1"}};
    core::HttpMulti http("test-http");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto url = DeviceUrl::location(c.url);
        ASSERT_TRUE(url);
        const std::string text = "request refused: peer address not allowed (" + c.refused + ")";
        const auto sent = device_request(*url, DeviceRequest{});
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().message, text);
        const auto awaited = core::run_here(device_request(http, *url, DeviceRequest{}));
        ASSERT_FALSE(awaited);
        EXPECT_EQ(awaited.error().message, text);
    }
    EXPECT_EQ(device.request_count(), 0u);

    // The same device is reached once loopback peers are let through.
    test::LoopbackPeers loopback;
    const auto url = DeviceUrl::location(device.url("/d"));
    ASSERT_TRUE(url);
    const auto answered = device_request(*url, DeviceRequest{});
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(answered->body, "ok");
    EXPECT_EQ(device.request_count(), 1u);
}

}  // namespace
}  // namespace velmora::renderers
