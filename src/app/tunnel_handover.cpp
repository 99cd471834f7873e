/*
 * Moves the public tunnel between this program and the background service. Going to the service,
 * it polls the status and stops the in-app client only after the service reports a tunnel, so the
 * two may overlap for a moment. Coming back, it waits for the service to stop and then sweeps the
 * children named in its pid file.
 */
#include "app/tunnel_handover.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "daemon/pipe_client.hpp"
#include "daemon/service_control.hpp"
#include "daemon/service_files.hpp"
#include "remote/tunnel_supervisor.hpp"

namespace velmora::app {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "velmora_connector_core::commands";

// A failed request, a reply that is no object, a missing key and a value that is no boolean all
// count as no tunnel, so a doubtful answer leaves the in-app client running.
asio::awaitable<bool> service_reports_tunnel(const daemon::DaemonClient& service) {
    auto reply = co_await service.send_daemon_request("status");
    if (!reply || !reply->is_object()) co_return false;
    auto it = reply->find("tunnel_active");
    co_return it != reply->end() && it->is_boolean() && it->get<bool>();
}
}  // namespace

asio::awaitable<bool> hand_tunnel_to_service(remote::TunnelSupervisor& in_app,
                                             const daemon::DaemonClient& service,
                                             TunnelHandoverTimings timings) {
    if (!in_app.running()) co_return true;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + timings.limit;
    while (!co_await service_reports_tunnel(service)) {
        // Tested after a poll, so one status request goes out even with a zero limit. With the
        // defaults, 15000 / 250 allows about 60 pauses, fewer when replies are slow.
        if (std::chrono::steady_clock::now() >= deadline) {
            VLOG_WARN(kTarget, "[Tunnel] background service has no tunnel yet — in-app tunnel kept");
            co_return false;
        }
        pause.expires_after(timings.poll);
        co_await pause.async_wait(asio::use_awaitable);
    }
    VLOG_INFO(kTarget, "[Tunnel] background service owns the tunnel — stopping in-app tunnel");
    in_app.stop();
    co_return true;
}

asio::awaitable<bool> stop_service_and_its_tunnel(daemon::ServiceControl& control) {
    const auto out = co_await control.graceful_stop_daemon();
    // Runs whatever the stop reported; the returned value tells only of the service's exit.
    end_dead_service_tunnels();
    co_return out.exited;
}

void end_dead_service_tunnels() {
    remote::sweep_stale_tunnel_children(daemon::service_tunnel_pid_file());
}

}  // namespace velmora::app
