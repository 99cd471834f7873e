// The multicast DNS renderer browser in a network namespace the test makes:
// a player that announces AirPlay audio from an address on another subnet
// is probed there by the SOOD scan and enters the registry.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/runtime.hpp"
#include "devices/raat_client.hpp"
#include "discovery/discovery.hpp"
#include "discovery/mdns_browser.hpp"
#include "discovery/network_interfaces.hpp"
#include "discovery/raat_probe.hpp"
#include "fakes.hpp"
#include "platform/netif/netif.hpp"
#include "renderers/renderer_state.hpp"
#include "support/audio_fixtures.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/fake_sood.hpp"
#include "support/mdns_responder.hpp"
#include "support/netns.hpp"
#include "support/temp_env.hpp"

namespace velmora::discovery {
namespace {

using namespace std::chrono_literals;

std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(IntegrationMdnsBrowser, APlayerAnnouncedFromAnotherSubnetIsProbedThereAndRegistered) {
    velmora::test::TempEnv env;
    // The SOOD sweep walks the /24: it is the test's alone.
    VELMORA_NETNS_OR_SKIP(ns, velmora::test::NetnsOptions{"198.19.21.0", 24});
    // The player's own address is on a second network behind the link.
    const std::string far = "198.19.22.2";
    ASSERT_EQ(
        velmora::test::run_tool({"ip", "-n", ns.name(), "addr", "add", far + "/24", "dev", ns.ns_interface()})
            .ok(),
        true);
    ASSERT_TRUE(
        velmora::test::run_tool({"ip", "route", "add", "198.19.22.0/24", "dev", ns.host_interface()}).ok());
    velmora::test::FakeSoodDevice player(ns, env.root() / "sood",
                                         {.name = "Far Player", .unique_id = "f4a2", .address = far});
    ASSERT_TRUE(player.wait_ready());
    // Two instances and re-announcements carry the one address.
    velmora::test::MdnsResponder responder(
        ns, env.root() / "mdns",
        {{"_raop._tcp.local.", "A1B2C3D4E5F6@Far Player", "far-player.local.", {far}, 7000, {{"am", "Fake"}}},
         {"_raop._tcp.local.", "A1B2C3D4E5F7@Far Player Zone 2", "far-player.local.", {far}, 7001, {}}});
    ASSERT_TRUE(responder.wait_ready()) << responder.process().log();

    renderers::RendererState state;
    state.settings.cloud_api_base = "http://127.0.0.1:9";  // the follow-up device match stays here
    core::Runtime runtime{"mdns-test", 2, 4};
    const auto host = platform::netif::parse_ipv4(ns.host_address()).value();
    // A tunnel adapter beside the link: denied to the stack, browsing goes on.
    MdnsBrowser browser({state,
                         runtime,
                         [&] {
                             return core::Result<std::vector<platform::netif::Adapter>>(
                                 std::vector<platform::netif::Adapter>{
                                     {ns.host_interface(), {{host, 24}}}, {"wg-vm0", {}}, {"wg-vm0", {}}});
                         },
                         {ns.host_interface()}});
    browser.start();
    const auto in_state = [&] {
        auto g = state.lock_or_terminate();
        return g->mdns_discovered_ips.contains(far);
    };
    ASSERT_TRUE(velmora::test::eventually(in_state, 120s)) << velmora::test::captured_text_log();

    test::RecordingSink sink;
    test::RecordingVolumes volumes;
    test::RecordingStores stores;
    test::FixedPinned pinned;
    test::CountingReclaim reclaim;
    FixedLanInterfaces lan({{ns.host_interface(), LanAddress{host, 24}}});
    core::Clock clock;
    DiscoveryTimings timings;
    timings.sood.intelligence_delay = core::Millis{0};
    Discovery discovery(DiscoveryDeps{state, sink, &volumes, stores, lan, pinned, reclaim, runtime, clock},
                        std::move(timings));
    EXPECT_EQ(discovery.run_sood_scan(), 1u);
    {
        auto g = state.lock_or_terminate();
        auto it = g->renderers.find("raat-f4a2");
        ASSERT_NE(it, g->renderers.end());
        EXPECT_EQ(it->second.ip, far);
        EXPECT_EQ(it->second.name, "Far Player");
    }
    browser.stop();
    discovery.stop();

    const auto log = velmora::test::captured_text_log();
    EXPECT_EQ(count(log, "[mDNS] Disabled tunnel interface wg-vm0"), 1u);
    EXPECT_EQ(count(log, "→ " + far + " (host: far-player.local)"), 1u) << log;
    EXPECT_EQ(count(log, "[mDNS] Added cross-subnet IP: " + far), 1u);
    EXPECT_NE(log.find("SOOD scan: probing 1 cross-subnet IP(s) (pinned + mDNS): "), std::string::npos);
}

}  // namespace
}  // namespace velmora::discovery
