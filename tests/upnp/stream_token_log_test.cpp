// Signed stream URLs carry their token in the path: the lines that show a
// stream URL (SOAP set-URI, metadata preview, OpenHome completion) must not.
#include <gtest/gtest.h>

#include <array>

#include "core/http_client.hpp"
#include "log_capture.hpp"
#include "proxy/tokens.hpp"
#include "renderers/peer_policy.hpp"
#include "support/checked_url.hpp"
#include "support/fake_avtransport.hpp"
#include "support/fake_openhome.hpp"
#include "support/temp_env.hpp"
#include "upnp/avtransport.hpp"
#include "upnp/didl.hpp"
#include "upnp/openhome.hpp"

namespace velmora::upnp {
namespace {

// Signs one stream URL with a fixed key and cuts the token out of it, so the tests can search logs
// and request bodies for that exact text.
class StreamTokenLog : public ::testing::Test {
  protected:
    void SetUp() override {
        renderers::allow_loopback_peers_for_tests(true);
        std::array<std::uint8_t, 32> secret{};
        secret.fill(0x5a);
        keys.set_proxy_secret(secret);
        url = keys.build_signed_stream_url("http://192.0.2.10:47000/stream/sess-7f3a", "sess-7f3a");
        // "<base>/<token>/<expiry>"
        auto tail = url.substr(url.find("/stream/sess-7f3a/") + 18);
        // The 18 characters skipped above are "/stream/sess-7f3a/", so the tail starts with the
        // token and the next slash ends it.
        token = tail.substr(0, tail.find('/'));
        // Guards the slicing: with a wrong piece of the URL in token, the checks that it is absent
        // would pass without proving anything.
        ASSERT_EQ(token.size(), 64u);
    }
    void TearDown() override { renderers::allow_loopback_peers_for_tests(false); }
    test::TempEnv env;
    proxy::ProxyKeys keys;
    std::string url, token;
};

TEST_F(StreamTokenLog, SetUriAndOpenHomeLinesHideTheToken) {
    test::FakeAvTransport avt;
    test::FakeOpenHome oh;
    // The captured log belongs to the whole process and keeps growing, so only the part added
    // after this point is examined.
    const auto before = test::captured_upnp_log().size();
    const std::string didl = build_simple_didl("Song", url);
    ASSERT_TRUE(set_av_transport_uri(test::checked_url(avt.control_url()), url, didl));
    ASSERT_TRUE(play_single_track(test::checked_url(oh.control_url()), url, didl));
    const auto log = test::captured_upnp_log().substr(before);
    // Searching for the first 16 of the 64 characters also catches a line that was cut off in the
    // middle of the token.
    EXPECT_EQ(log.find(token.substr(0, 16)), std::string::npos) << log;
    EXPECT_NE(log.find("Stream URI (HTTP scheme): http://192.0.2.10:47000/stream/sess-7f3a/<redacted>/"),
              std::string::npos)
        << log;
    // Proves that the OpenHome path did log, so the missing token is not just a missing line.
    EXPECT_NE(log.find("play_single_track complete: id="), std::string::npos) << log;
    // The renderer itself still gets the whole URL.
    EXPECT_NE(avt.bodies("SetAVTransportURI").at(0).find(token), std::string::npos);
}

TEST_F(StreamTokenLog, RedactedUrlFormsKeepEverythingButTheToken) {
    const std::string shown = core::redact_url(url);
    EXPECT_EQ(shown.find(token), std::string::npos);
    EXPECT_TRUE(shown.starts_with("http://192.0.2.10:47000/stream/sess-7f3a/<redacted>/")) << shown;
    // Both redactors must agree on the form of a URL, and the text around it must stay as it was.
    EXPECT_EQ(redact_urls("uri=" + url + " next"), "uri=" + shown + " next");
}

}  // namespace
}  // namespace velmora::upnp
