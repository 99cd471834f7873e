/*
 * Checks, from tables, which interface addresses count as LAN addresses, which typed texts are
 * accepted as an address or host name, and how interfaces are reduced to distinct addresses and
 * /24 prefixes. The last test feeds DiscoveryHealth a run of passes and counts its degraded
 * reports through a recording sink.
 */
#include "discovery/network_interfaces.hpp"

#include <gtest/gtest.h>

#include "discovery/discovery_health.hpp"
#include "fakes.hpp"
#include "platform/netif/netif.hpp"
#include "support/temp_env.hpp"

namespace velmora::discovery {
namespace {

std::uint32_t ip(const char* t) {
    return platform::netif::parse_ipv4(t).value();
}

TEST(NetworkInterfaces, LanAddressFilterTable) {
    // The prefix matters as well as the address: /32 and /0 are refused while /31 passes. The two
    // 192.0.0.x rows lie on either side of the end of a refused range.
    const std::tuple<const char*, int, bool> cases[] = {
        {"169.254.1.2", 16, false},  {"127.0.0.1", 8, false},    {"0.0.0.0", 8, false},
        {"192.168.1.20", 32, false}, {"192.168.1.20", 31, true}, {"192.0.0.4", 24, false},
        {"192.0.0.8", 24, true},     {"192.0.2.1", 24, true},    {"10.0.0.5", 0, false},
    };
    for (const auto& [a, p, ok] : cases) EXPECT_EQ(is_usable_lan_address(ip(a), p), ok) << a << "/" << p;
}

TEST(NetworkInterfaces, TypedAddressTable) {
    const std::pair<const char*, bool> cases[] = {
        {"192.168.1.20", true}, {"living-room.local", true}, {"nas", true},         {"", false},
        {"256.1.1.1", false},   {"10.0.0", false},           {"-bad.local", false}, {"a..b", false},
        {"host name", false},   {"x/../../etc", false},      {"h@st", false},       {"evil.local.", false},
        {"1.2.3.4:80", false},  {"2001:db8::1", false},  // the probes speak IPv4
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(is_address_or_host_name(text), ok) << text;
}

TEST(NetworkInterfaces, PrefixesAndDuplicates) {
    // eth1 repeats eth0's address and lo is loopback, so three of the five remain.
    FixedLanInterfaces lan({{"eth0", {ip("192.168.1.20"), 24}},
                            {"eth1", {ip("192.168.1.20"), 24}},
                            {"eth2", {ip("192.168.1.30"), 16}},
                            {"eth3", {ip("10.0.0.5"), 8}},
                            {"lo", {ip("127.0.0.1"), 8}}});
    const auto entries = lan.list_lan_ipv4_interfaces();
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_EQ(unique_subnet_prefixes(entries), (std::vector<std::uint32_t>{0xC0A801, 0x0A0000}));
    EXPECT_EQ(lan.list_lan_ipv4_with_adapter_names().front(), (NamedLanAddress{ip("192.168.1.20"), "eth0"}));
}

TEST(DiscoveryHealth, ReportsOncePerRunOfEmptyPasses) {
    velmora::test::TempEnv env;
    test::RecordingSink sink;
    DiscoveryHealth h(sink);
    // Returns the running total of reports, not this pass's own, so an unchanged number means
    // silence.
    auto pass = [&](std::size_t locations) {
        auto [fire, n] = h.record_ssdp_pass_locations(locations);
        h.record_cycle(fire, n);
        return sink.degraded().size();
    };
    const std::pair<std::size_t, std::size_t> script[] = {
        {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 1}, {0, 1}, {0, 1},  // the fifth reports
        {2, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 2},          // a LOCATION starts a new run
    };
    for (const auto& [locations, reports] : script) EXPECT_EQ(pass(locations), reports);
    // The current run has already reported and would stay silent; the reset makes the next empty
    // pass the first of a new run, so the fifth one reports again.
    h.reset_empty_pass_counter();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pass(0), 2u);
    EXPECT_EQ(pass(0), 3u);
}

}  // namespace
}  // namespace velmora::discovery
