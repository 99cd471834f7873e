#pragma once
// The page's background-service commands over the service management:
// verify_daemon_installation, repair_background_service, get_daemon_status,
// stop_daemon, start_daemon, full_uninstall, uninstall_daemon,
// install_daemon and clear_credentials. Bodies are coroutines on the
// runtime; the service operations wait on timers, not threads. Besides them
// get_sign_in_service_state, answered on the caller's thread from the files.
#include <chrono>

#include "app/tunnel_handover.hpp"

namespace velmora::auth {
class Account;
}
namespace velmora::commands {
class CommandBindings;
}
namespace velmora::daemon {
class DaemonClient;
class FirewallRules;
class ServiceControl;
}  // namespace velmora::daemon

namespace velmora::app {

struct DaemonCommandTimings {
    // The verify command's "status" question to the service.
    std::chrono::milliseconds status_query{3000};
    TunnelHandoverTimings handover;
};

// The arguments outlive the table. `in_app_tunnel`, this program's own
// tunnel client, stops once an installed service owns the tunnel.
void bind_daemon_commands(commands::CommandBindings& bindings, daemon::ServiceControl& control,
                          const daemon::DaemonClient& client, auth::Account& account,
                          remote::TunnelSupervisor& in_app_tunnel, DaemonCommandTimings timings = {});

// repair_windows_firewall_access: the firewall repair, authorised by the user.
void bind_firewall_command(commands::CommandBindings& bindings, daemon::FirewallRules& firewall);

}  // namespace velmora::app
