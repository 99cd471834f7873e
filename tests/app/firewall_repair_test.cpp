// The firewall repair the page asks for, through the dispatcher, on a
// machine without firewalld: nothing is run (a firewall-cmd and a pkexec on
// PATH record it if they are); the answer is healthy without a firewall and
// says what to run with ufw or nftables. And which firewall the texts name,
// from the signs each one leaves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/daemon_commands.hpp"
#include "commands/registry.hpp"
#include "core/runtime.hpp"
#include "daemon/firewall_rules.hpp"
#include "daemon/service_control.hpp"
#include "daemon/service_watch.hpp"
#include "desktop_harness.hpp"
#include "page_call.hpp"
#include "platform/firewall/active_firewall.hpp"
#include "platform/firewall/firewall_backend.hpp"
#include "service_stand_in.hpp"
#include "shell/dispatcher.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::app {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(IntegrationFirewallRepair, WithoutFirewalldTheRepairRunsNothingAndSaysWhatIsLeftToTheUser) {
    velmora::test::TempEnv env;
    const fs::path bin = env.root() / "bin", calls = env.root() / "calls.txt";
    fs::create_directories(bin);
    for (const char* tool : {"pkexec", "firewall-cmd"}) {
        std::ofstream(bin / tool) << "#!/bin/sh\necho " << tool << " \"$@\" >> '" << calls.string() << "'\n";
        fs::permissions(bin / tool, fs::perms::owner_all);
    }
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    core::Runtime runtime{"firewall-repair-rt", 2, 2};
    daemon::ServiceWatch watch;
    daemon::ServiceControl control(runtime, watch, {.program_exe = test::ship_stand_in(env.root())});
    const struct {
        platform::FirewallKind other;
        bool ok;
        std::string answer;
    } cases[] = {
        {platform::FirewallKind::None, true, "null"},
        {platform::FirewallKind::Ufw, false,
         R"("Could not run the firewall repair: ufw is active and Velmora cannot change it itself: run sudo ufw )"
         R"(allow 8888:8900/tcp")"},
        {platform::FirewallKind::Nftables, false,
         R"("Could not run the firewall repair: nftables is active and Velmora cannot change it itself: add tcp )"
         R"(dport 8888-8900 accept to the input chain in /etc/nftables.conf, then run sudo systemctl reload )"
         R"(nftables")"},
    };
    for (const auto& c : cases) {
        // No firewalld on the bus; what else runs is the case's.
        platform::FirewalldBackend backend([] { return false; }, {}, [&] { return c.other; });
        daemon::FirewallRules rules{runtime, backend, control, {.elevated = [] { return false; }}};
        commands::CommandBindings bindings;
        bind_firewall_command(bindings, rules);
        shell::Dispatcher dispatcher{runtime, bindings};
        test::PageApp page;
        auto fut = test::page_call(dispatcher, page, "repair_windows_firewall_access", core::Json::object());
        ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
        const auto answer = fut.get();
        EXPECT_EQ(answer.ok, c.ok) << answer.text();
        EXPECT_EQ(answer.text(), c.answer);
    }
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_FALSE(fs::exists(calls)) << velmora::test::read_text(calls);
}

TEST(ActiveFirewall, EachFirewallIsNamedFromItsOwnSign) {
    velmora::test::TempEnv env;
    const fs::path on = env.root() / "ufw-on.conf", off = env.root() / "ufw-off.conf";
    std::ofstream(on) << "# comment\nENABLED=yes\nLOGLEVEL=low\n";
    std::ofstream(off) << "#ENABLED=yes\nENABLED=no\n";
    const struct {
        bool firewalld;
        fs::path ufw;
        bool nftables;
        std::string_view named;
    } cases[] = {
        {true, on, true, "firewalld"},  // firewalld and ufw write nftables rules themselves
        {false, on, true, "ufw"},
        {false, off, true, "nftables"},
        {false, env.root() / "missing.conf", false, ""},
        {false, off, false, ""},
    };
    for (const auto& c : cases) {
        const platform::FirewallSigns signs{[&] { return c.firewalld; }, c.ufw, [&] { return c.nftables; }};
        EXPECT_EQ(platform::firewall_kind_name(platform::active_firewall(signs)), c.named) << c.ufw;
    }
}

}  // namespace
}  // namespace velmora::app
