// Id resolution, remaps, re-registration and the active zone heal.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "renderers/active_zone_heal.hpp"
#include "renderers/renderer_registry.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"
#include "support/threads.hpp"

namespace velmora::renderers {
namespace {

Renderer make(std::string id, std::string name = "R", std::string ip = "10.0.0.1") {
    Renderer r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.ip = std::move(ip);
    return r;
}

struct Events {
    std::mutex m;
    std::vector<std::pair<std::string, core::Json>> list;
    void attach(RendererState& s) {
        s.emit = [this](std::string_view e, const core::Json& p) {
            std::lock_guard lk(m);
            list.emplace_back(std::string(e), p);
        };
    }
    std::vector<std::string> names() {
        std::lock_guard lk(m);
        std::vector<std::string> out;
        for (auto& [n, p] : list) out.push_back(n);
        return out;
    }
};

class Registry : public ::testing::Test {
  protected:
    void add(const Renderer& r) { (*state.lock_or_error())->renderers[r.id] = r; }
    void add_as(const std::string& key, const Renderer& r) { (*state.lock_or_error())->renderers[key] = r; }
    RegistryTables& tables() { return *state.tables.lock_take_over(); }
    test::TempEnv env;
    RendererState state;
};

TEST_F(Registry, ResolutionTable) {
    add(make("bluesound-192-168-1-10"));
    add(make("abc-123"));
    add(make("raat-unit9", "Hall"));
    {
        auto g = state.lock_or_error();
        (*g)->renderer_id_remaps["old-a"] = "old-b";
        (*g)->renderer_id_remaps["old-b"] = "abc-123";
    }
    struct Case {
        std::string asked;
        std::optional<std::string> canonical;  // nullopt: not found
        bool stale;
    } cases[] = {
        {"abc-123", "abc-123", false},
        {"old-a", "abc-123", true},         // chain of remaps
        {"uuid:ABC-123", "abc-123", true},  // durable id: trimmed, prefix cut, lower-cased
        {" uuid:abc-123::urn:schemas-upnp-org:device:MediaRenderer:1", "abc-123", true},  // USN of that UDN
        {"bluesound-192-168-1-1", std::nullopt, false},  // no substring match onto "...-10"
        {"abc-12", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto r = resolve_renderer_id(state, c.asked);
        if (!c.canonical) {
            ASSERT_FALSE(r) << c.asked;
            EXPECT_EQ(r.error().message, "Renderer " + c.asked + " not found");
            continue;
        }
        ASSERT_TRUE(r) << c.asked << ": " << r.error().message;
        EXPECT_EQ(r->canonical_id, *c.canonical);
        EXPECT_EQ(r->stale_id.has_value(), c.stale);
    }
    // A miss stores no remap towards a wrong device.
    EXPECT_FALSE(tables().renderer_id_remaps.contains("bluesound-192-168-1-1"));
    EXPECT_EQ(tables().renderer_id_remaps.at("uuid:ABC-123"), "abc-123");
}

TEST_F(Registry, ExactHitWinsOverARemap) {
    add(make("a"));
    add(make("b"));
    tables().renderer_id_remaps["a"] = "b";
    EXPECT_EQ(resolve_renderer_id(state, "a")->canonical_id, "a");
}

TEST_F(Registry, RemapCycleFallsThroughToDurableMatches) {
    tables().renderer_id_remaps["A"] = "B";
    tables().renderer_id_remaps["B"] = "A";
    add(make("a"));
    auto r = resolve_renderer_id(state, "A");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->canonical_id, "a");
}

TEST_F(Registry, DurableKeyFindsAnEntryUnderAnotherKey) {
    add_as("stale-key", make("uuid:Dev-7"));
    auto r = resolve_renderer_id(state, "dev-7");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->canonical_id, "stale-key");
}

TEST_F(Registry, RemapCarriesNamesSettingsAndZoneOnce) {
    Events ev;
    ev.attach(state);
    add(make("new"));
    {
        auto& t = tables();
        t.device_names = {{"old", "Kitchen"}, {"new", "Other"}};
        t.device_settings["old"] = DeviceSettings{250, false, "\"BareUriProxied\""};
        t.active_renderer_id = "old";
    }
    set_active_listening_renderer(state, "old");
    remap_renderer(state, "old", "new", "test");
    remap_renderer(state, "old", "new", "test");
    remap_renderer(state, "x", "x", "test");
    remap_renderer(state, "", "x", "test");
    auto& t = tables();
    EXPECT_EQ(t.device_names.at("new"), "Kitchen");
    EXPECT_FALSE(t.device_names.contains("old"));
    EXPECT_EQ(t.device_settings.at("new").resync_delay_ms, 250u);
    EXPECT_EQ(t.active_renderer_id, "new");
    EXPECT_EQ(active_listening_renderer(state), "new");
    EXPECT_EQ(ev.names(), std::vector<std::string>{"renderer-id-remapped"});
    EXPECT_EQ(ev.list.at(0).second, (core::Json{{"from", "old"}, {"reason", "test"}, {"to", "new"}}));
}

TEST_F(Registry, ReregistrationRemovesOlderEntriesOfTheDevice) {
    Renderer old = make("uuid:DEV-1");
    add_as("DEV-1", old);
    add(make("dev-1"));
    add(make("other", "O", "10.0.0.2"));
    durable_reregistration(state, "dev-1");
    auto& t = tables();
    EXPECT_FALSE(t.renderers.contains("DEV-1"));
    EXPECT_TRUE(t.renderers.contains("other"));
    EXPECT_EQ(t.renderer_id_remaps.at("DEV-1"), "dev-1");
    durable_reregistration(state, "missing");  // changes nothing
}

TEST_F(Registry, DurableKeys) {
    Renderer r = make("uuid:ABC");
    EXPECT_EQ(renderer_durable_key(r), "udn:abc");
    r = make("raat-unit9");
    EXPECT_EQ(renderer_durable_key(r), "hw:unit9");
    r = make("raat-");
    r.manufacturer = " Maker ";
    r.model = "M1";
    r.name = "Hall";
    EXPECT_EQ(renderer_durable_key(r), "hw:maker:m1:hall");
    r = make("local-native:x", "n", "");
    r.transport_type = renderers::Family::LocalNative;
    EXPECT_EQ(renderer_durable_key(r), "id:local-native:x");
}

TEST_F(Registry, CommandAttemptTable) {
    using A = CommandAttempt;
    std::vector<A> got;
    for (int i = 0; i < 5; ++i) got.push_back(record_command_in_flight(state, "r", "play"));
    EXPECT_EQ(got, (std::vector<A>{{false, 500}, {true, 1000}, {true, 2000}, {true, 4000}, {true, 4000}}));
    clear_command_in_flight(state, "r", "play");
    EXPECT_EQ(record_command_in_flight(state, "r", "play"), (A{false, 500}));
}

TEST_F(Registry, TombstonedIdResolvesToItsSuccessor) {
    Events ev;
    ev.attach(state);
    Renderer lost = make("uuid:old", "Den");
    add(lost);
    tables().active_renderer_id = "uuid:old";
    mark_renderer_lost(state, "uuid:old", "ssdp_byebye");
    tables().renderers.erase("uuid:old");
    // Back under another key with the same durable identity.
    add_as("renamed", make("old", "Den"));
    auto r = resolve_renderer_id(state, "uuid:old");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->canonical_id, "renamed");
    ASSERT_FALSE(ev.list.empty());
    EXPECT_EQ(ev.list[0].first, "zone-reconnecting");
    EXPECT_EQ(ev.list[0].second["message"], "Lost contact with Den — reconnecting…");
}

TEST_F(Registry, LossOfAnotherRendererRecordsNothing) {
    add(make("a"));
    mark_renderer_lost(state, "a", "ssdp_byebye");
    EXPECT_TRUE(state.tombstones.lock_take_over()->empty());
}

TEST_F(Registry, ReregistrationSettlesTheZone) {
    Events ev;
    ev.attach(state);
    add(make("dev", "Den"));
    set_active_listening_renderer(state, "dev");
    mark_renderer_lost(state, "dev", "keepalive");
    durable_reregistration(state, "dev");
    EXPECT_TRUE(state.tombstones.lock_take_over()->empty());
    EXPECT_EQ(ev.names(), (std::vector<std::string>{"zone-reconnecting", "zone-reconnected"}));
    EXPECT_EQ(ev.list[1].second, (core::Json{{"from", "dev"}, {"to", "dev"}, {"zoneName", "Den"}}));
}

TEST(ZoneHeal, RetrySchedule) {
    // First try 0.5 s after the loss, then 1, 2, 4 and 8 s apart: about 0.5,
    // 1.5, 3.5, 7.5, 15.5, 23.5, 31.5 and 39.5 s after it.
    const core::Millis base{500};
    std::int64_t at = ZoneHealTimings{}.first_retry.count();
    std::vector<std::int64_t> times{at};
    for (std::uint32_t n = 1; n < 8; ++n) times.push_back(at += heal_retry_delay(n, base).count());
    EXPECT_EQ(times, (std::vector<std::int64_t>{500, 1500, 3500, 7500, 15500, 23500, 31500, 39500}));
}

TEST_F(Registry, HealLoopGivesUpAfterEightAttempts) {
    state.settings.heal = {core::Millis{2}, core::Millis{2}};
    add(make("gone", "Den"));
    tables().active_renderer_id = "gone";
    const auto before = test::captured_text_log().size();
    mark_renderer_lost(state, "gone", "ssdp_byebye");
    tables().renderers.clear();
    heal_loop(state, "gone");
    EXPECT_TRUE(state.tombstones.lock_take_over()->empty());
    // Every attempt reports its outcome: seven retries, then the give-up.
    std::vector<std::string> outcomes;
    std::istringstream in(test::captured_text_log().substr(before));
    for (std::string l; std::getline(in, l);) {
        auto at = l.find("active_zone_selfheal outcome=heal_");
        if (at == std::string::npos || l.find(" stale_id=gone ") == std::string::npos) continue;
        auto outcome = l.substr(at + 29, l.find(' ', at + 29) - (at + 29));
        outcomes.push_back(outcome + " " + l.substr(l.rfind("attempts=") + 9));
    }
    EXPECT_EQ(outcomes,
              (std::vector<std::string>{"heal_retry 1", "heal_retry 2", "heal_retry 3", "heal_retry 4",
                                        "heal_retry 5", "heal_retry 6", "heal_retry 7", "heal_exhausted 8"}));
}

TEST(ZoneHealLoop, SharedStateRunsItsOwnLoop) {
    test::TempEnv env;
    auto state = std::make_shared<RendererState>();
    state->settings.heal = {core::Millis{1}, core::Millis{1}};
    Renderer r = make("uuid:z9", "Den");
    (*state->lock_or_error())->renderers[r.id] = r;
    (*state->lock_or_error())->active_renderer_id = r.id;
    // The device is back under its new id before the tombstone's loop starts:
    // a loop that ran earlier would find the old entry and remap it to itself.
    {
        auto g = state->lock_or_error();
        (*g)->renderers.clear();
        (*g)->renderers["z9-again"] = make("Z9", "Den");
    }
    record_tombstone(*state, r.id, r, "ssdp_byebye");
    EXPECT_TRUE(velmora::test::eventually([&] { return state->tombstones.lock_take_over()->empty(); }));
    EXPECT_EQ((*state->lock_or_error())->renderer_id_remaps.at("uuid:z9"), "z9-again");
}

// A heal loop waiting for its next try ends at the stop; its thread is
// joined and the tombstone stays for a later re-registration.
TEST(ZoneHealLoop, StopEndsAWaitingLoopAndJoinsItsThread) {
    test::TempEnv env;
    auto state = std::make_shared<RendererState>();
    state->settings.heal = {std::chrono::hours(1), std::chrono::hours(1)};
    Renderer r = make("uuid:w1", "Den");
    (*state->lock_or_error())->renderers[r.id] = r;
    (*state->lock_or_error())->active_renderer_id = r.id;
    auto heal_threads = [] { return velmora::test::threads_named("renderer-heal"); };
    const int before = heal_threads();
    mark_renderer_lost(*state, r.id, "ssdp_byebye");
    // The thread names itself once it runs.
    velmora::test::eventually([&] { return heal_threads() == before + 1; });
    ASSERT_EQ(heal_threads(), before + 1);
    state->stop_heal_loops();
    // Joined; a joined thread can stay listed for a moment.
    EXPECT_TRUE(velmora::test::eventually([&] { return heal_threads() == before; }));
    EXPECT_TRUE(state->tombstones.lock_take_over()->contains("uuid:w1"));
    // After the stop a new loss starts no loop.
    Renderer other = make("uuid:w2", "Hall");
    (*state->lock_or_error())->renderers[other.id] = other;
    (*state->lock_or_error())->active_renderer_id = other.id;
    mark_renderer_lost(*state, other.id, "ssdp_byebye");
    EXPECT_EQ(heal_threads(), before);
}

TEST_F(Registry, HealLoopFindsTheDeviceUnderANewId) {
    state.settings.heal = {core::Millis{1}, core::Millis{1}};
    Events ev;
    ev.attach(state);
    add(make("uuid:x1", "Den"));
    tables().active_renderer_id = "uuid:x1";
    mark_renderer_lost(state, "uuid:x1", "ssdp_byebye");
    tables().renderers.clear();
    add_as("x1-new-key", make("X1", "Den"));
    heal_loop(state, "uuid:x1");
    EXPECT_EQ(tables().renderer_id_remaps.at("uuid:x1"), "x1-new-key");
    EXPECT_EQ(tables().active_renderer_id, "x1-new-key");
}

TEST_F(Registry, LookupMissHealMatchesOnlyWholeIds) {
    add(make("bluesound-192-168-1-10"));
    lookup_miss_heal(state, "bluesound-192-168-1-1");
    EXPECT_TRUE(tables().renderer_id_remaps.empty());
    add(make("dev-5"));
    lookup_miss_heal(state, "uuid:DEV-5::urn:schemas-upnp-org:device:MediaRenderer:1");
    EXPECT_EQ(tables().renderer_id_remaps.size(), 1u);
}

TEST_F(Registry, PoisonedStateAnswersTheLockText) {
    try {
        auto g = state.tables.lock_take_over();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    auto r = resolve_renderer_id(state, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "poisoned lock: another task failed inside");
    EXPECT_THROW(remap_renderer(state, "a", "b", "t"), core::BrokenInvariant);
}

}  // namespace
}  // namespace velmora::renderers
