// Device descriptions: the parse, URL resolution and the identity helpers.
#include <gtest/gtest.h>

#include "support/checked_url.hpp"
#include "upnp/description.hpp"

namespace velmora::upnp {
namespace {

// Puts its arguments into the XML without escaping, so markup in a value is taken as markup. The
// type comes before the control URL here; FieldRules writes its own XML to get the reverse order.
std::string service(const std::string& type, const std::string& control,
                    const std::string& scpd = "/scpd.xml") {
    return "<service><serviceType>" + type + "</serviceType><SCPDURL>" + scpd + "</SCPDURL><controlURL>" +
           control + "</controlURL><eventSubURL>/evt</eventSubURL></service>";
}

// The serviceList is written even when it is empty, while the deviceList appears only if there are
// children. Extra elements go in as direct children of the device, which is where IconChoice puts
// its iconList.
std::string device(const std::string& type, const std::string& name, const std::string& udn,
                   const std::string& services, const std::string& children = "",
                   const std::string& extra = "") {
    return "<device><deviceType>" + type + "</deviceType><friendlyName>" + name + "</friendlyName><UDN>" +
           udn + "</UDN>" + extra + "<serviceList>" + services + "</serviceList>" +
           (children.empty() ? "" : "<deviceList>" + children + "</deviceList>") + "</device>";
}

// The default namespace means that elements have to be found by their local names. Other tests
// write a root without one, and both forms must parse.
std::string root(const std::string& dev) {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:x\">" + dev + "</root>";
}

const std::string kAvt = "urn:schemas-upnp-org:service:AVTransport:1";

// The fallback works field by field: the renderer's empty friendlyName is filled from the root,
// while its own UDN stands, less the uuid: prefix.
TEST(Description, EmbeddedRendererGivesNamesAndFallsBackToRoot) {
    auto xml = root(device(
        "urn:schemas-upnp-org:device:MediaServer:1", "Root", "uuid:root", "",
        device("urn:schemas-upnp-org:device:MediaRenderer:1", "", "uuid:child", service(kAvt, "/avt"))));
    auto p = parse_device_description(xml);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->friendly_name, "Root");
    EXPECT_EQ(p->udn, "child");
    EXPECT_EQ(p->avtransport_control_url, "/avt");
}

// Two separate choices: the names come from the MediaRenderer even when it is listed second, while
// the control URL comes from the first device in document order that offers AVTransport.
TEST(Description, NamesFromMediaRendererChildUrlFromFirstDevice) {
    auto xml = root(device("urn:x:device:Root:1", "R", "uuid:r", "",
                           device("urn:x:device:Other:1", "First", "uuid:first", service(kAvt, "/first")) +
                               device("urn:schemas-upnp-org:device:MediaRenderer:1", "Second", "uuid:second",
                                      service(kAvt, "/second"))));
    auto p = parse_device_description(xml);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->friendly_name, "Second");
    EXPECT_EQ(p->avtransport_control_url, "/first");
}

TEST(Description, FieldRules) {
    // serviceType after controlURL; UDN forms; entity text; CDATA ignored.
    auto xml = root(
        "<device><deviceType>urn:x:MediaRenderer:1</deviceType><friendlyName>A &amp; B</friendlyName>"
        "<UDN>uuid:uuid:ABC</UDN><manufacturer><![CDATA[Hidden]]></manufacturer><serviceList><service>"
        "<controlURL>/late</controlURL><serviceType>" +
        kAvt + "</serviceType></service></serviceList></device>");
    auto p = parse_device_description(xml);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->friendly_name, "A & B");
    // Both uuid: prefixes are removed and the case of the rest is kept. Since the UDN becomes the
    // renderer's id, a change here would give known devices new ids.
    EXPECT_EQ(p->udn, "ABC");
    EXPECT_EQ(p->manufacturer, "");
    EXPECT_EQ(p->avtransport_control_url, "/late");
    // Well-formed XML without a device gives no result, just like text that is not XML.
    EXPECT_FALSE(parse_device_description("<root><nodevice/></root>"));
    EXPECT_FALSE(parse_device_description("not xml"));
}

TEST(Description, IconChoice) {
    // A null url leaves out the url element altogether, which is a different case from an empty
    // one.
    auto icons = [](std::initializer_list<std::pair<const char*, const char*>> list) {
        std::string s = "<iconList>";
        for (auto [url, width] : list)
            s += std::string("<icon>") + (url ? std::string("<url>") + url + "</url>" : "") + "<width>" +
                 width + "</width></icon>";
        return s + "</iconList>";
    };
    // The widest icon wins, and the later one on a tie, so 48, 120, 120 gives /c. A width that is
    // not a plain number counts as 0: this covers the empty one, -64 and 64px, while +64 reads as
    // 64. An icon without a URL is passed over even at 500, and a lone icon of width 0 is still
    // taken.
    struct Case {
        std::string icons;
        std::string url;
        std::uint32_t width;
    } cases[] = {
        {icons({{"/a", "48"}, {"/b", "120"}, {"/c", "120"}}), "/c", 120},
        {icons({{"/a", "64"}, {"/b", ""}}), "/a", 64},
        {icons({{"/a", "-64"}}), "/a", 0},
        {icons({{"/a", "+64"}, {nullptr, "500"}}), "/a", 64},
        {icons({{"/a", "64px"}}), "/a", 0},
    };
    for (const auto& c : cases) {
        auto p = parse_device_description(
            root(device("urn:x:MediaRenderer:1", "N", "uuid:1", service(kAvt, "/a"), "", c.icons)));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->icon_url, c.url) << c.icons;
        EXPECT_EQ(p->icon_width, c.width) << c.icons;
    }
}

// A leading slash replaces the whole path, and a relative path replaces only root.xml, the last
// segment. An absolute URL is returned as it is, even on another host; keeping endpoints on the
// device's own host is left to later steps.
TEST(Description, UrlResolution) {
    const std::string base = "http://10.0.0.5:49152/desc/root.xml";
    EXPECT_EQ(resolve_description_url(base, "/ctl/AVT"), "http://10.0.0.5:49152/ctl/AVT");
    EXPECT_EQ(resolve_description_url(base, "ctl/AVT"), "http://10.0.0.5:49152/desc/ctl/AVT");
    EXPECT_EQ(resolve_description_url(base, "http://10.0.0.9/x"), "http://10.0.0.9/x");
    // Plain URL resolution would turn an empty reference into the base itself. Staying empty keeps
    // an absent control URL from looking like the description's own address.
    EXPECT_EQ(resolve_description_url(base, ""), "");
}

// A satellite is a ZonePlayer whose MediaRenderer offers no AVTransport. The last case adds that
// one service and is no longer a satellite.
TEST(Description, BondedSatellite) {
    auto sat = root(device("urn:schemas-upnp-org:device:ZonePlayer:1", "  Sub  ", "uuid:z", "",
                           device("urn:schemas-upnp-org:device:MediaRenderer:1", "R", "uuid:r",
                                  service("urn:schemas-upnp-org:service:RenderingControl:1", "/rc"))));
    EXPECT_EQ(bonded_satellite_name(sat), "Sub");
    // The no-break space takes two bytes in UTF-8, so a trim that knows only ASCII blanks would
    // leave it in place.
    auto nbsp = root(device("urn:schemas-upnp-org:device:ZonePlayer:1", "\u00A0Sub\u00A0", "uuid:z", "",
                            device("urn:schemas-upnp-org:device:MediaRenderer:1", "R", "uuid:r", "")));
    EXPECT_EQ(bonded_satellite_name(nbsp), "Sub");
    auto playing = root(
        device("urn:schemas-upnp-org:device:ZonePlayer:1", "Z", "uuid:z", "",
               device("urn:schemas-upnp-org:device:MediaRenderer:1", "R", "uuid:r", service(kAvt, "/avt"))));
    EXPECT_EQ(bonded_satellite_name(playing), std::nullopt);
}

TEST(Description, OpenHomeServices) {
    EXPECT_EQ(openhome_service_kind("urn:av-openhome-org:service:Playlist:1"), "Playlist");
    EXPECT_EQ(openhome_service_kind("urn:av-openhome-org:service:Receiver:1"), std::nullopt);
    // The first Playlist has a blank control URL and does not take the slot, so the third entry
    // can fill it.
    auto oh =
        collect_openhome_services({{"urn:av-openhome-org:service:Playlist:1", " ", "/e"},
                                   {"urn:av-openhome-org:service:Info:1", "/info", "/e"},
                                   {"urn:av-openhome-org:service:Playlist:1", "http://10.0.0.4/pl", "/e"}});
    ASSERT_TRUE(oh.playlist);
    EXPECT_EQ(oh.playlist->control_url, "http://10.0.0.4/pl");
    // The playlist is left out of the names because it has a field of its own.
    EXPECT_EQ(openhome_service_names(oh), std::vector<std::string>{"Info"});
    renderers::Renderer r;
    r.ip = "10.0.0.4";
    r.transport_type = renderers::Family::Raat;
    apply_openhome_services(r, oh);
    EXPECT_EQ(r.oh_playlist_detected, "http://10.0.0.4/pl");
    EXPECT_EQ(renderers::url_text(r.openhome_playlist_url), "http://10.0.0.4/pl");
    // Finding a playlist adds its URL but does not override a transport already set to raat.
    EXPECT_EQ(r.transport_type.text(), "raat");
}

TEST(Description, OpenHomeDetectionLine) {
    renderers::Renderer plain;
    plain.name = "Den";
    EXPECT_EQ(openhome_detection_line(plain),
              "[OHDETECT] name='Den' manufacturer='' model='' has_avtransport=false has_oh_playlist=false "
              "oh_playlist_url='EMPTY' other_oh_services=[none]");
    renderers::Renderer oh;
    oh.name = "Hall";
    oh.manufacturer = "Acme";
    oh.model = "H1";
    oh.control_url = test::record_url("http://10.0.0.4/avt");
    // The input order is Info, Playlist, Product, yet the line prints Product before Info, so the
    // order is fixed and does not depend on the device.
    apply_openhome_services(
        oh, collect_openhome_services({{"urn:av-openhome-org:service:Info:1", "/i", ""},
                                       {"urn:av-openhome-org:service:Playlist:1", "http://10.0.0.4/pl", ""},
                                       {"urn:av-openhome-org:service:Product:1", "/p", ""}}));
    EXPECT_EQ(
        openhome_detection_line(oh),
        "[OHDETECT] name='Hall' manufacturer='Acme' model='H1' has_avtransport=true has_oh_playlist=true "
        "oh_playlist_url='http://10.0.0.4/pl' other_oh_services=[Product, Info]");
}

// Host, port, path and the absence of a query all have to match, with 1400 and 38400 as the
// accepted ports. The last URL names no port, which for http means 80, and so fails.
TEST(Description, SonosStyleControlUrl) {
    struct Case {
        const char* url;
        bool sonos;
    } cases[] = {{"http://10.0.0.4:1400/MediaRenderer/AVTransport/Control", true},
                 {"http://10.0.0.4:38400/MediaRenderer/AVTransport/Control", true},
                 {"http://10.0.0.4:1401/MediaRenderer/AVTransport/Control", false},
                 {"http://10.0.0.5:1400/MediaRenderer/AVTransport/Control", false},
                 {"http://10.0.0.4:1400/MediaRenderer/AVTransport/Control?x=1", false},
                 {"http://10.0.0.4/MediaRenderer/AVTransport/Control", false}};
    for (const auto& c : cases)
        EXPECT_EQ(is_sonos_style_control_url(test::checked_url(c.url), "10.0.0.4"), c.sonos) << c.url;
    EXPECT_TRUE(is_dual_stack_player("Volumio", "", ""));
    // A longer name that contains the player's name is enough. The next line shows that the third
    // argument does not count.
    EXPECT_TRUE(is_dual_stack_player("", "moOde 8", ""));
    EXPECT_FALSE(is_dual_stack_player("", "", "moOde"));
}

// The known name is still the id, a mere placeholder, so the described name replaces it. The
// control URL is on the known address, so it is taken and the record moves from raat to upnp.
TEST(Description, MergeKeepsEndpointsOnTheKnownHost) {
    renderers::Renderer known;
    known.id = "raat-x";
    known.name = "raat-x";
    known.ip = "10.0.0.4";
    known.transport_type = renderers::Family::Raat;
    known.is_roon_ready = true;
    renderers::Renderer d;
    d.ip = "10.0.0.4";
    d.name = "Living Room";
    d.location = renderers::DeviceUrl::location("http://10.0.0.4:49152/d.xml");
    d.control_url = test::record_url("http://10.0.0.4:49152/avt");
    d.volume_url = test::record_url("http://10.0.0.9:49152/rc");  // another host: dropped
    d.sink_protocols = {"http-get:*:audio/flac:*"};
    d.avt_supports_set_next = true;
    merge_described_renderer(known, d);
    EXPECT_EQ(renderers::url_text(known.control_url), "http://10.0.0.4:49152/avt");
    EXPECT_EQ(renderers::url_text(known.volume_url), "");
    EXPECT_EQ(known.name, "Living Room");
    EXPECT_EQ(known.transport_type.text(), "upnp");
    EXPECT_TRUE(known.can_play);
    EXPECT_TRUE(known.avt_supports_set_next);
    EXPECT_FALSE(known.is_roon_ready);  // not a maker device, now on UPnP
    EXPECT_EQ(known.sink_protocols, d.sink_protocols);
}

// The parse itself succeeds, so the fields can be checked: neither the declared text nor the
// content of the named file may appear in them. On Unix systems that file normally has an entry
// beginning with root:, hence the second search.
TEST(Description, DocumentTypeEntitiesAreNeverExpanded) {
    auto p = parse_device_description(
        "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY x \"EXPANDED\"><!ENTITY y SYSTEM "
        "\"file:///etc/passwd\">]>"
        "<root><device><friendlyName>&x;</friendlyName><UDN>&y;</UDN></device></root>");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->friendly_name.find("EXPANDED"), std::string::npos);
    EXPECT_EQ(p->udn.find("root:"), std::string::npos);
}

// A walk that called itself for each level would need 20000 nested calls and could run out of
// stack. The closing tags match the opening ones in number, so the text stays well formed and the
// parser has to go all the way down.
TEST(Description, HostileNestingIsWalkedWithoutRecursion) {
    std::string xml = "<root>";
    for (int i = 0; i < 20000; ++i) xml += "<device><deviceType>MediaRenderer</deviceType>";
    // Only the innermost device gets a UDN, so a result of "deep" would mean that a device without
    // a transport had been chosen.
    xml += "<UDN>deep</UDN>";
    for (int i = 0; i < 20000; ++i) xml += "</device>";
    xml += "</root>";
    auto p = parse_device_description(xml);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->udn, "");  // the root's own (empty); the deep device has no transport
}

}  // namespace
}  // namespace velmora::upnp
