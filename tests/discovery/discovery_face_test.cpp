/*
 * Checks how several entries for one physical player are reduced to one, using hand-built
 * renderers and no network. Building the face edits the given list in place, dropping or disabling
 * entries, and returns a map from hidden ids to the ids that replace them. Applying that map
 * carries names, settings and the active selection over to the new ids and saves them through the
 * stores. Rebinding is a separate step: it takes one newly described device and decides whether it
 * replaces an entry already in the state.
 */
#include "discovery/discovery_face.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "support/checked_url.hpp"
#include "support/temp_env.hpp"

namespace velmora::discovery {
namespace {

// Has a control address and can_play set, unlike the RAAT renderer below, so it can be the primary
// that others fold into. The transport type stays at its default.
Renderer upnp_r(std::string id, std::string ip, std::string name = "Player") {
    Renderer r;
    r.id = std::move(id);
    r.ip = ip;
    r.name = std::move(name);
    r.location = renderers::DeviceUrl::location("http://" + ip + ":49494/description.xml");
    r.control_url = velmora::test::record_url("http://" + ip + ":49494/ctl");
    r.can_play = true;
    return r;
}
Renderer raat_r(std::string id, std::string ip, std::string name = "RAAT endpoint") {
    Renderer r;
    r.id = std::move(id);
    r.ip = ip;
    r.name = std::move(name);
    r.transport_type = renderers::Family::Raat;
    r.raat_port = 9200;
    r.is_roon_ready = true;
    return r;
}
Renderer bluesound_r(std::string id, std::string ip) {
    Renderer r;
    r.id = std::move(id);
    r.ip = ip;
    r.transport_type = renderers::Family::Bluesound;
    r.can_play = true;
    return r;
}

// Puts presence, order and selectability into one comparable list: an entry that is shown but
// cannot be picked gets the suffix "(disabled)", and a hidden one is simply absent.
std::vector<std::string> ids(const std::vector<Renderer>& l) {
    std::vector<std::string> out;
    for (const auto& r : l) out.push_back(r.id + (r.picker_selectable ? "" : "(disabled)"));
    return out;
}

TEST(DiscoveryFace, FoldingTable) {
    struct Case {
        const char* what;
        std::vector<Renderer> in;
        std::vector<std::string> shown;
        std::map<std::string, std::string> remaps;
    };
    Renderer no_ip_raat = raat_r("raat-Z", "");
    // These two differ only in id, so nothing else ranks one above the other. The tie goes to the
    // later one, which is why raat-C maps to uuid:B while both stay visible.
    Renderer first = upnp_r("uuid:A", "10.0.0.3"), second = upnp_r("uuid:B", "10.0.0.3");
    // A remap appears only where a controllable renderer shares the address. The second of two
    // lone Roon endpoints is hidden without one, as there is nothing playable to point it to. UPnP
    // and Bluesound entries at one address do not fold into each other.
    const Case cases[] = {
        {"upnp and roon endpoint at one address fold",
         {upnp_r("uuid:A", "10.0.0.9"), raat_r("raat-B", "10.0.0.9")},
         {"uuid:A"},
         {{"raat-B", "uuid:A"}}},
        {"roon endpoint alone is shown disabled", {raat_r("raat-B", "10.0.0.9")}, {"raat-B(disabled)"}, {}},
        {"two roon endpoints: first stays disabled, second hidden",
         {raat_r("raat-1", "10.0.0.5"), raat_r("raat-2", "10.0.0.5")},
         {"raat-1(disabled)"},
         {}},
        {"upnp and bluesound at one address both stay",
         {upnp_r("uuid:A", "10.0.0.7"), bluesound_r("blu-1", "10.0.0.7")},
         {"uuid:A", "blu-1"},
         {}},
        {"equal keys: the later controllable one is the primary",
         {first, second, raat_r("raat-C", "10.0.0.3")},
         {"uuid:A", "uuid:B"},
         {{"raat-C", "uuid:B"}}},
        {"roon face without address is disabled, never hidden", {no_ip_raat}, {"raat-Z(disabled)"}, {}},
    };
    for (const auto& c : cases) {
        // The face is built by editing the list, so each const case is copied first.
        auto list = c.in;
        const DiscoveryFace face = build_discovery_face(list);
        EXPECT_EQ(ids(list), c.shown) << c.what;
        EXPECT_EQ(face.remaps, c.remaps) << c.what;
        for (const auto& r : list)
            if (!r.picker_selectable) {
                EXPECT_EQ(r.picker_disabled_reason, std::string(kRoonOnlyReason)) << c.what;
            }
    }
}

TEST(DiscoveryFace, RemapsMoveNameAndSettingsToARegisteredTarget) {
    velmora::test::TempEnv env;
    renderers::RendererState state;
    test::RecordingStores stores;
    {
        // Only the target is registered; raat-B exists just as a key for its name, its settings
        // and the active selection. The block releases the lock before the remaps are applied to
        // the same state.
        auto g = state.lock_or_terminate();
        g->renderers["uuid:A"] = upnp_r("uuid:A", "10.0.0.9");
        g->device_names["raat-B"] = "Study";
        g->device_settings["raat-B"].resync_delay_ms = 250;
        g->active_renderer_id = "raat-B";
    }
    DiscoveryFace face;
    // The second target is not registered, yet its remap is still expected to be recorded.
    face.remaps = {{"raat-B", "uuid:A"}, {"raat-X", "uuid:missing"}};
    apply_renderer_id_remaps(state, stores, face);
    auto g = state.lock_or_terminate();
    EXPECT_EQ(g->renderer_id_remaps.at("raat-B"), "uuid:A");
    EXPECT_EQ(g->renderer_id_remaps.at("raat-X"), "uuid:missing");
    EXPECT_EQ(g->device_names.at("uuid:A"), "Study");
    // The name is moved, not copied: the old key must be gone.
    EXPECT_FALSE(g->device_names.contains("raat-B"));
    EXPECT_EQ(g->device_settings.at("uuid:A").resync_delay_ms, 250u);
    EXPECT_EQ(g->active_renderer_id, "uuid:A");
    // The renderer already registered also takes the name, so the live entry agrees with the
    // stored one.
    EXPECT_EQ(g->renderers.at("uuid:A").custom_name, "Study");
    ASSERT_EQ(stores.saved_names.size(), 1u);
    EXPECT_EQ(stores.saved_names[0].at("uuid:A"), "Study");
    EXPECT_EQ(stores.saved_settings.size(), 1u);
}

TEST(DiscoveryFace, HardwareRebindKeepsTwoIdenticalPlayersApart) {
    velmora::test::TempEnv env;
    renderers::RendererState state;
    // Every player made here has the same make, model and name, leaving only the id and the
    // address to tell them apart.
    auto make = [](std::string id, std::string ip) {
        Renderer r = upnp_r(std::move(id), ip, "Streamer");
        r.manufacturer = "Acme";
        r.model = "S1";
        return r;
    };
    {
        auto g = state.lock_or_terminate();
        g->renderers["uuid:one"] = make("uuid:one", "10.0.0.2");
    }
    // A second player of the same make and default name is a second device.
    EXPECT_EQ(hardware_rebind(state, make("uuid:two", "10.0.0.3")), "uuid:two");
    EXPECT_TRUE(state.lock_or_terminate()->renderers.contains("uuid:one"));
    // The same box answering under a new UDN at its address is rebound.
    EXPECT_EQ(hardware_rebind(state, make("uuid:one-new", "10.0.0.2")), "uuid:one-new");
    EXPECT_FALSE(state.lock_or_terminate()->renderers.contains("uuid:one"));
    // An entry without a UDN of its own (RAAT) moves to the described device.
    {
        auto g = state.lock_or_terminate();
        g->renderers["raat-77"] = make("raat-77", "10.0.0.6");
        g->device_names["raat-77"] = "Den";
    }
    hardware_rebind(state, make("uuid:three", "10.0.0.4"));
    auto g = state.lock_or_terminate();
    EXPECT_FALSE(g->renderers.contains("raat-77"));
    EXPECT_EQ(g->device_names.at("uuid:three"), "Den");
}

}  // namespace
}  // namespace velmora::discovery
