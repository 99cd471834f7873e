#pragma once
// One public tunnel per machine: once the background service reports its
// own tunnel up, this program's tunnel client stops; and a stopped service
// leaves no tunnel child of its own behind.
#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace velmora::daemon {
class DaemonClient;
class ServiceControl;
}  // namespace velmora::daemon
namespace velmora::remote {
class TunnelSupervisor;
}

namespace velmora::app {

struct TunnelHandoverTimings {
    std::chrono::milliseconds poll{250};
    // Past this the service has not taken over and this program's client
    // keeps remote access up.
    std::chrono::milliseconds limit{15000};
};

// Asks the service for its status until it reports a tunnel, then stops
// `in_app`; true when stopped (also when it was not running).
boost::asio::awaitable<bool> hand_tunnel_to_service(remote::TunnelSupervisor& in_app,
                                                    const daemon::DaemonClient& service,
                                                    TunnelHandoverTimings timings = {});

// Stops the service gracefully (its stop step ends its tunnel client),
// forced past the bound; then ends the tunnel children it recorded, which a
// killed service leaves running. True when the service is gone.
boost::asio::awaitable<bool> stop_service_and_its_tunnel(daemon::ServiceControl& control);

// Ends the tunnel client groups the service recorded, for a service found
// dead: a killed service cannot end them, and a client's own helpers do not
// die with it.
void end_dead_service_tunnels();

}  // namespace velmora::app
