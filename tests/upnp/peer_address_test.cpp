// Device-supplied URLs that spell this machine's loopback in other ways must
// not reach a service on 127.0.0.1: the address curl connects to is judged,
// and a URL our parser cannot read is never sent.
#include <unistd.h>

#include <gtest/gtest.h>

#include "renderers/device_url.hpp"
#include "renderers/intelligence.hpp"
#include "renderers/peer_policy.hpp"
#include "support/checked_url.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "upnp/description_fetch.hpp"
#include "upnp/soap.hpp"

namespace velmora::upnp {
namespace {

using test::HttpServer;
using test::HttpServerRequest;
using test::HttpServerResponse;

std::string own_host_name() {
    // The buffer is zero-filled and its last byte stays out of gethostname's reach, so a name that
    // fills the space still ends in a null.
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

// Spellings of 127.0.0.1 (plus a query our parser refuses), as URL hosts.
struct HostForm {
    std::string host;
    // Also serves as the mark of an unreadable URL: the tests expect a form to parse exactly when
    // this is empty.
    std::string query;
};
std::vector<HostForm> loopback_forms() {
    return {{"127.1", ""}, {"2130706433", ""},    {"0x7f000001", ""},         {"0177.0.0.1", ""},
            {"0", ""},     {own_host_name(), ""}, {"[::ffff:127.0.0.1]", ""}, {"127.0.0.1", "?a|b"}};
}

// The icon URL goes into the XML unescaped, so callers must pass text without & or <. Everything
// else is constant, which leaves the icon as the only thing that can change a result.
std::string description_xml(const std::string& icon_url) {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
           "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
           "<friendlyName>Icon Test</friendlyName><UDN>uuid:icon-1</UDN>"
           "<iconList><icon><mimetype>image/png</mimetype><width>48</width><height>48</height>"
           "<depth>24</depth><url>" +
           icon_url +
           "</url></icon></iconList><serviceList><service>"
           "<serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>"
           "<controlURL>/avt</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL>"
           "</service></serviceList></device></root>";
}

// Tests start with loopback refused and with a live server that answers 200 to any path without a
// route. A request that slipped through would therefore be answered and counted, not fail for some
// unrelated reason.
class PeerAddress : public ::testing::Test {
  protected:
    void SetUp() override {
        renderers::allow_loopback_peers_for_tests(false);
        srv.fallback([](const HttpServerRequest&) { return HttpServerResponse::text(200, "<root/>"); });
    }
    // Uses the server's real port, so each spelling points at something that listens. The query
    // goes last, after the path, as in "/avt?a|b".
    std::string url(const HostForm& f, std::string_view path) const {
        return "http://" + f.host + ":" + std::to_string(srv.port()) + std::string(path) + f.query;
    }
    test::TempEnv env;
    HttpServer srv;
};

TEST_F(PeerAddress, LoopbackSpellingsNeverReachALocalService) {
    renderers::ProbeOptions probe;
    // Caps each probe request at half a second, since the loop probes once for each readable form.
    probe.timings.probe_request = core::Millis{500};
    for (const auto& f : loopback_forms()) {
        SCOPED_TRACE(f.host + f.query);
        // A LOCATION that does not read strictly never becomes one to fetch.
        const auto location = renderers::DeviceUrl::location(url(f, "/description.xml"));
        EXPECT_EQ(location.has_value(), f.query.empty());
        if (location) {
            EXPECT_FALSE(fetch_device_description(*location));
        }
        // The optional is handed over unchecked on purpose: for the unreadable form there is no
        // DeviceUrl to call the lambda with, and the error checked below has to come from
        // with_request_url itself.
        auto s = with_request_url(
            renderers::DeviceUrl::location(url(f, "/avt")),
            [](const renderers::DeviceUrl& avt) { return send_soap_action(avt, kAvTransport, "Play", ""); });
        ASSERT_FALSE(s);
        // A URL that does not read strictly cannot even become a DeviceUrl.
        auto scpd_url = renderers::DeviceUrl::location(url(f, "/scpd.xml"));
        EXPECT_EQ(scpd_url.has_value(), f.query.empty());
        if (scpd_url) {
            EXPECT_FALSE(check_set_next_support(*scpd_url));
        }
        if (f.query.empty()) {
            // The probe is given the port the server really listens on, so its failure cannot be
            // put down to trying the wrong port.
            const std::uint16_t known[] = {srv.port()};
            EXPECT_FALSE(renderers::probe_upnp_avtransport(f.host, known, probe));
            // The wording matters: a plain connection failure would also make the call fail, but
            // only this text shows that the address was judged and turned down.
            EXPECT_TRUE(s.error().message.starts_with("request refused: peer address not allowed ("))
                << s.error().message;
        } else {
            EXPECT_EQ(s.error().message, "builder error: invalid URL");
        }
        // Checked inside the loop so that the trace names the spelling that got through. The count
        // covers the description, SOAP, service description and probe attempts together.
        EXPECT_EQ(srv.request_count(), 0u);
    }
}

// The counterpart of the test above: the same Play call reaches the same server once the switch is
// on, so the zero count there is due to the peer policy and not to a dead server.
TEST_F(PeerAddress, LoopbackFakesStillWorkWithTheTestSwitch) {
    renderers::allow_loopback_peers_for_tests(true);
    auto s = send_soap_action(test::checked_url(srv.url("/avt")), kAvTransport, "Play", "");
    // Switched off before the assertions, because a failing ASSERT_TRUE returns from the test at
    // once.
    renderers::allow_loopback_peers_for_tests(false);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(srv.request_count(), 1u);
}

// The page loads a renderer's icon: only an icon on the device's own host is kept.
TEST_F(PeerAddress, IconUrlsOffTheDeviceHostAreDropped) {
    renderers::allow_loopback_peers_for_tests(true);
    std::string icon;
    // The handler holds a reference to icon, so assigning a new value changes the next served
    // description without registering the route again.
    srv.route("GET", "/description.xml", [&icon](const HttpServerRequest&) {
        return HttpServerResponse::text(200, description_xml(icon));
    });
    icon = "/icon.png";
    auto own = fetch_device_description(test::checked_url(srv.url("/description.xml")));
    ASSERT_TRUE(own) << own.error().message;
    // A relative icon path is resolved against the URL the description came from.
    EXPECT_EQ(own->icon_url, srv.url("/icon.png"));
    for (const auto& f : loopback_forms()) {
        if (!f.query.empty()) continue;
        SCOPED_TRACE(f.host);
        icon = url(f, "/icon.png");
        auto r = fetch_device_description(test::checked_url(srv.url("/description.xml")));
        ASSERT_TRUE(r) << r.error().message;
        // Only the icon is dropped; the description itself is still accepted. Loopback is allowed
        // here, so it is the differing host and not the peer policy that removes it.
        EXPECT_EQ(r->icon_url, "");
    }
    renderers::allow_loopback_peers_for_tests(false);
}

}  // namespace
}  // namespace velmora::upnp
