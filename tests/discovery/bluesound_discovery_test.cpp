// Bluesound discovery against two fake BluOS players on loopback addresses
// of one /24 (the sweep confined to it): both are registered and named from
// /SyncStatus with their poll monitors started; a player that fails three
// health checks in a row is removed with one renderer-list event, while a
// success in between starts its count afresh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>

#include "core/runtime.hpp"
#include "devices/poll_monitors.hpp"
#include "devices/run_here.hpp"
#include "discovery/bluesound_discovery.hpp"
#include "discovery/discovery_event_sink.hpp"
#include "discovery/network_interfaces.hpp"
#include "renderers/renderer_state.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/fake_bluos.hpp"
#include "support/loopback_peers.hpp"

namespace velmora::discovery {
namespace {

// The lock matters in the loop test, where discovery runs on the runtime's io context and reports
// here while the test body calls seen() from its own thread.
struct RecordingSink final : DiscoveryEventSink {
    std::mutex m;
    std::vector<std::vector<std::string>> lists;  // ids of each renderers-updated
    void renderers_updated(std::span<const renderers::Renderer> list) override {
        std::vector<std::string> ids;
        for (const auto& r : list) ids.push_back(r.id);
        // Sorting lets a test write its expected ids in a fixed order, whatever order the caller's
        // list has.
        std::sort(ids.begin(), ids.end());
        std::lock_guard lk(m);
        lists.push_back(ids);
    }
    void discovery_status(const core::Json&) override {}
    void discovery_degraded(const core::Json&) override {}
    // Returns a copy made under the lock, so the caller can compare it while further events
    // arrive.
    std::vector<std::vector<std::string>> seen() {
        std::lock_guard lk(m);
        return lists;
    }
};

struct NullPage final : core::EventSink {
    void emit(std::string_view, const core::Json&) override {}
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
};

// What a discovery needs besides its client and settings.
struct Rig {
    // Member order matters twice. The monitors are built from the runtime, so it must come first,
    // and reverse destruction then ends them before it. The tests also unpack a Rig by position
    // with structured bindings, so adding or moving a member means changing those lines too.
    core::Runtime runtime{"bluos-disc-rt", 1, 2};
    devices::PollMonitors monitors{runtime};
    renderers::RendererState state;
    RecordingSink sink;
    NullPage page;
    // There are no adapters to derive a network from; the tests name the /24 to sweep through the
    // settings' prefix.
    FixedLanInterfaces lan{{}};
};

TEST(BluesoundIdentity, NamesFromSyncStatus) {
    struct Case {
        std::optional<std::string> body;
        std::string name, model, brand;
    };
    // The cases walk down the fallbacks for the name: the name element, then brand and model
    // joined, then the model alone, then a generic name with the address. "nad C658" stays as it
    // is because it already begins with the brand, compared without case. An empty brand reads as
    // "BluOS" but is not put before the model, so "X" does not become "BluOS X".
    const Case cases[] = {
        {std::nullopt, "BluOS Player (10.0.0.9)", "BluOS Player", "BluOS"},
        {R"(<SyncStatus brand="Bluesound" modelName="NODE"><name>Den</name></SyncStatus>)", "Den", "NODE",
         "Bluesound"},
        {R"(<SyncStatus brand="Bluesound" modelName="NODE"></SyncStatus>)", "Bluesound NODE", "NODE",
         "Bluesound"},
        {R"(<SyncStatus brand="NAD" modelName="nad C658"></SyncStatus>)", "nad C658", "nad C658", "NAD"},
        {R"(<syncstatus brand="" modelName="X"></syncstatus>)", "X", "X", "BluOS"},
        {R"(<SyncStatus><modelName>Pulse</modelName></SyncStatus>)", "Pulse", "Pulse", "BluOS"},
    };
    for (const auto& c : cases) {
        const auto who =
            bluesound_identity("10.0.0.9", c.body ? std::optional<std::string_view>(*c.body) : std::nullopt);
        EXPECT_EQ(who.name, c.name) << c.body.value_or("none");
        EXPECT_EQ(who.model, c.model);
        EXPECT_EQ(who.brand, c.brand);
    }
    // Dots become dashes, which is how the ids expected by the other tests follow from the
    // players' addresses.
    EXPECT_EQ(bluesound_renderer_id("192.168.1.20"), "bluesound-192-168-1-20");
}

// The shipped program sweeps unless the user turns the sweep off.
TEST(BluesoundDiscoverySettings, TheSweepIsOnUnlessTurnedOff) {
    // Only the listed "off" words disable the sweep, in either case as "OFF" shows; an unknown
    // word such as "maybe" leaves it on. A prefix needs three octets in range: "192.168" has two
    // and "10.0.300" exceeds 255, so both give no prefix, without affecting the switch.
    const struct {
        const char* sweep;  // nullptr: unset
        const char* subnet;
        bool on;
        std::optional<std::string> prefix;
    } cases[] = {
        {nullptr, nullptr, true, std::nullopt},  {"0", nullptr, false, std::nullopt},
        {"false", nullptr, false, std::nullopt}, {"OFF", nullptr, false, std::nullopt},
        {"no", nullptr, false, std::nullopt},    {"1", "192.168.1", true, "192.168.1"},
        {"yes", "192.168", true, std::nullopt},  {"maybe", "10.0.300", true, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each round sets or clears both variables, since the environment belongs to the whole
        // process and a value from the previous case would otherwise carry over.
        if (c.sweep)
            ::setenv("VELMORA_BLUOS_SWEEP", c.sweep, 1);
        else
            ::unsetenv("VELMORA_BLUOS_SWEEP");
        if (c.subnet)
            ::setenv("VELMORA_BLUOS_SUBNET", c.subnet, 1);
        else
            ::unsetenv("VELMORA_BLUOS_SUBNET");
        const auto s = bluesound_sweep_from_env();
        EXPECT_EQ(s.sweep_enabled, c.on) << (c.sweep ? c.sweep : "unset");
        EXPECT_EQ(s.prefix, c.prefix) << (c.subnet ? c.subnet : "unset");
    }
    ::unsetenv("VELMORA_BLUOS_SWEEP");
    ::unsetenv("VELMORA_BLUOS_SUBNET");

    // Default settings (only the subnet confined to loopback) find a player.
    test::FakeBluos player({.address = "127.83.43.2"});
    test::LoopbackPeers loopback;
    Rig rig;
    devices::BluesoundClient client(player.port());
    // sweep_enabled is left out, so this run uses its default value.
    BluesoundDiscovery discovery(rig.state, rig.sink, rig.lan, client, rig.monitors, rig.page,
                                 BluesoundDiscoverySettings{.prefix = "127.83.43"});
    devices::run_here(discovery.probe_bluesound_subnet());
    EXPECT_TRUE(rig.state.lock_or_terminate()->renderers.contains("bluesound-127-83-43-2"));
    // The client and discovery are declared after the rig and so are destroyed before its
    // monitors. Stopping here ends the polling while both still exist.
    rig.monitors.stop();
}

TEST(BluesoundDiscoverySweep, FindsNamesAndRemovesAfterThreeFailedChecks) {
    test::FakeBluos kitchen({.address = "127.83.41.2"});
    // The client holds a single port for every address it sweeps, so the den reuses the kitchen's
    // port on another loopback address; the kitchen must therefore be created first. Without a
    // name the den has to fall back to brand and model, "Bluesound NODE".
    test::FakeBluos den({.address = "127.83.41.3", .port = kitchen.port(), .name = std::nullopt});
    test::LoopbackPeers loopback;
    Rig rig;
    auto& [runtime, monitors, state, sink, page, lan] = rig;
    devices::BluesoundClient client(kitchen.port());
    BluesoundDiscovery discovery(state, sink, lan, client, monitors, page,
                                 BluesoundDiscoverySettings{.sweep_enabled = true, .prefix = "127.83.41"});

    devices::run_here(discovery.probe_bluesound_subnet());
    const std::string k = "bluesound-127-83-41-2", d = "bluesound-127-83-41-3";
    // Each newly found player sends its own event carrying the whole list so far, hence {k} and
    // then {k, d}.
    EXPECT_EQ(sink.seen(), (std::vector<std::vector<std::string>>{{k}, {k, d}}));
    {
        // The block limits how long the state's lock is held, so it is free again before discovery
        // runs next. The size is asserted first because at() throws on a missing id.
        auto t = state.lock_or_terminate();
        ASSERT_EQ(t->renderers.size(), 2u);
        EXPECT_EQ(t->renderers.at(k).name, "Kitchen");
        EXPECT_EQ(t->renderers.at(d).name, "Bluesound NODE");
        EXPECT_EQ(t->renderers.at(d).manufacturer, "Bluesound");
        EXPECT_EQ(t->renderers.at(d).transport_type.text(), "bluesound");
        EXPECT_EQ(
            t->renderers.at(d).location,
            renderers::DeviceUrl::location("http://127.83.41.3:" + std::to_string(kitchen.port()) + "/"));
        EXPECT_TRUE(t->renderers.at(d).icon_url.empty());
    }
    EXPECT_TRUE(monitors.is_registered(k));
    EXPECT_TRUE(monitors.is_registered(d));
    EXPECT_NE(test::captured_diagnostic_log().find("BluOS device found: Kitchen"), std::string::npos);

    // Known players are not probed again.
    kitchen.clear();
    devices::run_here(discovery.probe_bluesound_subnet());
    EXPECT_EQ(kitchen.count("/SyncStatus"), 0u);  // its poll reads /Status, a probe would read both
    // Still the two events from the first sweep: a sweep that finds nothing new does not announce
    // the list again.
    EXPECT_EQ(sink.seen().size(), 2u);

    // Two failures, one success, two failures: the den stays.
    auto check = [&] { devices::run_here(discovery.health_check()); };
    den.set_syncstatus_status(500);
    check();
    check();
    // The den's failure count runs 1, 2, back to 0 here, then 1, 2. If a success did not clear it,
    // the next failing check would be the third and would remove the den. The kitchen keeps
    // answering throughout.
    den.set_syncstatus_status(200);
    check();
    den.set_syncstatus_status(500);
    check();
    check();
    EXPECT_EQ(sink.seen().size(), 2u);
    EXPECT_TRUE(state.lock_or_terminate()->renderers.contains(d));
    // The third in a row removes it, with one event.
    check();
    EXPECT_EQ(sink.seen(), (std::vector<std::vector<std::string>>{{k}, {k, d}, {k}}));
    EXPECT_FALSE(state.lock_or_terminate()->renderers.contains(d));
    EXPECT_NE(test::captured_diagnostic_log().find("Device offline: Bluesound NODE"), std::string::npos);
    monitors.stop();
}

// With delays and periods of 1 ms, the three failed checks needed for removal take about fifteen
// periods, plus the time spent on the checks themselves.
TEST(BluesoundDiscoveryLoop, SweepsAtStartAndHealthChecksEveryFifthPeriod) {
    test::FakeBluos player({.address = "127.83.42.2"});
    test::LoopbackPeers loopback;
    Rig rig;
    auto& [runtime, monitors, state, sink, page, lan] = rig;
    devices::BluesoundClient client(player.port());
    BluesoundDiscovery discovery(
        state, sink, lan, client, monitors, page,
        BluesoundDiscoverySettings{.sweep_enabled = true, .prefix = "127.83.42"},
        BluesoundDiscoveryTimings{.startup_delays = {core::Millis{1}, core::Millis{1}, core::Millis{1}},
                                  .period = core::Millis{1}});
    boost::asio::cancellation_signal cancel;
    std::promise<void> ended;
    // Binding the slot to the completion handler is what carries the cancel signal into the
    // coroutine. The handler ignores the exception and fulfils the promise however the loop ends.
    boost::asio::co_spawn(
        runtime.io(), discovery.bluesound_discovery_loop(),
        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended.set_value(); }));
    const std::string id = "bluesound-127-83-42-2";
    // This has to be an assertion: if the player had never been registered, the later wait for its
    // absence would succeed at once and prove nothing.
    ASSERT_TRUE(test::eventually([&] { return state.lock_or_terminate()->renderers.contains(id); }));
    // Once it stops answering, three health checks (one every fifth period) remove it.
    player.stop();
    ASSERT_TRUE(test::eventually([&] { return !state.lock_or_terminate()->renderers.contains(id); }));
    EXPECT_EQ(sink.seen().back(), std::vector<std::string>{});
    // A cancellation_signal is not thread-safe, so the emit is posted to the context running the
    // loop instead of being called from the test thread.
    boost::asio::post(runtime.io(), [&] { cancel.emit(boost::asio::cancellation_type::all); });
    // The bounded wait turns a loop that ignores cancellation into a failure, not a hang. It also
    // keeps the locals that the loop and its handler refer to alive until the loop has ended.
    EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    monitors.stop();
}

}  // namespace
}  // namespace velmora::discovery
