#pragma once
// What the desktop program's background-service management gives other
// subsystems: the stream proxy's firewall ensure and liveness probe at its
// start (both run as tasks on the runtime, so the listener's start never
// waits for them), the fetch watch's firewall questions, and the firewall
// repair question asked in a GTK dialog.
#include <optional>
#include <string>

#include "daemon/firewall_rules.hpp"
#include "playback/collaborators.hpp"
#include "proxy/local_server.hpp"

namespace velmora::core {
class Runtime;
}
namespace velmora::daemon {
class DaemonClient;
class InstanceLiveness;
class ServiceWatch;
}  // namespace velmora::daemon

namespace velmora::app {

class ServiceProxyPeers final : public proxy::FirewallSetup, public proxy::DaemonLivenessProbe {
  public:
    ServiceProxyPeers(core::Runtime& runtime, daemon::FirewallRules& firewall,
                      daemon::InstanceLiveness& liveness)
        : runtime_(runtime), firewall_(firewall), liveness_(liveness) {}
    void ensure_rules_at_startup() override;
    void probe_daemon_liveness() override;
    // The fetch watch's firewall questions after a failed fetch. Each runs
    // the firewall's audit on the runtime and waits for it on the caller's
    // thread (the watch's own, never a runtime thread).
    // Whether the elevated self-heal opened the inbound rules.
    bool firewall_self_heal_applied();
    // The first finding's problem text; none when the rules are healthy.
    std::optional<std::string> first_firewall_finding();

  private:
    core::Runtime& runtime_;
    daemon::FirewallRules& firewall_;
    daemon::InstanceLiveness& liveness_;
};

// Transport events the main window could not take, handed to the running
// service over its socket (a task per event; a failure is logged and dropped).
class DaemonEventRelay final : public playback::ServiceRelay {
  public:
    DaemonEventRelay(core::Runtime& runtime, const daemon::ServiceWatch& watch,
                     const daemon::DaemonClient& client)
        : runtime_(runtime), watch_(watch), client_(client) {}
    bool service_running() override;
    void relay_event(std::string event, core::Json payload) override;

  private:
    core::Runtime& runtime_;
    const daemon::ServiceWatch& watch_;
    const daemon::DaemonClient& client_;
};

class GtkRepairPrompt final : public daemon::RepairPrompt {
  public:
    void run_on_main(std::function<void()> step) override;
    void ask(std::string title, std::string message, std::string accept_label, std::string decline_label,
             std::function<void(bool accepted)> answer) override;
};

}  // namespace velmora::app
