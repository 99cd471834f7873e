// File-server discovery against Samba's own server and a multicast DNS
// responder in a network namespace the test makes: the subnet scan and the
// browse find it, the picker lists it, and its shares become rows.
#include <gtest/gtest.h>

#include <algorithm>

#include "discovery/network_share_rows.hpp"
#include "discovery/smb_discovery.hpp"
#include "discovery/smb_probes.hpp"
#include "platform/netif/netif.hpp"
#include "platform/shares/smb_shares.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/mdns_responder.hpp"
#include "support/netns.hpp"
#include "support/samba_server.hpp"
#include "support/temp_env.hpp"

namespace velmora::discovery {
namespace {

using namespace std::chrono_literals;

// The scan walks a whole /24: this one is the test's alone.
#define SMB_NETNS_OR_SKIP(var) VELMORA_NETNS_OR_SKIP(var, velmora::test::NetnsOptions{"198.19.23.0", 24})

// Discovery confined to the namespace's link.
SmbDiscoveryDeps confined(velmora::test::NetnsHarness& ns) {
    const auto host = platform::netif::parse_ipv4(ns.host_address()).value();
    return {.adapters =
                [name = ns.host_interface(), host] {
                    return core::Result<std::vector<platform::netif::Adapter>>(
                        std::vector<platform::netif::Adapter>{{name, {{host, 24}}}});
                },
            .mdns_allow_interfaces = {ns.host_interface()}};
}

SmbDiscoveryTimings roomy() {
    SmbDiscoveryTimings t;
    t.browse_window = 8s;  // the responder's answer arrives well within it, even under load
    return t;
}

bool done(SmbDiscovery& smb) {
    return velmora::test::eventually([&] { return !smb.snapshot().running; }, 120s);
}

TEST(IntegrationSmbDiscovery, ScanAndBrowseFindTheServerAndItsSharesBecomeRows) {
    velmora::test::TempEnv env;
    SMB_NETNS_OR_SKIP(ns);
    velmora::test::SambaServer samba(ns, env.root() / "samba");
    ASSERT_TRUE(samba.wait_ready()) << samba.log();
    // One host behind two service types: listed once.
    velmora::test::MdnsResponder responder(ns, env.root() / "mdns",
                                           {{"_smb._tcp.local.",
                                             "Kitchen NAS",
                                             "VMTestNAS.local.",
                                             {ns.ns_address()},
                                             445,
                                             {{"model", "TS-453"}}},
                                            {"_device-info._tcp.local.",
                                             "Kitchen NAS",
                                             "VMTestNAS.local.",
                                             {ns.ns_address()},
                                             9,
                                             {{"model", "Xserve"}}}});
    ASSERT_TRUE(responder.wait_ready()) << responder.process().log();

    SmbDiscovery smb(confined(ns), roomy());
    platform::shares::SmbShareLister lister;
    NetworkShareRows rows(smb, lister, [] { return core::Result<std::vector<platform::MappedDrive>>{}; });

    const auto first = rows.list_network_share_rows();  // starts the phase
    EXPECT_NE(std::ranges::find(first, picker_row("Discovering more shares…", kSmbDiscoveringPath)),
              first.end());
    ASSERT_TRUE(done(smb));
    const std::string ip_path = "\\\\" + ns.ns_address();
    auto found = smb.snapshot();
    // Port 445 answers but nothing answers on 137.
    EXPECT_EQ(
        found.subnet,
        (std::vector<DiscoveredSmbHost>{{"SMB host (" + ns.ns_address() + ")", ip_path, std::nullopt}}));
    EXPECT_EQ(found.mdns,
              (std::vector<DiscoveredSmbHost>{{"Kitchen NAS", "\\\\vmtestnas", std::string("TS-453")}}))
        << velmora::test::captured_text_log();

    const auto listed = rows.list_network_share_rows();  // within 30 s: no new phase
    const std::vector<PickerRow> expected = {
        {"Network shares", kSectionNetworkSharesPath},   {"Rescan", kRescanNetworkPath},
        {"Discovered devices", kSectionDiscoveredPath},  {"Kitchen NAS (TS-453)", "\\\\vmtestnas"},
        {"SMB host (" + ns.ns_address() + ")", ip_path}, {"Network share…", kUncPromptPath}};
    EXPECT_EQ(listed, expected);

    // Disk shares only: no IPC$, no hidden backup$.
    auto shares = rows.enumerate_server_shares(ip_path + "\\");
    ASSERT_TRUE(shares) << shares.error().message << samba.log();
    std::ranges::sort(*shares, {}, &PickerRow::label);
    EXPECT_EQ(*shares,
              (std::vector<PickerRow>{{"Music", ip_path + "\\Music"}, {"Photos", ip_path + "\\Photos"}}));

    // With the name server running, a forced refresh names the host.
    samba.start_nmbd();
    ASSERT_TRUE(
        velmora::test::eventually([&] { return netbios_host_name(ns.ns_address()).has_value(); }, 60s))
        << samba.log();
    EXPECT_EQ(netbios_host_name(ns.ns_address()), std::optional<std::string>("VMTESTNAS"));
    smb.force_refresh_network_discovery();
    EXPECT_TRUE(smb.snapshot().subnet.empty());  // emptied at once
    ASSERT_TRUE(done(smb));
    EXPECT_EQ(smb.snapshot().subnet, (std::vector<DiscoveredSmbHost>{{"VMTESTNAS", ip_path, std::nullopt}}));
}

TEST(IntegrationSmbDiscovery, AServerThatIsNotThereIsAnErrorText) {
    velmora::test::TempEnv env;
    SMB_NETNS_OR_SKIP(ns);
    SmbDiscovery smb(confined(ns));
    platform::shares::SmbShareLister lister({.timeout = 3000ms});
    NetworkShareRows rows(smb, lister, [] { return core::Result<std::vector<platform::MappedDrive>>{}; });
    auto r = rows.enumerate_server_shares("\\\\" + ns.ns_address());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("NetShareEnum failed with status ")) << r.error().message;
    EXPECT_FALSE(probe_smb_port(ns.ns_address()));
}

}  // namespace
}  // namespace velmora::discovery
