/*
 * Checks what happens to the renderer list between the shared state and its readers: the names
 * shown, the JSON export, removal on an SSDP byebye and the mark for a device that keeps
 * vanishing. Most publisher tests change the state under its lock, call the publisher and then
 * compare the state with the lists a recording sink received. Losses and returns are noticed only
 * when a list is published, so a change has to be followed by a publish to count. The choice of a
 * volume source is tested apart, with a recorder that notes which poll was started.
 */
#include "discovery/renderer_publisher.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/json.hpp"
#include "discovery/discovery_stability.hpp"
#include "discovery/renderer_snapshot.hpp"
#include "discovery/volume_monitor.hpp"
#include "fakes.hpp"
#include "support/checked_url.hpp"
#include "support/temp_env.hpp"

namespace velmora::discovery {
namespace {

using renderers::Renderer;

Renderer named(std::string id, std::string name, std::string ip) {
    Renderer r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.ip = std::move(ip);
    return r;
}

// The custom name is applied first and the other rules work on its result: Kitchen becomes "RAAT
// custom" and then, like "RAAT streamer", a Network Player with its address. That rule is
// case-sensitive, so "Raat streamer" stays. Two equal names both get their address, not just the
// second.
TEST(RendererPublisher, DisplayNamesTable) {
    std::vector<Renderer> list = {
        named("a", "Living Room", "10.0.0.5"),   named("b", "Living Room", "10.0.0.6"),
        named("c", "Kitchen", "10.0.0.8"),       named("d", "RAAT streamer", "10.0.0.7"),
        named("e", "Raat streamer", "10.0.0.9"), named("f", "Den", "10.0.0.10")};
    // An empty custom name counts as none, so Den keeps its own name.
    list[5].custom_name = "";
    list[2].custom_name = "RAAT custom";
    apply_display_names(list);
    std::vector<std::string> names;
    for (const auto& r : list) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Living Room (10.0.0.5)", "Living Room (10.0.0.6)",
                                               "Network Player (10.0.0.8)", "Network Player (10.0.0.7)",
                                               "Raat streamer", "Den"}));
}

// The support export's renderer list is the page's: settings applied and
// display names given, indented by two blanks.
TEST(RendererSnapshot, TheExportSeesThePagesList) {
    renderers::RendererState state;
    {
        // The guard lives in a block of its own, so the lock is released before the export reads
        // the same state.
        auto t = state.lock_or_terminate();
        t->renderers["a"] = named("a", "Living Room", "10.0.0.5");
        t->renderers["b"] = named("b", "Living Room", "10.0.0.6");
        // Settings are stored apart from the renderers, under the same id. The export has to join
        // the two: b shows 250 and a, without an entry, shows 0.
        t->device_settings["b"].resync_delay_ms = 250;
    }
    const auto text = renderer_snapshot_json(state);
    EXPECT_TRUE(text.starts_with("[\n  {\n    \"")) << text;
    auto parsed = core::parse_json(text);
    ASSERT_TRUE(parsed && parsed->is_array()) << text;
    // Keyed by id, so the comparison does not depend on the order in which the renderers are
    // exported.
    std::map<std::string, std::pair<std::string, int>> seen;
    for (const auto& r : *parsed) seen[r["id"]] = {r["name"], r["resync_delay_ms"]};
    EXPECT_EQ(seen, (std::map<std::string, std::pair<std::string, int>>{
                        {"a", {"Living Room (10.0.0.5)", 0}}, {"b", {"Living Room (10.0.0.6)", 250}}}));
    // An empty list is written as two brackets with no line break between them, unlike the
    // indented form above.
    EXPECT_EQ(renderer_snapshot_json(*std::make_unique<renderers::RendererState>()), "[]");
}

// The member order matters: the temporary environment is set up before everything else, and the
// publisher, which is given the state, sink, stability and stores, comes last and is destroyed
// first.
struct Fixture {
    velmora::test::TempEnv env;
    renderers::RendererState state;
    test::RecordingSink sink;
    test::RecordingStores stores;
    core::Clock clock;
    DiscoveryStability stability{clock};
    RendererPublisher publisher{state, sink, stability, stores};

    // The move is only a cast until the assignment runs, so r.id is still intact when it is used
    // as the key. An entry with the same id is replaced.
    void add(Renderer r) { state.lock_or_terminate()->renderers[r.id] = std::move(r); }
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& [k, r] : state.lock_or_terminate()->renderers) out.push_back(k);
        // Sorting is by byte value, so upper case comes before lower case; the expected lists in
        // the byebye table are written in that order.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// All these devices share one address and one control URL, but the id is part of the location, so
// a byebye by LOCATION can match a single device.
Renderer upnp(std::string id, std::string transport = "upnp") {
    Renderer r = named(id, "Player " + id, "10.0.0.4");
    r.transport_type = renderers::TransportType::from_text(std::move(transport));
    r.location = renderers::DeviceUrl::location("http://10.0.0.4:1400/" + id + ".xml");
    r.control_url = velmora::test::record_url("http://10.0.0.4:1400/ctl");
    r.can_play = true;
    return r;
}

TEST(RendererPublisher, ByebyeMatchesOnlyItsOwnDevice) {
    struct Case {
        const char* what;
        std::optional<std::string> usn, location;
        std::vector<std::string> left;
    };
    // A USN is reduced to the id between "uuid:" and the next "::", which must equal a whole id,
    // with or without its prefix. ABC therefore removes uuid:ABC and ABC, but neither ABCD nor
    // raat-ABC. An empty id must not act as a match for everything.
    const Case cases[] = {
        {"USN names uuid:ABC and the bare id ABC",
         "uuid:ABC::urn:schemas-upnp-org:device:MediaRenderer:1",
         std::nullopt,
         {"ABCD", "raat-ABC", "uuid:XYZ"}},
        {"LOCATION equal apart from spaces",
         std::nullopt,
         "http://10.0.0.4:1400/uuid:XYZ.xml  ",
         {"ABC", "ABCD", "raat-ABC", "uuid:ABC"}},
        {"empty id field removes nothing",
         "uuid:::urn:schemas-upnp-org:device:MediaRenderer:1",
         std::nullopt,
         {"ABC", "ABCD", "raat-ABC", "uuid:ABC", "uuid:XYZ"}},
        {"short id does not match longer ids",
         "uuid:A::x",
         std::nullopt,
         {"ABC", "ABCD", "raat-ABC", "uuid:ABC", "uuid:XYZ"}},
        {"no USN and no LOCATION",
         std::nullopt,
         std::nullopt,
         {"ABC", "ABCD", "raat-ABC", "uuid:ABC", "uuid:XYZ"}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.add(upnp("uuid:ABC"));
        f.add(upnp("ABC", "openhome"));
        f.add(upnp("ABCD"));
        f.add(upnp("uuid:XYZ"));
        f.add(upnp("raat-ABC", "raat"));
        const std::size_t before = f.sink.list_count();
        f.publisher.handle_ssdp_byebye(c.usn, c.location);
        EXPECT_EQ(f.ids(), c.left) << c.what;
        // Five devices were added, so fewer than five left means something was removed. The first
        // case removes two, yet only one list may be published; a byebye without a match publishes
        // none.
        const bool removed = c.left.size() < 5;
        EXPECT_EQ(f.sink.list_count(), before + (removed ? 1 : 0)) << c.what;
    }
}

TEST(RendererPublisher, ByebyeHoldsAMakersDeviceDuringGrace) {
    Fixture f;
    Renderer r = upnp("uuid:OR");
    r.manufacturer = "Orvanta";
    f.add(r);
    // The loss is noted under the key made from address and id just before the byebye arrives,
    // which puts the device in its grace time. The byebye then neither removes it nor publishes a
    // list.
    f.stability.note_loss_time(loss_key(r.ip, r.id));
    f.publisher.handle_ssdp_byebye("uuid:OR::x", std::nullopt);
    EXPECT_EQ(f.ids(), std::vector<std::string>{"uuid:OR"});
    EXPECT_EQ(f.sink.list_count(), 0u);
}

TEST(RendererPublisher, PublishRecordsLossAndReturnAndMarksUnstable) {
    Fixture f;
    f.add(upnp("uuid:A"));
    // This first list is the baseline; without it the first erase would not be seen as a loss.
    f.publisher.publish_renderers();
    for (int i = 0; i < 4; ++i) {
        // Each round publishes twice, once without the device and once with it. Without the
        // publish in between, erase and add would cancel out and no cycle would be counted.
        f.state.lock_or_terminate()->renderers.erase("uuid:A");
        f.publisher.publish_renderers();
        f.add(upnp("uuid:A"));
        f.publisher.publish_renderers();
    }
    // The size test comes first because the lists sent during a loss are empty and have no element
    // 0. Being unstable sets the flag and a hint, but no failure kind.
    auto last = f.sink.wait_for_list([](const auto& l) { return l.size() == 1 && l[0].discovery_unstable; },
                                     std::chrono::seconds(1));
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)[0].discovery_hint, std::string(kUnstableHint));
    EXPECT_FALSE((*last)[0].discovery_failure_kind);
    EXPECT_EQ(f.stability.observation("uuid:A")->flap_cycles, 4u);
}

TEST(VolumeMonitorStart, ChoiceTable) {
    struct Case {
        const char* what;
        VolumePollTarget t;
        std::vector<std::string> started;
    };
    // The order of choice is visible here: a skipped target or one of the excluded maker gets no
    // poll even with a usable source, then a nonzero RAAT port is taken, then the volume URL. The
    // maker is recognised in upper case and as part of a longer name.
    const Case cases[] = {
        {"RAAT port wins over volume URL",
         {"a", "10.0.0.1", 9200, velmora::test::record_url("http://v/"), false, "A", "", ""},
         {"raat:a@10.0.0.1:9200"}},
        {"RAAT port 0 means GetVolume",
         {"b", "10.0.0.1", 0, velmora::test::record_url("http://v/"), false, "B", "", ""},
         {"getvolume:b@http://v/"}},
        {"Lyngdorf gets none",
         {"c", "10.0.0.1", 9200, velmora::test::record_url("http://v/"), false, "x", "LYNGDORF Audio", ""},
         {}},
        {"nothing to poll", {"d", "10.0.0.1", std::nullopt, std::nullopt, false, "D", "", ""}, {}},
        {"skipped",
         {"e", "10.0.0.1", std::nullopt, velmora::test::record_url("http://v/"), true, "E", "", ""},
         {}},
    };
    for (const auto& c : cases) {
        test::RecordingVolumes v;
        start_upnp_volume_poll(v, c.t);
        EXPECT_EQ(v.snapshot(), c.started) << c.what;
    }
}

}  // namespace
}  // namespace velmora::discovery
