// The SOOD wire format and the helpers around it.
#include <gtest/gtest.h>

#include "discovery/sood_messages.hpp"
#include "support/checked_url.hpp"

namespace velmora::discovery {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the header and then each property as a one-byte name length, the name, a two-byte
// big-endian value length and the value: {"name", "A"} becomes 4, n, a, m, e, 0, 1, A. Names must
// stay below 256 bytes and values below 65536, as the casts would cut a larger length.
Bytes datagram(char type, const std::vector<std::pair<std::string, std::string>>& props) {
    Bytes d{'S', 'O', 'O', 'D', 2, static_cast<std::uint8_t>(type)};
    for (const auto& [k, v] : props) {
        d.push_back(static_cast<std::uint8_t>(k.size()));
        d.insert(d.end(), k.begin(), k.end());
        d.push_back(static_cast<std::uint8_t>(v.size() >> 8));
        d.push_back(static_cast<std::uint8_t>(v.size() & 0xff));
        d.insert(d.end(), v.begin(), v.end());
    }
    return d;
}

// A plain literal is taken up to its first zero byte. In literals such as "\x02R" the escape ends
// before the R, because R is not a hex digit.
Bytes raw(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

TEST(SoodQuery, IsByteExactWithAFreshTransactionId) {
    const Bytes a = build_sood_query(), b = build_sood_query();
    // The 98 bytes are 6 of header, 49 for service_id (1 + 10 + 2 + 36) and 43 for _tid (1 + 4 + 2
    // + 36). The transaction id's text therefore starts at 62, and everything before that is the
    // same in each query.
    ASSERT_EQ(a.size(), 98u);
    ASSERT_EQ(b.size(), 98u);
    Bytes head{'S', 'O', 'O', 'D', 2, 'Q', 10};
    const std::string sid = "service_id";
    head.insert(head.end(), sid.begin(), sid.end());
    head.push_back(0);
    head.push_back(36);
    head.insert(head.end(), kSoodServiceId.begin(), kSoodServiceId.end());
    head.push_back(4);
    for (char c : std::string("_tid")) head.push_back(static_cast<std::uint8_t>(c));
    head.push_back(0);
    head.push_back(36);
    ASSERT_EQ(Bytes(a.begin(), a.begin() + 62), head);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 62), head);
    const std::string tid_a(a.begin() + 62, a.end()), tid_b(b.begin() + 62, b.end());
    // Two queries built one after the other must differ here, and only here.
    EXPECT_NE(tid_a, tid_b);
    EXPECT_EQ(tid_a[14], '4');  // version-4 UUID
    // The dashes split the text into groups of 8, 4, 4, 4 and 12 characters, which is why the
    // version digit above is at index 14.
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(tid_a[i], '-');
    for (char c : tid_a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << tid_a;
    // The parser reads a query as well as an answer, so the type letter plays no part in reading
    // properties.
    const auto props = parse_sood_properties(a);
    EXPECT_EQ(props.at("service_id"), kSoodServiceId);
    EXPECT_EQ(props.at("_tid"), tid_a);
}

// Broken input never raises an error here: a wrong magic word or a bare header gives an empty map,
// and a property that runs past the end keeps those read before it.
TEST(SoodProperties, FramingStopsAndReplacements) {
    EXPECT_TRUE(parse_sood_properties(raw("SOOD\x02R")).empty());
    EXPECT_FALSE(sood_tcp_port(raw("SOOD\x02R")));
    EXPECT_TRUE(parse_sood_properties(raw("SOOT\x02R\x01x\x00\x01y")).empty());
    // An empty name is skipped; a repeated name replaces the earlier value.
    auto d = datagram('R', {{"name", "A"}, {"", "skip"}, {"name", "B"}, {"model", "M"}});
    // A last property whose value runs past the end stops parsing there.
    d.insert(d.end(), {3, 'b', 'a', 'd', 0, 50, 'x'});
    // The last property announces 50 bytes of value and has one, so "bad" is missing from the map
    // while name and model remain.
    const auto p = parse_sood_properties(d);
    EXPECT_EQ(p, (SoodProperties{{"name", "B"}, {"model", "M"}}));
    // Invalid UTF-8 reads as empty text.
    EXPECT_EQ(parse_sood_properties(datagram('R', {{"name", "\xff\xfe"}})).at("name"), "");
}

TEST(SoodProperties, TcpPortValuesAndTextForm) {
    struct Case {
        std::string value;
        std::optional<std::uint16_t> port;
    };
    // The whole text must be a number that fits 16 bits: 70000 is too large, and 92a is refused
    // rather than read as 92. One leading plus is accepted, but not a plus alone. The property and
    // the bare text must agree on every value.
    for (const auto& c : std::vector<Case>{{"9200", 9200},
                                           {"+9200", 9200},
                                           {"-1", std::nullopt},
                                           {"70000", std::nullopt},
                                           {"", std::nullopt},
                                           {"92a", std::nullopt},
                                           {"+", std::nullopt}}) {
        EXPECT_EQ(sood_tcp_port(datagram('R', {{"tcp_port", c.value}})), c.port) << c.value;
        EXPECT_EQ(parse_port_text(c.value), c.port) << c.value;
    }
    // After a failing property the text form is read.
    auto bad_then_text = datagram('R', {{"tcp_port", "x"}});
    // The property's value x is no port, so the raw bytes are searched for a text line instead.
    // The blank after the equals sign is skipped.
    for (char ch : std::string("\ntcp_port= 9201\n")) bad_then_text.push_back(static_cast<std::uint8_t>(ch));
    EXPECT_EQ(sood_tcp_port(bad_then_text), 9201);
    EXPECT_EQ(sood_tcp_port(raw("SOOD\x02R\ntcp_port=9200")), 9200);
    // The text form counts only at the start of a line: the same text without a newline before it
    // gives no port.
    EXPECT_FALSE(sood_tcp_port(raw("SOOD\x02Rtcp_port=9200")));
}

TEST(SoodAnswers, PicksNameIdModelAndManufacturer) {
    auto dev = sood_device_from_answer("10.0.0.7", datagram('R', {{"name", ""},
                                                                  {"friendly_name", "Study"},
                                                                  {"unique_id", ""},
                                                                  {"_tid", "t1"},
                                                                  {"model_name", "MN"},
                                                                  {"mfr", "Acme"},
                                                                  {"tcp_port", "+9200"}}));
    // An empty name is passed over for friendly_name, but an empty unique_id is kept and does not
    // give way to _tid. The two fields follow different rules, which the next checks build on.
    EXPECT_EQ(dev.name, "Study");
    EXPECT_EQ(dev.unique_id, std::optional<std::string>(""));
    EXPECT_EQ(dev.model, "MN");
    EXPECT_EQ(dev.manufacturer, "Acme");
    EXPECT_EQ(dev.raat_port, 9200);
    // With an empty unique id the renderer id is made from the address, its dots turned into
    // dashes, so devices without an id still get distinct entries by address.
    EXPECT_EQ(raat_renderer_id(dev.unique_id, dev.ip), "raat-10-0-0-7");
    EXPECT_EQ(raat_renderer_id(std::string("0a1b"), dev.ip), "raat-0a1b");

    auto by_model = sood_device_from_answer("10.0.0.8", datagram('R', {{"model", "Box"}, {"_tid", "t2"}}));
    // Without any name property the model serves as the name, and _tid stands in only because
    // unique_id is absent altogether.
    EXPECT_EQ(by_model.name, "Box");
    EXPECT_EQ(by_model.unique_id, std::optional<std::string>("t2"));
    // Not SOOD at all: a record with the sender only.
    auto junk = sood_device_from_answer("10.0.0.9", raw("hello"));
    EXPECT_EQ(junk.ip, "10.0.0.9");
    EXPECT_TRUE(junk.name.empty() && junk.sood_fields.empty() && !junk.unique_id);
    // Port 0 in this record means that no port was found.
    EXPECT_EQ(junk.raat_port, 0);
}

// An announcement needs no properties, but it needs all six header bytes: the last case ends
// before the type letter and must be refused without reading past the end. Queries share the
// format and are told apart by Q.
TEST(SoodAnswers, AnnouncementIsVersionTwoTypeR) {
    EXPECT_TRUE(is_sood_announcement(datagram('R', {})));
    EXPECT_FALSE(is_sood_announcement(datagram('Q', {})));
    EXPECT_FALSE(is_sood_announcement(raw("SOOD\x01R")));
    EXPECT_FALSE(is_sood_announcement(raw("SOOD\x02")));
}

TEST(SoodRegistryHelpers, SummaryAndStaleEntries) {
    renderers::RendererRegistry reg;
    auto add = [&](std::string id, std::optional<std::uint16_t> port, bool rr, bool can_play,
                   std::string url) {
        renderers::Renderer r;
        r.id = id;
        r.name = "N" + id;
        r.ip = "1.2.3.4";
        r.raat_port = port;
        r.is_roon_ready = rr;
        r.can_play = can_play;
        r.control_url = test::record_url(std::move(url));
        reg.emplace(id, r);
    };
    // The three entries differ in what the helpers look at: raat-a has a port of 0 and cannot
    // play, raat-b has no port but is ready and can play, and u has neither a port nor a raat- id.
    add("raat-a", 0, false, false, "");
    add("raat-b", std::nullopt, true, true, "");
    add("u", std::nullopt, false, false, "");
    auto s = sood_renderer_summary(reg);
    // Sorted because the test does not rely on the registry's own order.
    std::sort(s.begin(), s.end());
    EXPECT_EQ(s, (std::vector<std::string>{"Nraat-a (1.2.3.4, raat)", "Nraat-b (1.2.3.4, raat-pending)",
                                           "Nu (1.2.3.4, upnp)"}));
    // Being unable to play is not enough to be stale: u cannot play either and is left out.
    EXPECT_EQ(stale_raat_entries(reg),
              (std::vector<std::pair<std::string, std::string>>{{"raat-a", "1.2.3.4"}}));
}

// The search goes down through objects and arrays to a member called value. It must be a JSON
// number: the string "42" is not converted.
TEST(SoodHelpers, NestedValueSearch) {
    EXPECT_EQ(find_nested_value_number(core::Json::parse(R"({"result": {"value": 42}})")), 42.0);
    EXPECT_FALSE(find_nested_value_number(core::Json::parse(R"({"value": "42"})")));
    EXPECT_EQ(find_nested_value_number(core::Json::parse(R"([{"a": 1}, {"value": -3}])")), -3.0);
}

TEST(SoodHelpers, NameFromGetInfo) {
    SoodDeviceInfo dev;
    dev.ip = "10.0.0.1";
    // The name is looked up inside info too, and the empty display_name is passed over in favour
    // of name.
    extract_name_from_json(dev,
                           core::Json::parse(R"({"info": {"display_name": "", "name": "Living Room"}})"));
    EXPECT_EQ(dev.name, "Living Room");
    SoodDeviceInfo m;
    // A model that is not a string gives no model, and model_name is not used in its place. The
    // array below shows that JSON without members leaves the record as it was.
    extract_name_from_json(m, core::Json::parse(R"({"model": 5, "model_name": "X"})"));
    EXPECT_EQ(m.model, "");
    SoodDeviceInfo n;
    extract_name_from_json(n, core::Json::parse("[1, 2]"));
    EXPECT_TRUE(n.name.empty() && n.model.empty());
}

// One sign is enough: a property value that says so, or the third argument alone with no
// properties at all. Other property values do not count.
TEST(SoodHelpers, RoonReadyAndLocationSplit) {
    EXPECT_TRUE(is_roon_ready_sood_device("x", "y", "z", {{"caps", "RoonReady"}}));
    EXPECT_TRUE(is_roon_ready_sood_device("x", "y", "Eversolo", {}));
    EXPECT_FALSE(is_roon_ready_sood_device("x", "y", "z", {{"caps", "none"}}));
    // A URL without a port gets 80, the default for http. Text that is no URL gives port 0 and the
    // path "/", so a caller has to test the port before it connects.
    EXPECT_EQ(location_port_and_path("http://10.0.0.2/desc.xml"),
              (std::pair<std::uint16_t, std::string>{80, "/desc.xml"}));
    EXPECT_EQ(location_port_and_path("http://10.0.0.2:49152/d.xml"),
              (std::pair<std::uint16_t, std::string>{49152, "/d.xml"}));
    EXPECT_EQ(location_port_and_path("not a url"), (std::pair<std::uint16_t, std::string>{0, "/"}));
}

}  // namespace
}  // namespace velmora::discovery
