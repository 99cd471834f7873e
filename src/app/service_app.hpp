#pragma once
// The background service program's application object. Built in main once
// the instance lock is held and service.lock written; owns, in
// construction order, the task runtime, the library engine with its local
// API routes, the local HTTP server, the account's token side, the catalog
// thread and the request socket. run() starts them, waits for SIGTERM or
// SIGINT (blocked by main before any thread exists) or a prepare_shutdown
// request, unregisters the machine's peer record, stops the subsystems in
// reverse order and joins every thread it started.
#include <csignal>
#include <memory>
#include <string>

#include "app/desktop_library.hpp"
#include "app/enrichment_wiring.hpp"
#include "app/instance_peers.hpp"
#include "app/local_api.hpp"
#include "app/service_catalog.hpp"
#include "auth/account.hpp"
#include "auth/refresh_signals.hpp"
#include "auth/service_token_loop.hpp"
#include "auth/token_watch.hpp"
#include "core/runtime.hpp"
#include "daemon/pipe_client.hpp"
#include "daemon/service_watch.hpp"
#include "diagnostics/fleet_upload.hpp"
#include "engine/tags/warn_session.hpp"
#include "proxy/local_server.hpp"
#include "proxy/transport_beacons.hpp"
#include "relay/baton_bridge_wake.hpp"
#include "remote/tunnel_registration.hpp"
#include "remote/tunnel_supervisor.hpp"
#include "service/ipc_server.hpp"
#include "service/shutdown_watch.hpp"
#include "service/tunnel_heartbeat.hpp"
#include "shell/subsystems.hpp"

namespace velmora::app {

// Where the service reaches the maker's cloud (peer records): the
// VELMORA_CLOUD_API_BASE setting over the configured origin.
struct ServiceCloudSettings {
    std::string api_base;
    std::string ca_file;  // VELMORA_CLOUD_CA_FILE (tests)
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds request_timeout{15000};
    static ServiceCloudSettings from_environment();
};

class ServiceApp {
  public:
    // `commit`: the build's short commit id, for the version answer.
    explicit ServiceApp(std::string commit);
    ~ServiceApp();
    ServiceApp(const ServiceApp&) = delete;
    ServiceApp& operator=(const ServiceApp&) = delete;

    // Returns once stopped; the caller removes service.lock and records the exit.
    void run(const sigset_t& stop_signals);

  private:
    class Requests;
    void stop();
    void list_subsystems();
    void log_stored_credentials();
    void unregister_peer();
    void apply_service_auth_reload_from_disk();
    // Cancels a walk and ends the catalog thread; before the hand-off and at stop.
    void drain_library();

    std::string commit_;
    ServiceCloudSettings cloud_ = ServiceCloudSettings::from_environment();
    core::Runtime runtime_;
    engine::scanner::HelperThreads io_helpers_{engine::scanner::kIoHelperThreadName,
                                               engine::scanner::IoHelperTimings{}.stop_wait,
                                               engine::scanner::IoHelperTimings{}.idle_exit};
    std::shared_ptr<engine::tags::TagWarningSession> artwork_warnings_ =
        std::make_shared<engine::tags::TagWarningSession>();
    engine::artwork::ArtworkServices artwork_{artwork_warnings_, io_helpers_};
    // Whether the service runs the enrichment worker (the members it reads
    // are built below and asked only after the quiet-open walk).
    EnrichmentOwnership enrichment_owner_{service_watch_, account_};
    // The service's own engine over the shared catalog; no page is ever
    // attached, so it emits no front-end event.
    DesktopLibrary library_;
    LibraryLocalApi local_api_{runtime_, library_};
    // The service plays nothing: transport commands answer "not initialized".
    PlaybackTransportDispatch transport_dispatch_{[] { return std::shared_ptr<DesktopPlayback>(); }};
    proxy::TransportBeacons beacons_{core::default_clock()};
    InstancePeers peers_{"service"};
    // The local API's routes; outlive the server. The catalog routes answer
    // from this program's engine while the desktop program is closed.
    LocalApiRoutes routes_{runtime_, library_.file_access(), local_api_, transport_dispatch_, beacons_};
    proxy::LocalServer server_;
    std::shared_ptr<proxy::ProxySessions> sessions_;
    std::shared_ptr<proxy::TunnelUrlSlot> tunnel_ = std::make_shared<proxy::TunnelUrlSlot>();
    // The service's own tunnel client on its proxy's port: it fills tunnel_
    // (read by the heartbeat and the socket's answers) and announces each
    // address to the cloud. Started once the proxy listens, stopped at
    // shutdown.
    remote::TunnelRegistrations tunnel_registrations_;
    remote::TunnelSupervisor tunnel_client_;
    // The account's tokens; this process is the one service.lock names.
    daemon::ServiceWatch service_watch_;
    daemon::DaemonClient daemon_client_;
    relay::BatonWakeSignal baton_wake_;
    auth::Account account_;
    // The current access token (none at start), read by the requests.
    auth::AccessTokenCache access_slot_{core::default_clock()};
    // What wakes the token refresh loop (the reload, a 401 seen by the heartbeat).
    auth::RefreshSignals refresh_signals_;
    // Each new access token, for the tunnel heartbeat.
    auth::TokenWatch token_watch_;
    // Keeps access_slot_ fresh (the fleet poll stores a refresh there too).
    auth::ServiceTokenLoop token_loop_{account_, access_slot_, &token_watch_, &refresh_signals_};
    std::unique_ptr<service::TunnelHeartbeat> heartbeat_;
    ServiceCatalog catalog_{library_};
    service::ShutdownWatch shutdown_;
    std::unique_ptr<Requests> requests_;
    std::unique_ptr<service::IpcServer> ipc_;
    // Fleet diagnostics with the service's fixed version state and its
    // cached access token.
    diagnostics::FleetDiagnostics fleet_;
    // Start order, built or not yet; stop() runs the stop steps in reverse.
    shell::SubsystemTable subsystems_;
};

}  // namespace velmora::app
