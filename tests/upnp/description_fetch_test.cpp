// LOCATION -> Renderer against fake devices on 127.0.0.1.
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "renderers/peer_policy.hpp"
#include "renderers/renderer_registry.hpp"
#include "support/checked_url.hpp"
#include "support/fake_avtransport.hpp"
#include "support/fake_openhome.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "upnp/description_fetch.hpp"

namespace velmora::upnp {
namespace {

using test::HttpServer;
using test::HttpServerRequest;
using test::HttpServerResponse;

// A description is fetched only from a URL that passed its check where it
// came in: text cannot be handed to the fetch.
template <class Url>
concept Described = requires(const Url& url) {
    // Asks only whether the call compiles with the URL as its single argument; nothing is fetched.
    fetch_device_description(url);
};
// Keeps the next assertion meaningful: if the call stopped compiling for some other reason, such
// as a new required argument, the concept would be false for every type and the refusals would
// pass without proving anything.
static_assert(Described<renderers::DeviceUrl>);
// An implicit conversion from text to DeviceUrl would make one of these compile, and an unchecked
// string could then reach the fetch.
static_assert(!Described<std::string> && !Described<std::string_view> && !Described<const char*>);

class DescriptionFetch : public ::testing::Test {
  protected:
    void SetUp() override { renderers::allow_loopback_peers_for_tests(true); }
    void TearDown() override { renderers::allow_loopback_peers_for_tests(false); }
    test::TempEnv env;
};

// The description supplies the names and URLs. The sink list and the capabilities read from it are
// not part of that document, so this test also covers the requests that follow the first fetch.
TEST_F(DescriptionFetch, RendererWithAllThreeProbes) {
    test::FakeAvTransport dev;
    // The list splits at its three commas into four pieces. Each is trimmed and blank ones are
    // dropped, so the lone space and the empty tail vanish and two entries remain, in their order.
    dev.set_sink(" http-get:*:audio/flac:* , ,http-get:*:audio/x-dsf:*,");
    auto r = fetch_device_description(test::checked_url(dev.description_url()));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->id, "fake-renderer-0001");
    EXPECT_EQ(r->name, "Fake Renderer");
    EXPECT_EQ(renderers::url_text(r->location), dev.description_url());
    EXPECT_EQ(renderers::url_text(r->control_url), dev.control_url());
    EXPECT_EQ(renderers::url_text(r->volume_url), dev.volume_url());
    EXPECT_EQ(renderers::url_text(r->cm_url), dev.cm_url());
    EXPECT_EQ(r->ip, "127.0.0.1");
    EXPECT_EQ(r->transport_type.text(), "upnp");
    EXPECT_TRUE(r->can_play);
    EXPECT_TRUE(r->avt_supports_set_next);
    EXPECT_EQ(r->sink_protocols,
              (std::vector<std::string>{"http-get:*:audio/flac:*", "http-get:*:audio/x-dsf:*"}));
    ASSERT_TRUE(r->caps);
    // This follows from the audio/x-dsf entry; with FLAC alone the flag is false, as the wire form
    // in RegisteredRendererReachesThePageInItsWireForm shows.
    EXPECT_TRUE(r->caps->advertises_native_dsd);
}

// With no playlist service the line still has all its fields, with EMPTY and none as placeholders,
// so a search of the log finds one shape for every device. A plain fetch writes the line once.
TEST_F(DescriptionFetch, OpenHomeFindingsAreLogged) {
    test::FakeAvTransport dev;
    const auto before = test::captured_upnp_log().size();
    ASSERT_TRUE(fetch_device_description(test::checked_url(dev.description_url())));
    const auto log = test::captured_upnp_log().substr(before);
    EXPECT_EQ(test::count_in(log,
                             "[OHDETECT] name='Fake Renderer' manufacturer='Fake Audio' model='FR-1' "
                             "has_avtransport=true has_oh_playlist=false oh_playlist_url='EMPTY' "
                             "other_oh_services=[none]"),
              1u)
        << log;
}

// Compares the whole JSON text, so key order and the form of empty values are pinned as well:
// unset URLs are empty strings, while details a sink entry does not give are null. A field added
// to the wire form has to be added here too.
TEST_F(DescriptionFetch, RegisteredRendererReachesThePageInItsWireForm) {
    test::FakeAvTransport dev;
    dev.set_sink("http-get:*:audio/flac:*");
    auto r = fetch_device_description(test::checked_url(dev.description_url()));
    ASSERT_TRUE(r) << r.error().message;
    renderers::RendererState state;
    (*state.lock_or_error())->renderers[r->id] = *r;
    // The expected URLs are built from the server's own base, because its port is not fixed in
    // this test.
    const std::string base = dev.server().base_url();
    EXPECT_EQ(
        renderers::renderers_compact(renderers::registry_snapshot(state)),
        "[{\"id\":\"fake-renderer-0001\",\"name\":\"Fake Renderer\",\"location\":\"" + base +
            "/description.xml\",\"control_url\":\"" + base + "/AVTransport/control\",\"volume_url\":\"" +
            base + "/RenderingControl/control\",\"cm_url\":\"" + base +
            "/ConnectionManager/control\",\"ip\":\"127.0.0.1\",\"model\":\"FR-1\",\"manufacturer\":\"Fake "
            "Audio\",\"transport_type\":\"upnp\",\"openhome_playlist_url\":\"\",\"raat_probed\":false,"
            "\"is_roon_ready\":false,\"uses_stop_for_pause\":false,\"sink_protocols\":[\"http-get:*:audio/"
            "flac:*\"],\"caps\":{\"entries\":[{\"raw\":\"http-get:*:audio/flac:*\",\"protocol\":\"http-get\","
            "\"network\":\"*\",\"mime\":\"audio/flac\",\"dlna_pn\":null,\"dlna_flags\":null,\"rate\":null,"
            "\"channels\":null,\"bits_per_sample\":null}],\"mime_types\":[\"audio/flac\"],\"dlna_profiles\":"
            "[],\"advertises_native_dsd\":false},\"can_play\":true,\"fixed_volume\":false,\"icon_url\":\"\","
            "\"resync_delay_ms\":0,\"gapless_enabled\":true,\"avt_supports_set_next\":true,"
            "\"discovery_unstable\":false,\"picker_selectable\":true}]");
}

// With no AVTransport the playlist service becomes the transport, and its URL fills both the
// playlist field and the detected field. There is no sink list, and caps stays unset instead of
// holding an empty set.
TEST_F(DescriptionFetch, OpenHomeOnlyPlayer) {
    test::FakeOpenHome oh;
    auto r = fetch_device_description(test::checked_url(oh.description_url()));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->transport_type.text(), "openhome");
    EXPECT_EQ(renderers::url_text(r->control_url), "");
    EXPECT_EQ(renderers::url_text(r->openhome_playlist_url), oh.control_url());
    ASSERT_TRUE(r->oh_services);
    ASSERT_TRUE(r->oh_services->product);
    EXPECT_EQ(r->oh_playlist_detected, oh.control_url());
    EXPECT_TRUE(r->sink_protocols.empty());
    EXPECT_FALSE(r->caps);
}

TEST_F(DescriptionFetch, RejectionsAreTextedAndCounted) {
    HttpServer srv;
    // Registers the page and returns its URL, so building the table below also sets up the routes,
    // before the loop fetches any of them. The handler copies body because it runs after this call
    // has returned.
    auto desc = [&](std::string path, std::string body) {
        srv.route("GET", path,
                  [body](const HttpServerRequest&) { return HttpServerResponse::text(200, body); });
        return srv.url(path);
    };
    // A working transport for the rows without a name or a UDN, so that the one thing they lack is
    // what gets them rejected.
    const std::string avt =
        "<serviceList><service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
        "<controlURL>/avt</controlURL></service></serviceList>";
    // The text is what a person reads, the kind is the key it is counted under. In the row without
    // a name the text shows UDN=x, which means the uuid: prefix is already gone by then.
    struct Case {
        std::string url;
        std::string text;
        std::string kind;
    } cases[] = {
        {srv.url("/missing"), "Description HTTP 404 Not Found from " + srv.url("/missing"),
         "description-fetch"},
        {desc("/junk", "<html/>"), "Could not parse UPnP description XML from " + srv.url("/junk"),
         "description-parse"},
        {desc("/noname", "<root><device><UDN>uuid:x</UDN>" + avt + "</device></root>"),
         "No friendlyName at " + srv.url("/noname") + " (UDN=x, mfr=, model=) — would show raw ID in UI",
         "friendly-name"},
        {desc("/noudn", "<root><device><friendlyName>N</friendlyName>" + avt + "</device></root>"),
         "No UDN at " + srv.url("/noudn") + " (name=N) — cannot uniquely identify device", "udn"},
        {desc("/server", "<root><device><friendlyName>NAS</friendlyName><UDN>uuid:s</UDN></device></root>"),
         "No AVTransport or OpenHome Playlist service at " + srv.url("/server") +
             " (NAS) — not an audio renderer",
         "avtransport-service"},
        // A control URL on another host is dropped: nothing left to drive.
        {desc("/elsewhere",
              "<root><device><friendlyName>E</friendlyName><UDN>uuid:e</"
              "UDN><serviceList><service><serviceType>"
              "urn:schemas-upnp-org:service:AVTransport:1</serviceType><controlURL>http://10.9.9.9/avt</"
              "controlURL>"
              "</service></serviceList></device></root>"),
         "No AVTransport or OpenHome Playlist service at " + srv.url("/elsewhere") +
             " (E) — not an audio renderer",
         "avtransport-service"},
    };
    RejectionLog log;
    for (const auto& c : cases) {
        // A fresh log for each case shows that one rejection adds a single count under a single
        // kind. The second fetch feeds the shared log, which is checked for its totals after the
        // loop.
        RejectionLog one;
        auto r = fetch_device_description(test::checked_url(c.url), &one);
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().message, c.text);
        // Compares the entire map, so a count under some further kind would fail too.
        EXPECT_EQ((*one.lock_or_error())->kinds, (std::map<std::string, std::uint32_t>{{c.kind, 1}}))
            << c.url;
        (void)fetch_device_description(test::checked_url(c.url), &log);
    }
    // The guard is kept for both reads below, so they see the same state of the log.
    auto g = log.lock_or_error();
    EXPECT_EQ((*g)->total, 6u);
    // The media server and the device with its control URL on another host end in the same kind,
    // so six rejections spread over five kinds.
    EXPECT_EQ((*g)->kinds.at("avtransport-service"), 2u);
}

// A bonded satellite is an outcome, not a failure: the road that tells it
// apart gets it as a value; the plain fetch answers it with its code.
TEST_F(DescriptionFetch, BondedSatelliteIsAValue) {
    // A zone player whose renderer below it has no transport of its own.
    const std::string satellite =
        "<root><device><deviceType>urn:schemas-upnp-org:device:ZonePlayer:1</deviceType>"
        "<friendlyName>Sub</friendlyName><UDN>uuid:z</UDN><deviceList><device>"
        "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType><friendlyName>R</friendlyName>"
        "<UDN>uuid:r</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:service:"
        "RenderingControl:1</serviceType><controlURL>/rc</controlURL></service></serviceList></device>"
        "</deviceList></device></root>";
    HttpServer srv;
    // The handler refers to satellite without copying it. That string is declared before srv, so
    // it outlives the server that uses it.
    srv.route("GET", "/sat.xml",
              [&](const HttpServerRequest&) { return HttpServerResponse::text(200, satellite); });
    RejectionLog log;
    // The call succeeds although no renderer came out of it, and the satellite is still counted in
    // the log. Callers therefore have to look at which alternative they got and not just at
    // success.
    auto d = describe_device(test::checked_url(srv.url("/sat.xml")), &log);
    ASSERT_TRUE(d) << d.error().message;
    // get_if gives null when the value holds the other alternative, so the pointer is checked
    // before it is used.
    auto* sat = std::get_if<BondedSatellite>(&*d);
    ASSERT_NE(sat, nullptr);
    // The name is that of the zone player at the root, not the R of the renderer below it.
    EXPECT_EQ(sat->name, "Sub");
    EXPECT_EQ((*log.lock_or_error())->kinds.at(std::string(kBondedSatelliteKind)), 1u);

    // The plain fetch has no way to return a satellite as a value, so it becomes an error. The
    // code identifies the case, and the message carries the name after the colon.
    auto r = fetch_device_description(test::checked_url(srv.url("/sat.xml")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "bonded_satellite");
    EXPECT_EQ(r.error().message, "sonos_bonded_satellite:Sub");
}

TEST_F(DescriptionFetch, ClassificationTable) {
    HttpServer srv;
    // Writes no SCPDURL, so these descriptions offer no action list to read.
    auto svc = [](const std::string& type, const std::string& ctl) {
        return "<service><serviceType>" + type + "</serviceType><controlURL>" + ctl +
               "</controlURL></service>";
    };
    const std::string avt = svc("urn:schemas-upnp-org:service:AVTransport:1", "/avt");
    const std::string grc = svc("urn:schemas-upnp-org:service:GroupRenderingControl:1", "/grc");
    const std::string oh = svc("urn:av-openhome-org:service:Playlist:1", "/pl");
    // playlist_path is the playlist the renderer is driven by, detected_path one that was merely
    // seen. In the Volumio row both services exist: the transport stays upnp, the first is empty
    // and the second is /pl.
    struct Case {
        std::string name, mfr, services;
        bool roon, stop_for_pause, fixed;
        std::string volume_path, transport, playlist_path, detected_path;
    } cases[] = {
        {"Den", "Acme", avt + grc, false, false, false, "/grc", "upnp", "", ""},
        {"Den", "ROON Labs", avt, true, false, false, "", "upnp", "", ""},
        {"Den", "Acme", avt + svc("urn:x:service:RAAT:1", "/r"), true, false, false, "", "upnp", "", ""},
        {"WiiM Mini", "Linkplay", avt, false, true, false, "", "upnp", "", ""},
        {"Palomek One", "Acme", avt, true, false, true, "", "upnp", "", ""},
        // Kelvin sign: lower-cased by the full Unicode mapping to "k".
        {"PALOME\u212A Two", "Acme", avt, true, false, true, "", "upnp", "", ""},
        {"Volumio", "Volumio", avt + oh, false, false, false, "", "upnp", "", "/pl"},
    };
    int n = 0;
    // The flags come from different sources. ROON Labs matches by manufacturer regardless of case,
    // the RAAT row by its service type under an ordinary maker, and the Palomek rows by name. In
    // the first row GroupRenderingControl supplies the volume URL, as there is no
    // RenderingControl.
    for (const auto& c : cases) {
        // The counter gives each row its own path, which also serves as its UDN, so no row answers
        // for another.
        const std::string path = "/d" + std::to_string(n++) + ".xml";
        const std::string body = "<root><device><friendlyName>" + c.name + "</friendlyName><manufacturer>" +
                                 c.mfr + "</manufacturer><UDN>uuid:" + path + "</UDN><serviceList>" +
                                 c.services + "</serviceList></device></root>";
        srv.route("GET", path,
                  [body](const HttpServerRequest&) { return HttpServerResponse::text(200, body); });
        auto r = fetch_device_description(test::checked_url(srv.url(path)));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->is_roon_ready, c.roon) << c.name << " " << c.mfr;
        EXPECT_EQ(r->uses_stop_for_pause, c.stop_for_pause) << c.name;
        EXPECT_EQ(r->fixed_volume, c.fixed) << c.name;
        // An empty path in the table means that the field must be unset. Otherwise the relative
        // control URL must have been made absolute against the server.
        EXPECT_EQ(renderers::url_text(r->volume_url), c.volume_path.empty() ? "" : srv.url(c.volume_path))
            << c.name;
        EXPECT_EQ(r->transport_type.text(), c.transport) << c.name;
        EXPECT_EQ(renderers::url_text(r->openhome_playlist_url),
                  c.playlist_path.empty() ? "" : srv.url(c.playlist_path))
            << c.name;
        EXPECT_EQ(r->oh_playlist_detected, c.detected_path.empty() ? "" : srv.url(c.detected_path)) << c.name;
    }
}

// The reply is held back for 5000 ms, well past the limit. The limit is a full 1000 ms because the
// text gives it in seconds, as timeout=1s.
TEST_F(DescriptionFetch, SilentDeviceTimesOut) {
    HttpServer srv;
    srv.route("GET", "/d.xml", [](const HttpServerRequest&) {
        auto r = HttpServerResponse::text(200, "<root/>");
        r.delay = std::chrono::milliseconds(5000);
        return r;
    });
    DescriptionFetchOptions opt;
    opt.timings.fetch = core::Millis{1000};
    auto r = fetch_device_description(test::checked_url(srv.url("/d.xml")), nullptr, opt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Description fetch failed (timeout=1s): "))
        << r.error().message;
}

// Here the status and headers do arrive and only the body hangs, so the failure has another text
// than a device that never answers.
TEST_F(DescriptionFetch, BodyThatStallsAfterTheHeadIsAReadFailure) {
    HttpServer srv;
    srv.route("GET", "/d.xml", [](const HttpServerRequest&) {
        auto r = HttpServerResponse::text(200, "<root/>");
        r.stall = true;
        return r;
    });
    DescriptionFetchOptions opt;
    opt.timings.fetch = core::Millis{300};
    RejectionLog log;
    auto r = fetch_device_description(test::checked_url(srv.url("/d.xml")), &log, opt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("request or response body error")) << r.error().message;
    // A body that breaks off says nothing about what the device is, so it is not counted as a
    // rejection, whereas a 404 is.
    EXPECT_EQ((*log.lock_or_error())->total, 0u);
}

TEST_F(DescriptionFetch, LoopbackLocationRefusedByDefault) {
    // Takes back what SetUp allowed, so the default policy applies.
    renderers::allow_loopback_peers_for_tests(false);
    test::FakeAvTransport dev;
    auto r = fetch_device_description(test::checked_url(dev.description_url()));
    ASSERT_FALSE(r);
    // The refusal has to come before any contact: an error after a request had gone out would not
    // be enough.
    EXPECT_EQ(dev.server().request_count(), 0u);
}

// The list without a preference already contains port 1400. Preferring it moves its entries to the
// front and adds none, so the length is 13 either way.
TEST(DescriptionCandidates, PreferredPortsFirstWithoutRepeats) {
    auto c = description_url_candidates({1400});
    ASSERT_EQ(c.size(), 13u);
    EXPECT_EQ(c[0], (std::pair<std::uint16_t, std::string>{1400, "/description.xml"}));
    EXPECT_EQ(c[1], (std::pair<std::uint16_t, std::string>{1400, "/xml/device_description.xml"}));
    EXPECT_EQ(c[2], (std::pair<std::uint16_t, std::string>{38400, "/description.xml"}));
    // Port 0 cannot be connected to, so it is dropped and the list is the same as with no
    // preference.
    EXPECT_EQ(description_url_candidates({0}), description_url_candidates({}));
    EXPECT_EQ(description_url_candidates({}).size(), 13u);
}

// The names Speed and Play show the rule: an action's own name counts, the name of an argument
// inside it does not. Blanks around a name are trimmed.
TEST(ScpdNames, OnlyActionNamesInsideTheActionList) {
    EXPECT_EQ(read_scpd_action_names(
                  "<scpd><actionList><action><name> SetNextAVTransportURI </name></action>"
                  "<action><name>Play</name><argumentList><argument><name>Speed</name></argument>"
                  "</argumentList></action></actionList></scpd>"),
              (std::vector<std::string>{"SetNextAVTransportURI", "Play"}));
    // The same action outside an actionList is ignored, so a stray element cannot make a renderer
    // look able to queue the next track.
    EXPECT_TRUE(
        read_scpd_action_names("<scpd><action><name>SetNextAVTransportURI</name></action></scpd>").empty());
}

}  // namespace
}  // namespace velmora::upnp
