// The cloud device match (a local fake of /api/devices/match) and the
// endpoint probes it guides.
#include <gtest/gtest.h>

#include "renderers/intelligence.hpp"
#include "renderers/peer_policy.hpp"
#include "support/checked_url.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

namespace velmora::renderers {
namespace {

using test::HttpServer;
using test::HttpServerRequest;
using test::HttpServerResponse;

// A certified answer needs a "device" object, though an empty one is enough, and "unknown" gives
// no match even with hints. When both transport keys are present, "suggested_transport" wins over
// "velmora_transport_guess". The string "true" is not taken as a boolean: it leaves the fourth
// member unset and does not hide a real false under "intelligence".
TEST(DeviceMatchAnswer, ReadingTable) {
    struct Case {
        std::string body;
        std::optional<DeviceMatch> match;
    } cases[] = {
        {R"({"match":"certified"})", std::nullopt},
        {R"({"match":"certified","device":{}})",
         DeviceMatch{std::nullopt, std::nullopt, "certified", true, std::nullopt}},
        {R"({"match":"certified","device":{"transport_type":"upnp","discovery_method":"ssdp","uses_stop_for_pause":true}})",
         DeviceMatch{"upnp", "ssdp", "certified", true, true}},
        {R"({"match":"unknown","hints":{"suggested_transport":"upnp"}})", std::nullopt},
        {R"({"match":"partial","intelligence":{"velmora_transport_guess":"openhome"}})",
         DeviceMatch{"openhome", std::nullopt, "partial", std::nullopt, std::nullopt}},
        {R"({"match":"partial","intelligence":{"suggested_transport":"upnp","velmora_transport_guess":"openhome"}})",
         DeviceMatch{"upnp", std::nullopt, "partial", std::nullopt, std::nullopt}},
        {R"({"match":"family","hints":{"proxy_likely":"true"},"intelligence":{"velmora_proxy_likely":false}})",
         DeviceMatch{std::nullopt, std::nullopt, "family", false, std::nullopt}},
        {R"({"match":"family","hints":{"proxy_likely":"true"}})",
         DeviceMatch{std::nullopt, std::nullopt, "family", std::nullopt, std::nullopt}},
        {R"({"nomatch":1})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_device_match(c.body), c.match) << c.body;
}

// A 404 is remembered like an answer: the second fetch for the same IP does not reach the server,
// so the count stays at 1.
TEST(DeviceMatchFetch, QueryIsEncodedAndAnswersAreCachedPerIp) {
    test::TempEnv env;
    HttpServer cloud;
    cloud.route("GET", "/api/devices/match",
                [](const HttpServerRequest&) { return HttpServerResponse::json(404, R"({"error":"no"})"); });
    Renderer r;
    r.ip = "10.0.0.8";
    r.manufacturer = "A & B Ä";
    r.model = "m-1.x_~";
    r.name = "N";
    DeviceMatchCache cache;
    EXPECT_FALSE(fetch_device_match(r, cache, cloud.base_url()));
    EXPECT_FALSE(fetch_device_match(r, cache, cloud.base_url()));
    ASSERT_EQ(cloud.request_count(), 1u);
    // The "&" inside the manufacturer must become %26 or it would start a new parameter. A space
    // is written %20, not "+", and "Ä" becomes its two UTF-8 bytes, C3 84. The marks "-", ".", "_"
    // and "~" pass unchanged.
    EXPECT_EQ(cloud.requests()[0].query, "manufacturer=A%20%26%20B%20%C3%84&model=m-1.x_~&name=N");
}

TEST(ProbeHelpers, PortsAndUrls) {
    std::vector<std::uint16_t> known{0, 1400, 8080, 8080};
    const std::uint16_t fixed[] = {1400, 38400, 8080, 49152, 1401, 60006, 8008, 9080};
    // Known ports are tried first. The 0 and the second 8080 are dropped, and 1400 and 8080 are
    // then skipped in the fixed list, whose other ports keep their order.
    EXPECT_EQ(merge_probe_ports(known, fixed),
              (std::vector<std::uint16_t>{1400, 8080, 38400, 49152, 1401, 60006, 8008, 9080}));
    EXPECT_EQ(absolute_control_url("10.0.0.1", 80, "https://x/y"), "https://x/y");
    EXPECT_EQ(absolute_control_url("10.0.0.1", 80, "HTTP://x"), "http://10.0.0.1:80/HTTP://x");
    EXPECT_EQ(absolute_control_url("10.0.0.1", 80, ""), "http://10.0.0.1:80/");
    EXPECT_EQ(
        extract_avtransport_control_url(
            "<serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType><controlURL>\n /avt \n"
            "</controlURL>",
            "10.0.0.1", 1400),
        "http://10.0.0.1:1400/avt");
    // The URL text is trimmed of Unicode white space too: the no-break space before "/pl" and the
    // em space after it are both gone from the result.
    EXPECT_EQ(
        extract_openhome_playlist_control_url(
            "urn:av-openhome-org:service:Playlist:1<controlURL>\u00A0/pl\u2003</controlURL>", "10.0.0.1", 80),
        "http://10.0.0.1:80/pl");
    // The word AVTransport in a friendly name is not enough; the text names no such service and
    // has no control URL.
    EXPECT_EQ(extract_avtransport_control_url("<friendlyName>AVTransport</friendlyName>", "h", 1),
              std::nullopt);
    // A closing tag that comes before the opening one gives no URL, although a complete pair
    // follows it.
    EXPECT_EQ(
        extract_avtransport_control_url(
            "urn:schemas-upnp-org:service:AVTransport:1</controlURL><controlURL>/x</controlURL>", "h", 1),
        std::nullopt);
}

// One record is changed step by step, so each check builds on the earlier assignments. The match
// can't turn uses_stop_for_pause off once it is on. An upgrade is suggested while the record has
// no endpoint, and a playlist URL ends that although the suggested transport is still "upnp".
TEST(MatchInRecord, ApplyAndUpgradeRules) {
    Renderer r;
    r.uses_stop_for_pause = true;
    apply_intelligence_match(r, DeviceMatch{"upnp", std::nullopt, "certified", true, false});
    EXPECT_TRUE(r.uses_stop_for_pause);
    EXPECT_EQ(r.intelligence_transport, "upnp");
    EXPECT_TRUE(intelligence_suggests_upgrade(r));
    r.openhome_playlist_url = test::record_url("http://x/pl");
    EXPECT_FALSE(intelligence_suggests_upgrade(r));
    r.intelligence_transport = "bluesound_http";
    r.transport_type = renderers::Family::Bluesound;
    EXPECT_FALSE(intelligence_suggests_upgrade(r));
    r.intelligence_transport = "Bluesound";
    EXPECT_FALSE(intelligence_suggests_upgrade(r));
}

// The fake servers listen on loopback, which the peer policy otherwise refuses. The setting
// outlives a single test, so TearDown puts it back; it runs even after a failed assertion.
class BackgroundProbe : public ::testing::Test {
  protected:
    void SetUp() override { allow_loopback_peers_for_tests(true); }
    void TearDown() override { allow_loopback_peers_for_tests(false); }
    test::TempEnv env;
};

// The cloud suggests OpenHome, but the device offers only AVTransport. The probe has to get past
// the 404 on the first path, read the second description and accept the service it finds there.
TEST_F(BackgroundProbe, OpenHomeSuggestionFallsBackToAvTransportOnTheKnownPort) {
    HttpServer cloud;
    cloud.route("GET", "/api/devices/match", [](const HttpServerRequest&) {
        return HttpServerResponse::json(200,
                                        R"({"match":"family","hints":{"suggested_transport":"openhome"}})");
    });
    HttpServer device;
    device.route("GET", "/description.xml",
                 [](const HttpServerRequest&) { return HttpServerResponse::text(404, ""); });
    device.route("GET", "/xml/device_description.xml", [](const HttpServerRequest&) {
        return HttpServerResponse::text(200,
                                        "<serviceType>urn:schemas-upnp-org:service:AVTransport:1</"
                                        "serviceType><controlURL>/avt</controlURL>");
    });
    RendererState state(RegistrySettings{cloud.base_url(), {}});
    Renderer r;
    r.id = "raat-x";
    r.name = "Hall";
    r.ip = "127.0.0.1";
    r.transport_type = renderers::Family::Raat;
    // The fake device gets its port at run time, so the record has to carry it for the probe to
    // find the device.
    r.raat_port = device.port();
    (*state.lock_or_error())->renderers[r.id] = r;
    ProbeOptions opt;
    opt.timings.probe_request = core::Millis{300};
    // The lock taken for the insert above ended with that statement, so none is held here while
    // the probe works on the state.
    run_background_intelligence_probe(state, "raat-x", opt);
    // The guard is kept in a variable because the reference below points into the locked map.
    auto g = state.lock_or_error();
    const auto& got = (*g)->renderers.at("raat-x");
    EXPECT_EQ(renderers::url_text(got.control_url), device.url("/avt"));
    EXPECT_TRUE(got.can_play);
    EXPECT_EQ(got.intelligence_match, "family");
    // The cloud's suggestion is stored as given, even though the endpoint found is an AVTransport
    // one.
    EXPECT_EQ(got.intelligence_transport, "openhome");
}

// A control URL already in the record ends the probe before the cloud is asked, which the request
// count of 0 shows.
TEST_F(BackgroundProbe, RendererWithAnEndpointIsLeftAlone) {
    HttpServer cloud;
    RendererState state(RegistrySettings{cloud.base_url(), {}});
    Renderer r;
    r.id = "x";
    r.ip = "127.0.0.1";
    r.control_url = test::record_url("http://127.0.0.1:1/avt");
    (*state.lock_or_error())->renderers[r.id] = r;
    run_background_intelligence_probe(state, "x");
    EXPECT_EQ(cloud.request_count(), 0u);
}

TEST_F(BackgroundProbe, BluesoundConfirmationChangesTheTransportOnly) {
    HttpServer cloud;
    cloud.route("GET", "/api/devices/match", [](const HttpServerRequest&) {
        return HttpServerResponse::json(200,
                                        R"({"match":"certified","device":{"transport_type":"bluesound"}})");
    });
    RendererState state(RegistrySettings{cloud.base_url(), {}});
    Renderer r;
    r.id = "raat-b";
    r.ip = "10.0.0.3";
    (*state.lock_or_error())->renderers[r.id] = r;
    ProbeOptions opt;
    // This callback takes the place of the status request to the device, so nothing has to answer
    // at 10.0.0.3. It also checks that the probe passes the record's own IP.
    opt.bluesound_status = [](const std::string& ip) { return ip == "10.0.0.3"; };
    run_background_intelligence_probe(state, "raat-b", opt);
    auto g = state.lock_or_error();
    const auto& got = (*g)->renderers.at("raat-b");
    EXPECT_EQ(got.transport_type.text(), "bluesound");
    EXPECT_TRUE(got.can_play);
    // A Bluesound renderer becomes playable without a control URL, so an empty URL here does not
    // mean that the probe failed.
    EXPECT_EQ(renderers::url_text(got.control_url), "");
}

}  // namespace
}  // namespace velmora::renderers
