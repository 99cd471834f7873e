#pragma once
// The page's remote-access and headless-service commands: switching remote
// access on (the background service's tunnel when it runs, else this
// program's own tunnel client) and off, the tunnel address, the bridge's
// saved access token, the stored credentials, and the run-at-login entry
// "VelmoraConnector".
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/tunnel_handover.hpp"
#include "core/error.hpp"
#include "core/guarded.hpp"

namespace velmora::commands {
class AppHandle;
class CommandBindings;
}  // namespace velmora::commands
namespace velmora::daemon {
class DaemonClient;
class ServiceControl;
}  // namespace velmora::daemon
namespace velmora::discovery {
class LanInterfaces;
}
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
    // The adapters the enable's one renderer search goes out of.
    discovery::LanInterfaces& lan;
    TunnelHandoverTimings handover = {};
};

void bind_remote_access_commands(commands::CommandBindings& bindings, RemoteAccessPeers peers);

// The start-up tunnel once the proxy has its port: this program's own
// tunnel client, unless a background service runs after staging (remote
// access is the service's then). Each address the client reports goes to
// `page` as "tunnel-url-changed".
core::Status start_boot_tunnel(remote::TunnelSupervisor& tunnel, bool service_running, std::uint16_t port,
                               std::shared_ptr<core::Guarded<std::optional<std::string>>> url_slot,
                               commands::AppHandle& page);

}  // namespace velmora::app
