// The stream proxy's firewall questions after a failed fetch, answered by
// the firewall rules' audit over the firewalld backend, with a firewall-cmd
// of the test's own on PATH that keeps the port state in a file.
#include "app/service_peers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core/runtime.hpp"
#include "daemon/firewall_rules.hpp"
#include "daemon/instance_liveness.hpp"
#include "daemon/service_control.hpp"
#include "daemon/service_watch.hpp"
#include "platform/firewall/firewall_backend.hpp"
#include "proxy/fetch_diagnosis.hpp"
#include "service_stand_in.hpp"
#include "support/temp_env.hpp"

namespace velmora::app {
namespace {
namespace fs = std::filesystem;

// PATH with the test's firewall-cmd first, for one test.
class FakeFirewallCmd {
  public:
    explicit FakeFirewallCmd(const fs::path& dir) : open_(dir / "port-open") {
        fs::create_directories(dir);
        const fs::path cmd = dir / "firewall-cmd";
        std::ofstream(cmd) << "#!/bin/sh\n"
                              "for a in \"$@\"; do case \"$a\" in\n"
                              "  --query-port=*) [ -e '"
                           << open_.string()
                           << "' ] && exit 0 || exit 1 ;;\n"
                              "  --add-port=*) touch '"
                           << open_.string()
                           << "' ;;\n"
                              "esac; done\nexit 0\n";
        ::chmod(cmd.c_str(), 0700);
        const char* old = std::getenv("PATH");
        saved_ = old ? old : "";
        ::setenv("PATH", (dir.string() + ":" + saved_).c_str(), 1);
    }
    ~FakeFirewallCmd() { ::setenv("PATH", saved_.c_str(), 1); }
    bool port_open() const { return fs::exists(open_); }

  private:
    fs::path open_;
    std::string saved_;
};

TEST(IntegrationServicePeers, TheFetchWatchsFirewallQuestionsRunTheAudit) {
    const struct {
        bool firewalld;
        bool elevated;
        bool applied;                      // the self-heal opened the ports
        std::optional<std::string> first;  // the finding asked after it
    } cases[] = {
        {false, false, false, std::nullopt},
        {true, false, false, "Firewall rule \"Velmora Audio Proxy (Inbound)\" is missing"},
        {true, true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "firewalld=" << c.firewalld << " elevated=" << c.elevated);
        velmora::test::TempEnv env;
        FakeFirewallCmd cmd(env.root() / "bin");
        core::Runtime rt{"peers-test", 1, 1};
        daemon::ServiceWatch watch;
        daemon::ServiceControl control(rt, watch, {.program_exe = test::ship_stand_in(env.root())});
        platform::FirewalldBackend backend([&] { return c.firewalld; });
        daemon::FirewallRules rules(rt, backend, control, {.elevated = [&] { return c.elevated; }});
        daemon::InstanceLiveness liveness(rt, watch, "gui");
        ServiceProxyPeers peers(rt, rules, liveness);

        EXPECT_EQ(peers.firewall_self_heal_applied(), c.applied);
        EXPECT_EQ(cmd.port_open(), c.applied);
        EXPECT_EQ(peers.first_firewall_finding(), c.first);
        // What the page is told when the renderer never fetched.
        const auto diag =
            proxy::diagnose_fetch_failure("Kitchen", "192.0.2.7", "192.0.2.2", "fail", std::nullopt,
                                          [&] { return peers.first_firewall_finding(); });
        EXPECT_EQ(diag.failure_step, c.first ? "firewall_blocked" : "ap_isolation_suspected");
        if (c.first) {
            EXPECT_NE(diag.guidance.find(*c.first), std::string::npos) << diag.guidance;
        }
    }
}

}  // namespace
}  // namespace velmora::app
