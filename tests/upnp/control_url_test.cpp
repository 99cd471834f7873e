// Control URL resolution and the one retry after a descriptor refresh.
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "renderers/peer_policy.hpp"
#include "support/checked_url.hpp"
#include "support/fake_avtransport.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "upnp/control_url.hpp"

namespace velmora::upnp {
namespace {

using test::HttpServer;
using test::HttpServerRequest;
using test::HttpServerResponse;

// Every wait set here is cut to between 10 and 300 ms, so a test that runs into a limit ends
// quickly. Options not set here keep their defaults. A test that needs one more limit or a hook
// copies the result and changes the copy, as the tests with fetch_limit and refresh_control_url
// do.
ControlUrlOptions fast() {
    ControlUrlOptions o;
    o.raat_settle = core::Millis{50};
    o.settle_step = core::Millis{10};
    o.description.timings.fetch = core::Millis{300};
    o.probes.timings.probe_request = core::Millis{300};
    return o;
}

// Borrows a port from a real server and then stops it, so a request to the URL ends as a
// connection error and not as an HTTP answer. The URL has to be taken while the server still runs.
std::string dead_url() {
    HttpServer s;
    auto url = s.url("/AVTransport/control");
    s.stop();
    return url;
}

class ControlUrl : public ::testing::Test {
  protected:
    void SetUp() override { renderers::allow_loopback_peers_for_tests(true); }
    void TearDown() override { renderers::allow_loopback_peers_for_tests(false); }
    // Stores a copy under r.id, and a second record with the same id replaces the first. Changes
    // made to the local r afterwards do not reach the state.
    void add(const renderers::Renderer& r) { (*state.lock_or_error())->renderers[r.id] = r; }
    // Returns a copy taken under the lock, so the caller holds a snapshot: after a refresh it has
    // to call get again to see the new values. An unknown id throws from at() and fails the test.
    renderers::Renderer get(const std::string& id) { return (*state.lock_or_error())->renderers.at(id); }
    // Declared ahead of state, so it is built first and destroyed last, and the state lives wholly
    // inside the temporary environment.
    test::TempEnv env;
    renderers::RendererState state;
};

TEST_F(ControlUrl, RefusalsByTransport) {
    struct Case {
        std::string transport, playlist, ip, error;
    } cases[] = {
        {"bluesound", "", "10.0.0.1", "Device N uses Bluesound HTTP transport, not UPnP SOAP"},
        {"local-native", "", "",
         "local-native renderer 'N' requires exclusive playback — UPnP control on loopback is not used"},
        {"openhome", "http://10.0.0.1/pl", "10.0.0.1",
         "Device N uses OpenHome playlist transport, not UPnP AVTransport"},
        {"upnp", "", "", "control_url unavailable for N — no device IP for re-resolve"},
    };
    // The transport goes into the id so that the four records do not overwrite each other in the
    // shared state. The name N differs from the id, so a message that printed the id instead of
    // the name would fail here.
    for (const auto& c : cases) {
        renderers::Renderer r;
        r.id = "r-" + c.transport;
        r.name = "N";
        r.transport_type = renderers::TransportType::from_text(c.transport);
        r.openhome_playlist_url = test::record_url(c.playlist);
        r.ip = c.ip;
        add(r);
        auto res = resolve_control_url(state, r.id, fast());
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().message, c.error);
    }
    // With no record there is no name to show, so this text falls back to the id that was asked
    // for.
    EXPECT_EQ(resolve_control_url(state, "nobody").error().message, "Renderer nobody not found");
}

TEST_F(ControlUrl, TrustedUrlAnswersAtOnce) {
    renderers::Renderer r;
    r.id = "a";
    r.ip = "10.0.0.4";
    r.location = renderers::DeviceUrl::location("http://10.0.0.4:1400/xml/device_description.xml");
    r.control_url = test::record_url("http://10.0.0.4:1400/MediaRenderer/AVTransport/Control");
    add(r);
    auto trusted = resolve_control_url(state, "a", fast());
    ASSERT_TRUE(trusted) << trusted.error().message;
    EXPECT_EQ(trusted->text(), renderers::url_text(r.control_url));
    // The same Sonos-style guess without a LOCATION is not trusted on its own.
    r.location.reset();
    // Judges the local record only; the copy in the state still has its LOCATION.
    EXPECT_FALSE(control_url_trusted(r));
}

// The record starts with neither a control URL nor a LOCATION, only an address and a RAAT port.
// The cloud match says upnp, the guided probe then reads the description on that port, and the
// control URL it names is stored for the Stop that follows.
TEST_F(ControlUrl, EndpointlessRendererIsUpgradedThroughTheCloudMatch) {
    test::FakeAvTransport dev;
    // The description only where the guided probe looks, not where the
    // on-demand upgrade does.
    dev.server().route("GET", "/description.xml",
                       [](const HttpServerRequest&) { return HttpServerResponse::text(404, ""); });
    // The text has neither friendlyName nor UDN, so the probe has to make do with the transport
    // alone. The relative controlURL resolves against the fake's own address, which is why the
    // result equals dev.control_url().
    dev.server().route("GET", "/DeviceDescription.xml", [](const HttpServerRequest&) {
        return HttpServerResponse::text(
            200,
            "<root><device><serviceList><service><serviceType>urn:schemas-upnp-org:service:AVTransport:1"
            "</serviceType><controlURL>/AVTransport/control</controlURL></service></serviceList></device></"
            "root>");
    });
    HttpServer cloud;
    cloud.route("GET", "/api/devices/match", [](const HttpServerRequest&) {
        return HttpServerResponse::json(200, R"({"match":"certified","device":{"transport_type":"upnp"}})");
    });
    // Sends the match lookup to the local server, so it has to be set before the resolve.
    state.settings.cloud_api_base = cloud.base_url();
    renderers::Renderer r;
    r.id = "raat-unit1";
    r.name = "Study";
    r.ip = "127.0.0.1";
    r.transport_type = renderers::Family::Raat;
    r.raat_port = dev.server().port();
    add(r);
    auto url = resolve_control_url(state, "raat-unit1", fast());
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->text(), dev.control_url());
    // One lookup serves the whole resolve, and its match kind is on the record by the time the
    // call returns.
    EXPECT_EQ(cloud.request_count(), 1u);
    EXPECT_EQ(get("raat-unit1").intelligence_match, "certified");
    // Now it plays through the resolved URL.
    auto body = avtransport_action_with_url_refresh(state, "raat-unit1", "Stop", "<InstanceID>0</InstanceID>",
                                                    fast());
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(dev.actions().back(), "Stop");
}

// The first Pause goes to the stopped port and fails to connect. The refresh reads the LOCATION
// and stores the live URL, and the second Pause reaches the fake. The fake therefore sees one
// Pause, although two were sent.
TEST_F(ControlUrl, ConnectionErrorRefreshesFromTheDescriptionAndRetriesOnce) {
    test::FakeAvTransport dev;
    renderers::Renderer r;
    r.id = "fake-renderer-0001";
    r.name = "Fake Renderer";
    r.ip = "127.0.0.1";
    r.location = renderers::DeviceUrl::location(dev.description_url());
    r.control_url = test::record_url(dead_url());  // the renderer moved to another port
    add(r);
    auto body =
        avtransport_action_with_url_refresh(state, r.id, "Pause", "<InstanceID>0</InstanceID>", fast());
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(dev.bodies("Pause").size(), 1u);
    EXPECT_EQ(renderers::url_text(get(r.id).control_url), dev.control_url());
}

// The name equals the id, which is the case where merge_described_renderer would take over the
// described name. A refresh must not do that: the fake calls itself Fake Renderer, Fake Audio and
// FR-1, and none of this may show up in the record.
TEST_F(ControlUrl, RefreshTakesEndpointsButKeepsTheRecordsIdentity) {
    test::FakeAvTransport dev;
    renderers::Renderer r;
    r.id = "raat-kitchen";
    r.name = "raat-kitchen";
    r.ip = "127.0.0.1";
    r.location = renderers::DeviceUrl::location(dev.description_url());
    r.control_url = test::record_url(dead_url());
    add(r);
    EXPECT_TRUE(refresh_control_url(state, r.id, fast()));
    auto after = get(r.id);
    EXPECT_EQ(renderers::url_text(after.control_url), dev.control_url());
    EXPECT_TRUE(after.can_play);
    EXPECT_EQ(after.name, "raat-kitchen");
    EXPECT_EQ(after.model, "");
    EXPECT_EQ(after.manufacturer, "");
}

// With no LOCATION and no control URL, the address and the RAAT port are all the refresh has to go
// by. The LOCATION it finds is stored along with the endpoint.
TEST_F(ControlUrl, RefreshTriesTheRaatPortWhenTheLocationIsUnknown) {
    test::FakeAvTransport dev;
    renderers::Renderer r;
    r.id = "raat-den";
    r.name = "Den";
    r.ip = "127.0.0.1";
    r.raat_port = dev.server().port();
    add(r);
    EXPECT_TRUE(refresh_control_url(state, r.id, fast()));
    EXPECT_EQ(renderers::url_text(get(r.id).control_url), dev.control_url());
    EXPECT_EQ(get(r.id).location, renderers::DeviceUrl::location(dev.description_url()));
}

TEST_F(ControlUrl, RefreshReportsTheDescribedControlUrl) {
    test::FakeAvTransport dev;
    renderers::Renderer r;
    r.id = "moved";
    r.name = "Moved";
    r.ip = "127.0.0.2";  // the description now comes from another address
    r.location = renderers::DeviceUrl::location(dev.description_url());
    r.control_url = test::record_url("http://127.0.0.2:1/old");
    add(r);
    // The capture may already hold lines from earlier tests, so only the text after this mark is
    // counted.
    const auto before = test::captured_upnp_log().size();
    EXPECT_FALSE(refresh_control_url(state, r.id, fast()));
    EXPECT_EQ(renderers::url_text(get(r.id).control_url), "");
    const auto log = test::captured_upnp_log().substr(before);
    EXPECT_EQ(test::count_in(log,
                             "[upnp] control_url_refreshed device='Moved' old='http://127.0.0.2:1/old' "
                             "new='" +
                                 dev.control_url() + "'"),
              1u)
        << log;
    // The line carries the name from the record, not the Fake Renderer of the description.
    EXPECT_EQ(test::count_in(log, "[OHDETECT] name='Moved' "), 1u) << log;
}

TEST_F(ControlUrl, OnDemandUpgradeLogsTheUpgradedRecord) {
    test::FakeAvTransport dev;
    renderers::Renderer r;
    r.id = "raat-den";
    r.name = "raat-den";
    r.ip = "127.0.0.1";
    r.transport_type = renderers::Family::Raat;
    add(r);
    const auto before = test::captured_upnp_log().size();
    // The fake's port is passed in because the record holds no port, LOCATION or URL to find it
    // by.
    on_demand_upnp_upgrade("127.0.0.1", r.id, state, {dev.server().port()}, fast());
    const auto log = test::captured_upnp_log().substr(before);
    EXPECT_EQ(test::count_in(log,
                             "[on-demand probe] renderer raat-den upgraded: can_play=true, avt=true, "
                             "openhome=false"),
              1u)
        << log;
    // Once for the fetched description, once for the merged record.
    EXPECT_EQ(test::count_in(log, "[OHDETECT] name='Fake Renderer' "), 2u) << log;
}

// The description answers at once, but its SCPD takes 1500 ms against a limit of 300 ms, so time
// runs out in a follow-up probe and not in the first fetch.
TEST_F(ControlUrl, RefreshGivesUpOnADescriptionWhoseProbesRunOverTheLimit) {
    HttpServer srv;
    srv.route("GET", "/d.xml", [](const HttpServerRequest&) {
        return HttpServerResponse::text(
            200,
            "<root><device><friendlyName>Slow</friendlyName><UDN>uuid:slow</UDN><serviceList><service>"
            "<serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType><controlURL>/avt"
            "</controlURL><SCPDURL>/scpd.xml</SCPDURL></service></serviceList></device></root>");
    });
    srv.route("GET", "/scpd.xml", [](const HttpServerRequest&) {
        auto r = HttpServerResponse::text(200, "<scpd/>");
        r.delay = std::chrono::milliseconds(1500);
        return r;
    });
    renderers::Renderer r;
    r.id = "slow";
    r.name = "Slow";
    r.ip = "127.0.0.1";
    r.location = renderers::DeviceUrl::location(srv.url("/d.xml"));
    r.control_url = test::record_url(dead_url());
    add(r);
    auto opt = fast();
    opt.fetch_limit = core::Millis{300};
    const auto before = test::captured_upnp_log().size();
    const auto before_url = r.control_url;
    EXPECT_FALSE(refresh_control_url(state, r.id, opt));
    // No new description: the endpoint it had stays.
    EXPECT_EQ(get(r.id).control_url, before_url);
    const auto log = test::captured_upnp_log().substr(before);
    EXPECT_EQ(test::count_in(log, "[upnp] descriptor refresh timed out for 'Slow' at " + r.location->text()),
              1u)
        << log;
}

TEST_F(ControlUrl, SecondFailureIsAnsweredWithoutAThirdTry) {
    renderers::Renderer r;
    r.id = "d";
    r.name = "D";
    r.ip = "127.0.0.1";
    r.location = renderers::DeviceUrl::location("http://127.0.0.1:1/desc.xml");
    r.control_url = test::record_url(dead_url());
    add(r);
    int refreshes = 0;
    auto opt = fast();
    // Stands in for the built-in refresh. It stores another dead URL and returns true, so the
    // retry really takes place and fails as well; a count of one then shows that the second
    // failure does not start another round.
    opt.refresh_control_url = [&](renderers::RendererState& s, const std::string& id) {
        ++refreshes;
        (*s.lock_or_error())->renderers.at(id).control_url = test::record_url(dead_url());
        return true;
    };
    auto body = avtransport_action_with_url_refresh(state, "d", "Stop", "<InstanceID>0</InstanceID>", opt);
    ASSERT_FALSE(body);
    EXPECT_TRUE(is_connection_error(body.error())) << body.error().message;
    EXPECT_EQ(refreshes, 1);
}

// A fault is an answer: the device was reached, so its URL is right and a refresh would gain
// nothing. The hook's counter staying at 0 shows that the refresh was not even asked for.
TEST_F(ControlUrl, SoapFaultIsNotRetried) {
    test::FakeAvTransport dev;
    dev.fail_next("Play", 500, "701");
    renderers::Renderer r;
    r.id = "f";
    r.ip = "127.0.0.1";
    r.location = renderers::DeviceUrl::location(dev.description_url());
    r.control_url = test::record_url(dev.control_url());
    add(r);
    int refreshes = 0;
    auto opt = fast();
    opt.refresh_control_url = [&](auto&, auto&) { return ++refreshes, false; };
    auto body = avtransport_action_with_url_refresh(state, "f", "Play", "", opt);
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().message.starts_with("SOAP error 500"));
    EXPECT_EQ(refreshes, 0);
}

// The retry hinges on the code alone: a reworded text keeps its branch, and
// a text that names a time-out does not make a fault a connection failure.
TEST(ConnectionErrors, DecidedByCode) {
    // The code "refused" stands for an address the peer policy turned down, not for a refused TCP
    // connection, so it does not count. An Error with no code at all is no connection failure
    // either.
    const struct {
        core::Error error;
        bool connection;
    } cases[] = {
        {{"error sending request for url (x)", "send"}, true},
        {{"the request could not go out", "send"}, true},
        {{"builder error: relative URL without a base", "builder"}, true},
        {{"no such host", "dns"}, true},
        {{"nothing answered", "connect"}, true},
        {{"handshake failed", "tls"}, true},
        {{"slow", "timeout"}, true},
        {{"slow", "connect_timeout"}, true},
        {{"slow", "body_timeout"}, true},
        {{"error sending request for url (x): operation timed out", ""}, false},
        {{"SOAP error 500 Internal Server Error: timed out", "soap_http_500"}, false},
        {{"request refused: peer address not allowed (x)", "refused"}, false},
        {{"request or response body error: body too large", "body_too_large"}, false},
        {{"cancelled", "cancelled"}, false},
        {{}, false},
    };
    // Both parts are printed because several rows share the message "slow" and differ in the code
    // alone.
    for (const auto& c : cases)
        EXPECT_EQ(is_connection_error(c.error), c.connection) << c.error.message << " / " << c.error.code;
}

}  // namespace
}  // namespace velmora::upnp
