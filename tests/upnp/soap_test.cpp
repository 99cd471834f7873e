// The SOAP client against scripted peers on 127.0.0.1.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "renderers/peer_policy.hpp"
#include "support/checked_url.hpp"
#include "support/fake_avtransport.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "upnp/rendering_control.hpp"
#include "upnp/soap.hpp"

namespace velmora::upnp {
namespace {

using test::HttpServer;
using test::HttpServerRequest;
using test::HttpServerResponse;

// A request URL comes only from a checked endpoint, never from text.
template <class Url>
concept RequestUrlFrom = requires(const Url& url) {
    // Only asks whether the call would compile for a const Url&; nothing is run.
    request_url(url);
};
// These checks run at compile time. An overload for text, or an implicit conversion from text to
// an endpoint, would make one of the negated lines fail and stop the build.
static_assert(RequestUrlFrom<std::optional<renderers::DeviceUrl>>);
static_assert(!RequestUrlFrom<std::string_view>);
static_assert(!RequestUrlFrom<std::string>);
static_assert(!RequestUrlFrom<const char*>);

TEST(SoapRequestUrl, AnAbsentEndpointIsRefusedAsAnUnreadableUrl) {
    // An empty optional must come back as an error value and not be dereferenced. The text is the
    // same one a URL that cannot be read gives, so callers see a single kind of failure.
    const auto url = request_url(std::optional<renderers::DeviceUrl>{});
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message, "builder error: invalid URL");
}

class SoapTest : public ::testing::Test {
  protected:
    void SetUp() override { renderers::allow_loopback_peers_for_tests(true); }
    void TearDown() override { renderers::allow_loopback_peers_for_tests(false); }
    test::TempEnv env;
    GetVolumeSupport get_volume;
};

TEST_F(SoapTest, EnvelopeIsByteExact) {
    // Line breaks, indentation and the missing newline at the end are all part of the comparison,
    // so any change of layout in the builder shows up here.
    const std::string expected =
        "<?xml version=\"1.0\"?>\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
        "            s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
        "  <s:Body>\n"
        "    <u:Play xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">\n"
        "      <InstanceID>0</InstanceID><Speed>1</Speed>\n"
        "    </u:Play>\n"
        "  </s:Body>\n"
        "</s:Envelope>";
    EXPECT_EQ(build_soap_envelope(kAvTransport, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>"),
              expected);
    // Empty arguments still give the line of six spaces.
    EXPECT_NE(build_soap_envelope(kOpenHomePlaylist, "Play", "").find("\">\n      \n    </u:Play>"),
              std::string::npos);
}

TEST_F(SoapTest, PostsEnvelopeWithBothHeadersAndReturnsBody) {
    HttpServer srv;
    srv.route("POST", "/ctl",
              [](const HttpServerRequest&) { return HttpServerResponse::text(200, "<ok/>"); });
    auto body = send_soap_action(test::checked_url(srv.url("/ctl")), kAvTransport, "Stop",
                                 "<InstanceID>0</InstanceID>");
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, "<ok/>");
    auto req = srv.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.header("Content-Type"), "text/xml; charset=\"utf-8\"");
    // The double quotes belong to the header value: service type, then #, then the action name,
    // all inside one pair.
    EXPECT_EQ(req.header("SOAPAction"), "\"urn:schemas-upnp-org:service:AVTransport:1#Stop\"");
    // Comparing with the builder's output is enough here, as EnvelopeIsByteExact pins the text
    // that the builder gives.
    EXPECT_EQ(req.body, build_soap_envelope(kAvTransport, "Stop", "<InstanceID>0</InstanceID>"));
}

TEST_F(SoapTest, ErrorTextsByAnswer) {
    // The same fault body is used with status 500 and with status 200. The first is reported by
    // its status, the second only because the body names a UPnPError. The last row is no real
    // fault envelope, which shows that the name in the body is enough.
    const std::string fault = test::FakeAvTransport::fault_body("701");
    struct Case {
        int status;
        std::string body;
        std::string error;
    } cases[] = {
        {500, fault, "SOAP error 500 Internal Server Error: " + fault},
        {404, "nope", "SOAP error 404 Not Found: nope"},
        {599, "x", "SOAP error 599 <unknown status code>: x"},
        {200, fault, "UPnP error: " + fault},
        {200, "<x>UPnPError</x>", "UPnP error: <x>UPnPError</x>"},
    };
    for (const auto& c : cases) {
        // Each row gets its own server, so one handler per case suffices; it may capture c by
        // reference because the request ends within the same round.
        HttpServer srv;
        srv.route("POST", "/ctl",
                  [&](const HttpServerRequest&) { return HttpServerResponse::text(c.status, c.body); });
        auto r = send_soap_action(test::checked_url(srv.url("/ctl")), kAvTransport, "Play", "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
    }
}

TEST_F(SoapTest, TransportFailuresKeepTheClientText) {
    HttpServer srv;
    // The URL has to be taken while the server runs; after stop() nothing listens on that port and
    // the connection itself fails.
    const std::string url = srv.url("/ctl");
    srv.stop();
    auto r = send_soap_action(test::checked_url(url), kAvTransport, "Play", "");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("error sending request"), std::string::npos) << r.error().message;

    HttpServer slow;
    slow.route("POST", "/ctl", [](const HttpServerRequest&) {
        auto resp = HttpServerResponse::text(200, "late");
        // Ten times the 200 ms limit given to the call below, so the time limit strikes first even
        // on a slow machine.
        resp.delay = std::chrono::milliseconds(2000);
        return resp;
    });
    auto t = send_soap_action(test::checked_url(slow.url("/ctl")), kAvTransport, "Play", "",
                              SoapTimings{core::Millis{200}});
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().message.find("timed out"), std::string::npos) << t.error().message;
}

TEST_F(SoapTest, LoopbackAndLinkLocalPeersAreRefusedByDefault) {
    // Undoes what SetUp allowed, since this test is about the default.
    renderers::allow_loopback_peers_for_tests(false);
    HttpServer srv;
    srv.route("POST", "/ctl", [](const HttpServerRequest&) { return HttpServerResponse::text(200, "ok"); });
    // Only the first URL has a live server behind it, and the request count at the end watches
    // that one. The others cover a link-local address, the unspecified address, a multicast group,
    // IPv6 loopback and a name that must be resolved first. They need no listener, because the
    // expected error is a refusal and not a failed connection.
    for (std::string url :
         {srv.url("/ctl"), std::string("http://169.254.1.2:80/ctl"), std::string("http://0.0.0.0:80/ctl"),
          std::string("http://239.255.255.250:1900/x"), std::string("http://[::1]:80/x"),
          std::string("http://localhost:80/x")}) {
        auto r = send_soap_action(test::checked_url(url), kAvTransport, "Play", "");
        ASSERT_FALSE(r) << url;
        EXPECT_NE(r.error().message.find("peer address not allowed"), std::string::npos) << url;
    }
    EXPECT_EQ(srv.request_count(), 0u);
}

TEST_F(SoapTest, OversizedAnswerIsRefused) {
    HttpServer srv;
    srv.route("POST", "/ctl", [](const HttpServerRequest&) {
        // Ten bytes over the limit. Status 200 and a body without any fault text leave the length
        // as the only reason to fail.
        return HttpServerResponse::text(200, std::string(kMaxPeerBody + 10, 'a'));
    });
    EXPECT_FALSE(send_soap_action(test::checked_url(srv.url("/ctl")), kAvTransport, "Play", ""));
}

// Fewer than three parts give 0, as "12:34" shows, while an unreadable hour counts as 0 and the
// rest still adds up: "x:01:00" is 60000. Outer spaces and a plus sign are accepted, and digits
// past the millisecond are cut: 1.123456 s becomes 1123. A full sum: 1:02:03 is 3600 + 120 + 3 =
// 3723 s.
TEST(SoapReaders, UpnpTimes) {
    struct Case {
        const char* text;
        std::uint64_t ms;
    } cases[] = {{"NOT_IMPLEMENTED", 0}, {"", 0},
                 {"12:34", 0},           {"0:00:07.25", 7250},
                 {"x:01:00", 60000},     {"0:03:25.5", 205500},
                 {"1:02:03", 3723000},   {" 0:00:01.123456 ", 1123},
                 {"+1:00:00", 3600000}};
    for (const auto& c : cases) EXPECT_EQ(parse_upnp_time_ms(c.text), c.ms) << c.text;
}

// What the page is told of a refusal: the fault's code and description in
// place of the renderer's envelope, any prefix and status kept.
TEST(SoapReaders, PageErrorTextNamesTheFaultInsteadOfTheEnvelope) {
    const std::string fault = test::FakeAvTransport::fault_body("701", "Transition not available");
    const struct {
        std::string text, page;
    } cases[] = {
        {"Play failed for 'Hall': SOAP error 500 Internal Server Error: " + fault,
         "Play failed for 'Hall': SOAP error 500 Internal Server Error: UPnP error 701: Transition not "
         "available"},
        {"UPnP error: " + fault, "UPnP error 701: Transition not available"},
        {"SOAP error 500 Internal Server Error: " + test::FakeAvTransport::fault_body("714", ""),
         "SOAP error 500 Internal Server Error: UPnP error 714"},
        {"SOAP error 500 Internal Server Error: not xml", "SOAP error 500 Internal Server Error: not xml"},
        {"error sending request: timed out", "error sending request: timed out"},
    };
    // The bare prefix "UPnP error: " is replaced rather than kept, or the page would read "UPnP
    // error: UPnP error 701". An empty description also drops the colon, leaving "UPnP error 714",
    // and a text without a readable fault passes through unchanged.
    for (const auto& c : cases) EXPECT_EQ(page_error_text(c.text), c.page) << c.text;
}

TEST(SoapReaders, FaultBodyAndErrorCode) {
    // Only the first separator after the status ends the prefix, so a colon inside the body
    // survives: "a: b" stays whole. A text with neither prefix is returned as it is.
    EXPECT_EQ(soap_fault_body("SOAP error 500 Internal Server Error: a: b"), "a: b");
    EXPECT_EQ(soap_fault_body("UPnP error: <x/>"), "<x/>");
    EXPECT_EQ(soap_fault_body("other"), "other");
    const std::string fault = test::FakeAvTransport::fault_body("715");
    EXPECT_EQ(upnp_error_code("SOAP error 500 Internal Server Error: " + fault), "715");
    EXPECT_EQ(upnp_error_code("UPnP error: " + fault), "715");
    // Digits elsewhere in the text are no fault code.
    EXPECT_EQ(upnp_error_code("error sending request for url (http://10.0.0.7:701/x): timed out"),
              std::nullopt);
    // A fault cut off after its code still names it.
    const auto cut = fault.find("</errorCode>") + 12;
    // The 12 added above is the length of "</errorCode>", so the cut falls right behind the code.
    // This check makes sure something really is cut off; otherwise the next lines would only
    // repeat the test on a whole fault.
    ASSERT_LT(cut, fault.size());
    EXPECT_EQ(upnp_error_code("SOAP error 500 Internal Server Error: " + fault.substr(0, cut)), "715");
    // Three more characters leave a broken piece of whatever follows the code, which must not hide
    // it. In the next line the cut falls inside the opening tag, so there is no code to give.
    EXPECT_EQ(upnp_error_code("UPnP error: " + fault.substr(0, cut + 3)), "715");
    EXPECT_EQ(upnp_error_code("UPnP error: <s:Envelope><errorCo"), std::nullopt);
    auto f = parse_upnp_error(fault);
    EXPECT_EQ(f.code, "715");
    EXPECT_EQ(f.description, "Error");
}

TEST(SoapReaders, ElementTextAndSampleSummary) {
    // The text comes back untrimmed, so callers that need a clean value must strip it themselves.
    EXPECT_EQ(xml_element_text("<a><b> x </b></a>", "b"), " x ");
    // The opening tag has to match without attributes; one that has any counts as not found.
    EXPECT_EQ(xml_element_text("<b attr=\"1\">x</b>", "b"), std::nullopt);
    using S = std::vector<std::pair<std::uint64_t, std::string>>;
    // A sample is a pair of elapsed milliseconds and state. The last one supplies both state and
    // last_ms: PLAYING at 1600 here.
    auto s1 =
        summarize_transport_samples(S{{300, "TRANSITIONING"}, {800, "TRANSITIONING"}, {1600, "PLAYING"}});
    EXPECT_EQ(s1.verdict, TransportSampleVerdict::PlayingOrPaused);
    EXPECT_EQ(s1.state, "PLAYING");
    EXPECT_EQ(s1.last_ms, 1600u);
    // Ending in STOPPED after TRANSITIONING is no proof of playback, hence Unsettled.
    auto s2 = summarize_transport_samples(S{{300, "TRANSITIONING"}, {800, "STOPPED"}});
    EXPECT_EQ(s2.verdict, TransportSampleVerdict::Unsettled);
    EXPECT_EQ(s2.state, "STOPPED");
    // No samples at all is valid input and gives STOPPED at 0 ms.
    auto s3 = summarize_transport_samples(S{});
    EXPECT_EQ(s3.state, "STOPPED");
    EXPECT_EQ(s3.last_ms, 0u);
}

TEST(SoapReaders, RedactsQueriesOfStreamUrls) {
    // The whole query goes, from the question mark up to the next tag, including the part behind
    // &amp;. Host and path stay readable.
    EXPECT_EQ(redact_urls("<CurrentURI>http://10.0.0.2:8888/stream/abc?token=s3cr3t&amp;exp=1</CurrentURI>"),
              "<CurrentURI>http://10.0.0.2:8888/stream/abc?<redacted></CurrentURI>");
    EXPECT_EQ(redact_urls("no url here"), "no url here");
    // The second character takes two bytes, C3 A9, so a cut after byte 2 would split it. The
    // prefix backs up to the last whole character and is one byte long.
    EXPECT_EQ(utf8_prefix("a\xC3\xA9", 2), "a");
}

TEST_F(SoapTest, GetVolumeMarksAHostAfterThreeHttp500InARow) {
    test::FakeAvTransport dev;
    dev.set_get_volume_http500(true);
    for (int i = 0; i < 3; ++i) {
        auto r = soap_get_volume(test::checked_url(dev.volume_url()), get_volume);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with("SOAP error 500")) << r.error().message;
    }
    // The size is noted before the fourth call; that it stays the same shows the call was answered
    // from the record in get_volume, without a request to the device.
    auto before = dev.actions().size();
    auto r = soap_get_volume(test::checked_url(dev.volume_url()), get_volume);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "GetVolume polling disabled for 127.0.0.1");
    EXPECT_EQ(dev.actions().size(), before);
}

TEST_F(SoapTest, GetVolumeSuccessResetsTheCount) {
    test::FakeAvTransport dev;
    // Two rounds of fail, fail, succeed make four failures in all, more than the three that mark a
    // host, but never three in a row.
    for (int round = 0; round < 2; ++round) {
        dev.set_get_volume_http500(true);
        EXPECT_FALSE(soap_get_volume(test::checked_url(dev.volume_url()), get_volume));
        EXPECT_FALSE(soap_get_volume(test::checked_url(dev.volume_url()), get_volume));
        dev.set_get_volume_http500(false);
        // 25 is the volume the fake reports when a test has set none.
        EXPECT_EQ(soap_get_volume(test::checked_url(dev.volume_url()), get_volume), 25u);
    }
    EXPECT_FALSE(get_volume.is_unsupported("127.0.0.1"));
}

TEST_F(SoapTest, GetVolumeHttp501NeverMarks) {
    HttpServer srv;
    srv.route("POST", "/rc", [](const HttpServerRequest&) { return HttpServerResponse::text(501, "no"); });
    // Five calls go past the limit of three that applies to status 500, and the count below shows
    // that all five still reached the server.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(soap_get_volume(test::checked_url(srv.url("/rc")), get_volume));
    EXPECT_EQ(srv.request_count(), 5u);
}

// Values above 100 are capped (120 gives 100), and spaces or a plus sign are accepted, but 70000
// is refused outright instead of capped.
TEST_F(SoapTest, CurrentVolumeValues) {
    test::FakeAvTransport dev;
    struct Case {
        const char* text;
        std::optional<std::uint32_t> volume;
    } cases[] = {{"120", 100},         {" 35 ", 35},          {"+7", 7},
                 {"-1", std::nullopt}, {"abc", std::nullopt}, {"70000", std::nullopt},
                 {"", std::nullopt}};
    // The last four rows fail one after another on the same host and still get the parse message,
    // so an unreadable volume does not count towards disabling the polling.
    for (const auto& c : cases) {
        dev.set_volume_text(c.text);
        auto r = soap_get_volume(test::checked_url(dev.volume_url()), get_volume);
        if (c.volume) {
            EXPECT_EQ(r, *c.volume) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message, "Could not parse CurrentVolume from response");
        }
    }
}

}  // namespace
}  // namespace velmora::upnp
