#pragma once
// The page's remote-access and headless-service commands: switching remote
// access on (the background service's tunnel when it runs, else this
// program's own tunnel client) and off, the tunnel address, the bridge's
// saved access token, the stored credentials, and the run-at-login entry
// "VelmoraConnector".
#include <functional>

namespace velmora::commands {
class CommandBindings;
}
namespace velmora::daemon {
class DaemonClient;
class ServiceControl;
}  // namespace velmora::daemon
namespace velmora::remote {
class TunnelSupervisor;
}

namespace velmora::app {

inline constexpr const char* kRunAtLoginName = "VelmoraConnector";

// Every member outlives the table.
struct RemoteAccessPeers {
    remote::TunnelSupervisor& tunnel;
    const daemon::DaemonClient& daemon;
    // Installs, starts and stops the background service that owns the
    // tunnel while it runs.
    daemon::ServiceControl& service;
};

void bind_remote_access_commands(commands::CommandBindings& bindings, RemoteAccessPeers peers);

}  // namespace velmora::app
