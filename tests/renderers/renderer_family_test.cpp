// A renderer's family and its text: every known text reads as its family and
// is written back as it came; a text no family names is kept byte for byte.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "renderers/renderer_family.hpp"
#include "renderers/renderer_record.hpp"

namespace velmora::renderers {
namespace {

// The text a record carries out, read back from its JSON.
std::string written(const TransportType& t) {
    Renderer r;
    r.transport_type = t;
    const auto list = core::parse_json(renderers_compact(std::vector<Renderer>{r}));
    return list ? (*list)[0]["transport_type"].get<std::string>() : std::string("unreadable");
}

TEST(RendererFamily, KnownTextsReadAsTheirFamilyAndWriteBackUnchanged) {
    const struct {
        const char* text;
        Family family;
        const char* label;
    } cases[] = {
        {"upnp", Family::Upnp, "UPnP/AVTransport"},
        {"openhome", Family::OpenHome, "UPnP/AVTransport"},
        {"raat", Family::Raat, "RAAT"},
        {"bluesound", Family::Bluesound, "Bluesound"},
        {"orvanta", Family::Orvanta, "UPnP/AVTransport"},
        {"local-native", Family::LocalNative, "UPnP/AVTransport"},
    };
    for (const auto& c : cases) {
        const auto t = TransportType::from_text(c.text);
        EXPECT_EQ(t.family(), c.family) << c.text;
        EXPECT_EQ(t, TransportType(c.family)) << c.text;
        EXPECT_EQ(t.text(), c.text);
        EXPECT_EQ(written(t), c.text);
        EXPECT_EQ(transport_kind_label(c.family), c.label) << c.text;
    }
    // Every family but Unknown has its row.
    EXPECT_EQ(std::size(cases), static_cast<std::size_t>(Family::Unknown));
    EXPECT_EQ(Renderer{}.transport_type, Family::Upnp);
}

TEST(RendererFamily, UnknownTextIsKeptAndNeverReadAsUpnp) {
    for (const std::string text :
         {"UPnP", "Raat", "sonos-s2", "upnp ", "", "t\xc3\xa9l\xc3\xa9", "a\"b\\c"}) {
        const auto t = TransportType::from_text(text);
        EXPECT_EQ(t.family(), Family::Unknown) << text;
        EXPECT_NE(t, Family::Upnp) << text;
        EXPECT_EQ(t.text(), text);
        EXPECT_EQ(written(t), text);
        EXPECT_EQ(TransportType::from_text(t.text()), t) << text;
    }
    // Two unknown texts stay two.
    EXPECT_NE(TransportType::from_text("a"), TransportType::from_text("b"));
    const auto refusal = unknown_family("Den", TransportType::from_text("sonos-s2"));
    EXPECT_EQ(refusal.error().code, kUnknownRendererFamily);
    EXPECT_EQ(refusal.error().message,
              "Renderer 'Den' has transport type 'sonos-s2', which this version cannot drive");
}

TEST(RendererFamily, RaatIds) {
    EXPECT_TRUE(has_raat_id("raat-1"));
    EXPECT_TRUE(has_raat_id("raat-"));
    EXPECT_FALSE(has_raat_id("raat"));
    EXPECT_FALSE(has_raat_id("RAAT-1"));
    EXPECT_FALSE(has_raat_id("uuid:raat-1"));
}

}  // namespace
}  // namespace velmora::renderers
