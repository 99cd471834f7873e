// The manual probe of one typed address against a fake RAAT player and a
// real gmediarender in a network namespace.
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "discovery/discovery.hpp"
#include "discovery/network_interfaces.hpp"
#include "fakes.hpp"
#include "platform/netif/netif.hpp"
#include "renderers/renderer_state.hpp"
#include "support/checked_url.hpp"
#include "support/fake_sood.hpp"
#include "support/netns.hpp"
#include "support/temp_env.hpp"

namespace velmora::discovery {
namespace {

struct ProbeWorld {
    ProbeWorld(velmora::test::NetnsHarness& ns, DiscoveryTimings timings)
        : lan({{ns.host_interface(), LanAddress{platform::netif::parse_ipv4(ns.host_address()).value(),
                                                static_cast<std::uint8_t>(ns.prefix())}}}),
          discovery(DiscoveryDeps{state, sink, &volumes, stores, lan, pinned, reclaim, runtime, clock},
                    std::move(timings)) {}
    std::optional<renderers::Renderer> find(const std::string& id) {
        auto g = state.lock_or_terminate();
        auto it = g->renderers.find(id);
        if (it == g->renderers.end()) return std::nullopt;
        return it->second;
    }
    renderers::RendererState state;
    test::RecordingSink sink;
    test::RecordingVolumes volumes;
    test::RecordingStores stores;
    test::FixedPinned pinned;
    test::CountingReclaim reclaim;
    FixedLanInterfaces lan;
    core::Runtime runtime{"probe-test", 2, 4};
    core::Clock clock;
    Discovery discovery;
};

DiscoveryTimings quick_probe() {
    DiscoveryTimings t;
    t.manual.sood_listen = core::Millis{1500};
    t.raat.info_connect = core::Millis{1000};
    return t;  // the M-SEARCH window stays: renderers answer within MX = 2 s
}

// The fake player joins the SOOD group: a /24 of its own keeps other
// suites' scans from reaching it (the harness waits while it is taken).
TEST(IntegrationManualProbe, SoodThenRaatPortThenUpnpThenNothing) {
    velmora::test::TempEnv env;
    VELMORA_NETNS_OR_SKIP(ns, velmora::test::NetnsOptions{"198.18.11.0", 24});
    const std::string ip = ns.ns_address();
    ProbeWorld w(ns, quick_probe());

    // A nameless SOOD answer is named by the player's get_info reply.
    {
        velmora::test::FakeSoodDevice dev(ns, env.root() / "sood1",
                                          {"", "a1b2c3", 9200, false, true, "Den Player"});
        ASSERT_TRUE(dev.wait_ready());
        auto name = w.discovery.manual_device_probe(ip);
        ASSERT_TRUE(name) << name.error().message;
        EXPECT_EQ(*name, "Den Player");
        const auto r = w.find("raat-a1b2c3");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->ip, ip);
        EXPECT_EQ(r->raat_port, std::optional<std::uint16_t>(9200));
        EXPECT_TRUE(r->raat_probed && r->can_play);
        EXPECT_EQ(w.pinned.load_pinned_ips(), std::vector<std::string>{ip});
        EXPECT_TRUE(w.sink.wait_for_list([](const auto& l) {
            return std::any_of(l.begin(), l.end(), [](const auto& x) { return x.id == "raat-a1b2c3"; });
        }));
        // Again: success, the entry stays as it was, the address is pinned once.
        w.state.lock_or_terminate()->renderers["raat-a1b2c3"].name = "Kept";
        EXPECT_EQ(w.discovery.manual_device_probe(ip).value(), "Den Player");
        EXPECT_EQ(w.find("raat-a1b2c3")->name, "Kept");
        EXPECT_EQ(w.pinned.load_pinned_ips().size(), 1u);
        dev.process().stop();
    }

    // No SOOD, no UPnP: the RAAT port that answers get_info, after the
    // refused ones before it.
    {
        velmora::test::FakeSoodDevice dev(ns, env.root() / "sood2", {"", "", 9101, false, false, "Hidden"});
        ASSERT_TRUE(dev.wait_ready());
        auto name = w.discovery.manual_device_probe(ip);
        ASSERT_TRUE(name) << name.error().message;
        EXPECT_EQ(*name, "Network Player (" + ip + ")");
        std::string id = "raat-" + ip;
        std::replace(id.begin(), id.end(), '.', '-');
        const auto r = w.find(id);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->raat_port, std::optional<std::uint16_t>(9101));
        EXPECT_EQ(r->transport_type.text(), "raat");
        dev.process().stop();
    }

    // A UPnP renderer found by the targeted M-SEARCH.
    {
        auto renderer = ns.start_gmediarender({.friendly_name = "Probe Target"});
        ASSERT_TRUE(renderer) << renderer.error();
        auto name = w.discovery.manual_device_probe(ip);
        ASSERT_TRUE(name) << name.error().message;
        EXPECT_EQ(*name, "Probe Target");
        {
            auto g = w.state.lock_or_terminate();
            EXPECT_TRUE(std::any_of(g->renderers.begin(), g->renderers.end(), [&](const auto& e) {
                return e.second.name == "Probe Target" && e.second.ip == ip &&
                       e.second.control_url.has_value();
            }));
        }
        renderer->process->stop();
    }

    // Nothing answers; a text that is no address is refused before anything is sent.
    const std::string not_found =
        "No device found at {}. Verify the IP address and ensure the device is powered on.";
    auto none = w.discovery.manual_device_probe(ip);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, fmt::format(fmt::runtime(not_found), ip));
    auto bad = w.discovery.manual_device_probe("10.0.0.1;reboot");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, fmt::format(fmt::runtime(not_found), "10.0.0.1;reboot"));
    EXPECT_EQ(w.pinned.load_pinned_ips(), std::vector<std::string>{ip});
}

}  // namespace
}  // namespace velmora::discovery
