#pragma once
// What the desktop program's background-service management gives other
// subsystems: the stream proxy's firewall ensure and liveness probe at its
// start (both run as tasks on the runtime, so the listener's start never
// waits for them), and the firewall repair question asked in a GTK dialog.
#include "daemon/firewall_rules.hpp"
#include "proxy/local_server.hpp"

namespace velmora::core {
class Runtime;
}
namespace velmora::daemon {
class InstanceLiveness;
}

namespace velmora::app {

class ServiceProxyPeers final : public proxy::FirewallSetup, public proxy::DaemonLivenessProbe {
  public:
    ServiceProxyPeers(core::Runtime& runtime, daemon::FirewallRules& firewall,
                      daemon::InstanceLiveness& liveness)
        : runtime_(runtime), firewall_(firewall), liveness_(liveness) {}
    void ensure_rules_at_startup() override;
    void probe_daemon_liveness() override;

  private:
    core::Runtime& runtime_;
    daemon::FirewallRules& firewall_;
    daemon::InstanceLiveness& liveness_;
};

class GtkRepairPrompt final : public daemon::RepairPrompt {
  public:
    void ask(std::string title, std::string message, std::string accept_label, std::string decline_label,
             std::function<void(bool accepted)> answer) override;
};

}  // namespace velmora::app
