// The desktop program's forced network-share refresh, through the
// dispatcher as the page calls it, against Samba's server in a network
// namespace the test makes.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/desktop_harness.hpp"
#include "app/network_shares.hpp"
#include "app/page_call.hpp"
#include "commands/registry.hpp"
#include "core/runtime.hpp"
#include "shell/dispatcher.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/samba_server.hpp"
#include "support/temp_env.hpp"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;

TEST(IntegrationDesktopNetworkShares, TheRefreshCommandFindsTheServerOnTheLink) {
    velmora::test::TempEnv env;
    // The scan walks a whole /24: this one is the test's alone.
    VELMORA_NETNS_OR_SKIP(ns, velmora::test::NetnsOptions{"198.19.24.0", 24});
    velmora::test::SambaServer samba(ns, env.root() / "samba");
    ASSERT_TRUE(samba.wait_ready()) << samba.log();

    core::Runtime runtime{"shares-cmd-rt", 2, 2};
    const auto host = platform::netif::parse_ipv4(ns.host_address()).value();
    NetworkSharesSettings settings;
    settings.adapters = [name = ns.host_interface(), host] {
        return core::Result<std::vector<platform::netif::Adapter>>(
            std::vector<platform::netif::Adapter>{{name, {{host, 24}}}});
    };
    settings.mdns_allow_interfaces = {ns.host_interface()};
    settings.mdns_browser = false;
    DesktopNetworkShares shares(runtime, settings);
    commands::CommandBindings bindings;
    bind_network_share_commands(bindings, shares.smb());
    shell::Dispatcher dispatcher{runtime, bindings};
    test::PageApp page;

    auto answer =
        test::page_call(dispatcher, page, "refresh_windows_network_discovery", core::Json::object());
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    const auto a = answer.get();
    EXPECT_TRUE(a.ok) << a.text();
    const std::string row_path = "\\\\" + ns.ns_address();
    EXPECT_TRUE(velmora::test::eventually(
        [&] {
            const auto s = shares.smb().snapshot();
            return !s.running &&
                   std::ranges::any_of(s.subnet, [&](const auto& h) { return h.path == row_path; });
        },
        120s))
        << velmora::test::captured_text_log();
    EXPECT_NE(velmora::test::captured_text_log().find("force refresh network discovery"), std::string::npos);
    shares.stop();
}

}  // namespace
}  // namespace velmora::app
