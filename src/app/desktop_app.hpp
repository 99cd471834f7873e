#pragma once
// The desktop program's application object. Built in main; owns, in
// construction order, the task runtime and the local HTTP server, and gives
// the shell's setup step the subsystems' entry points. run() hands over to
// the shell's window loop; when the loop ends it stops the subsystems in
// reverse order, joins every thread it started, records nothing itself (the
// close path records the exit) and ends the process.
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/auth_commands.hpp"
#include "app/desktop_devices.hpp"
#include "app/desktop_library.hpp"
#include "app/desktop_playback.hpp"
#include "app/desktop_relay.hpp"
#include "app/desktop_webview.hpp"
#include "app/directory_commands.hpp"
#include "app/discovery_commands.hpp"
#include "app/enrichment_wiring.hpp"
#include "app/frontend_health.hpp"
#include "app/help_menu.hpp"
#include "app/instance_peers.hpp"
#include "app/local_api.hpp"
#include "app/network_shares.hpp"
#include "app/page_bootstrap.hpp"
#include "app/page_events.hpp"
#include "app/renderer_reachability.hpp"
#include "app/service_peers.hpp"
#include "app/source_health_commands.hpp"
#include "app/tunnel_handover.hpp"
#include "auth/access_token_file.hpp"
#include "auth/account.hpp"
#include "auth/fleet_token.hpp"
#include "commands/records_status.hpp"
#include "commands/registry.hpp"
#include "context/application_context.hpp"
#include "core/idle_paint_gate.hpp"
#include "core/runtime.hpp"
#include "daemon/firewall_rules.hpp"
#include "daemon/instance_liveness.hpp"
#include "daemon/pipe_client.hpp"
#include "daemon/service_control.hpp"
#include "daemon/service_staging.hpp"
#include "daemon/service_watch.hpp"
#include "daemon/update_integrity.hpp"
#include "diagnostics/field_report.hpp"
#include "diagnostics/fleet_upload.hpp"
#include "diagnostics/log_export.hpp"
#include "diagnostics/notification.hpp"
#include "discovery/startup_passes.hpp"
#include "engine/tags/warn_session.hpp"
#include "exclusive_audio/aiff_conversions.hpp"
#include "exclusive_audio/aiff_flac.hpp"
#include "exclusive_audio/verified_device_formats.hpp"
#include "library/sources/source_health_monitor.hpp"
#include "platform/firewall/firewall_backend.hpp"
#include "proxy/local_server.hpp"
#include "proxy/transport_scheme.hpp"
#include "relay/baton_bridge_wake.hpp"
#include "relay/relay_token.hpp"
#include "remote/release_manifest.hpp"
#include "remote/tunnel_registration.hpp"
#include "remote/tunnel_supervisor.hpp"
#include "shell/dispatcher.hpp"
#include "shell/power.hpp"
#include "shell/run.hpp"
#include "shell/setup.hpp"
#include "shell/setup_tasks.hpp"
#include "shell/window_close_diag.hpp"
#include "transport/renderer_settings.hpp"
#include "transport/volume_poll.hpp"
#include "webview_health/webview_reload.hpp"

namespace velmora::renderers {
class RendererState;
}
namespace velmora::discovery {
class DeviceStoreWriter;
class Discovery;
class DiscoveryEventSink;
class LanInterfaces;
class PinnedAddresses;
class StaleInstanceReclaim;
}  // namespace velmora::discovery

namespace velmora::app {

// The start-up searches' record, and the BluOS sweep's settings with it.
discovery::StartupPasses startup_passes_record();
discovery::BluesoundDiscoverySettings bluesound_sweep_settings(discovery::StartupPasses& passes);

// Implements the setup step's and the run routine's hosts: what a subsystem
// of this program provides is answered here. The subsystem table lists every
// subsystem in start order, built or not yet built, with the host points it
// answers and its stop step; stop() runs those steps in reverse.
class DesktopApp final : public shell::SetupHost, public shell::RunHost {
  public:
    DesktopApp();
    ~DesktopApp();
    DesktopApp(const DesktopApp&) = delete;
    DesktopApp& operator=(const DesktopApp&) = delete;

    [[noreturn]] void run(int argc, char** argv);

    // shell::SetupHost
    shell::SubsystemTable& subsystems() override { return subsystems_; }
    bool spawn_task(shell::SetupTask task, const shell::SetupContext& ctx) override;
    bool mint_transport_session_token(const std::array<std::uint8_t, 32>& secret) override;
    bool record_boot_health_ms(std::uint64_t ms) override;
    void keep_thread(std::jthread thread) override;
    bool set_proxy_event_handle(commands::AppHandle& app) override;
    bool set_nas_wake_handle(commands::AppHandle& app) override;
    shell::AppStateMembers app_state_members() override;
    std::optional<bool> break_stale_refresh_lock() override;
    bool set_auth_app_handle(commands::AppHandle& app) override;
    bool mint_relay_token_at_start() override {
        relay_token_.init_relay_token_at_process_start();
        return true;
    }
    std::optional<relay::WakeReceiver> take_baton_wake_receiver() override {
        return baton_wake_.take_receiver();
    }
    bool set_relay_app_handle(commands::AppHandle&) override { return true; }
    bool has_relay_bridge() override { return true; }
    void run_relay_bridge(commands::AppHandle&, relay::WakeReceiver receiver, core::Runtime& rt) override {
        relay_bridge_.run(std::move(receiver), rt);
    }
    bool set_local_core_event_handle(commands::AppHandle& app) override;
    std::optional<shell::DaemonLivenessAnswer> probe_daemon_liveness() override;
    bool set_update_integrity_app_handle(commands::AppHandle& app) override;
    bool trigger_boot_catalog_scan(commands::AppHandle&) override {
        library_.trigger_boot_catalog_scan();
        return true;
    }
    bool load_boot_catalog_snapshot_at_setup(commands::AppHandle& app,
                                             std::shared_ptr<shell::AppStateLock> state) override;
    // The setup step registers the program's one health map.
    std::shared_ptr<void> new_source_health_state() override { return source_health_; }
    std::optional<bool> source_health_enabled() override { return library::source_health_enabled(); }
    std::optional<core::Result<std::size_t>> refresh_source_mount_status() override {
        return library::refresh_source_mount_status(library_.sources());
    }
    bool start_frontend_freshness_tasks(commands::AppHandle& app) override {
        frontend_health_.start_frontend_freshness_tasks(app);
        return true;
    }
    bool emit_boot_status(commands::AppHandle& app, std::string_view phase, std::string_view) override {
        return webview_.emit_boot_status(app, phase);
    }
    bool apply_webview_boot_retry_flag(commands::AppHandle& app) override {
        webview_.apply_webview_boot_retry_flag(app);
        return true;
    }
    bool install_process_failure_handler(commands::AppHandle& app) override {
        webview_.install_process_failed_hook(app);
        return true;
    }
    // shell::RunHost
    void set_main_window_focused(bool focused) override { frontend_health_.set_main_window_focused(focused); }
    bool arm_webview_boot_watchdog() override {
        webview_.arm_boot_watchdog();
        return true;
    }
    void web_process_terminated(commands::AppHandle&, const std::string& label, const std::string&) override {
        webview_.web_process_terminated(label);
    }
    bool relaunch_pending() override { return webview_.relaunch_pending(); }
    bool boot_failure_declared() override { return webview_.watchdog_fired(); }
    std::optional<core::Result<platform::webview::MenuBar>> build_menu(
        commands::AppHandle&, platform::webview::MenuBar menu) override {
        return build_help_menu(std::move(menu));
    }
    void on_menu_event(commands::AppHandle& app, const std::string& id) override {
        help_menu_.handle_help_menu_event(app, id);
    }
    void page_load(commands::AppHandle& app, const std::string& label, const std::string& url,
                   bool finished) override;
    void transport_page_load(commands::AppHandle& app, const std::string& label, const std::string& url,
                             bool finished, bool admitted) override;
    bool init_local_transport_spine(commands::AppHandle& app) override;
    bool transport_scheme_request(commands::AppHandle& app, platform::webview::SchemeRequest& request,
                                  platform::webview::SchemeResponder& respond) override;
    // Closing the main window removes this process's own catalog lock files.
    void write_boot_catalog_snapshot(std::string_view reason) override;
    void release_own_locks() override;
    void stop_page_event_sources() override;
    void release_keep_awake() override { keep_awake_.shutdown(); }
    bool start_keep_awake_watchdog() override {
        keep_awake_.start_watchdog();
        return true;
    }
    void stop_subsystems() override { stop(); }
    std::optional<bool> refresh_local_audio_renderers(shell::AppStateLock&) override;
    bool start_audio_device_poll(commands::AppHandle& app) override;
    bool publish_renderers(const shell::RendererEventSink&, shell::AppStateLock&) override;

  private:
    void start_server(const shell::SetupContext& ctx);
    // The integrity check reads the staged service copy: it starts once both
    // staging is over and the setup step asked for it, whichever is second.
    void integrity_check_when_staged(bool staging_over);
    // Sets the port and token globals of the main window's page, when that
    // page may have them.
    void inject_transport_port(std::uint16_t port);
    void start_playback(const shell::SetupContext& ctx);
    // The discovery that the setup's keep-alive and discovery tasks start:
    // made by the first of them; null while the test switch holds it off.
    discovery::Discovery* ensure_discovery(const shell::SetupContext& ctx);
    void start_bluesound_discovery(const shell::SetupContext& ctx);
    void stop_discovery();
    discovery::Discovery* current_discovery();
    void stop();
    // The rows of subsystems_, in start order.
    void list_subsystems();

    core::Runtime runtime_;
    // What the setup step records (boot time, its order, start latches).
    shell::SetupRecord setup_record_;
    // The main window's recent events, logged at a close request.
    shell::RecentWindowEvents recent_window_events_;
    // The machine's keep-awake request (logind on the system bus).
    shell::KeepAwake keep_awake_{shell::make_logind_backend()};
    // The output formats the page verified on this machine's devices.
    exclusive_audio::VerifiedFormatStore verified_formats_;
    // The page's commands: the binding table every subsystem binds in at
    // construction, and the dispatcher the window's command bridge calls.
    commands::CommandBindings bindings_;
    shell::Dispatcher dispatcher_{runtime_, bindings_};
    // The support export and the page's log commands (disk only).
    diagnostics::LogExporter log_export_{runtime_, log_export_hooks()};
    diagnostics::LogExportHooks log_export_hooks();
    HelpMenu help_menu_{runtime_, log_export_, diagnostics::notify_user};
    // Every started navigation of a trusted page in the main web view, by cause.
    webview_health::WebviewReload webview_reload_;
    // The web view's boot: status, paint, cloud-shell launch, watchdog and
    // process-failure recovery.
    DesktopWebview webview_{runtime_, webview_reload_, paint_gate_, log_export_, desktop_webview_peers()};
    DesktopWebviewPeers desktop_webview_peers();
    // The page-load hook's own steps.
    PageBootstrap page_bootstrap_{
        context::configured_trusted_frontend_domains(),
        PageBootstrapPeers{webview_reload_, webview_.flags(), webview_.paint(), webview_.boot_status()}};
    // Fleet diagnostics (daily, requested and incident reports); its facts
    // read the members below only while the runtime runs.
    diagnostics::FleetDiagnostics fleet_{
        runtime_, diagnostics::FleetSettings::from_environment(), fleet_facts(),
        [this] { return auth::acquire_fleet_token(runtime_, account_, nullptr); }};
    diagnostics::FleetFacts fleet_facts();
    commands::DaemonStatus daemon_status_from_files() const;
    // The application state's field report: per-renderer listening counters
    // and one report per renderer and run.
    std::shared_ptr<diagnostics::FieldReportRegistry> field_reports_;
    // The library's I/O helper threads ("io-helper"): file calls of scans,
    // jobs and artwork that must not hang their caller. Lent to the artwork
    // services and the library; joined by stop().
    engine::scanner::HelperThreads io_helpers_{engine::scanner::kIoHelperThreadName,
                                               engine::scanner::IoHelperTimings{}.stop_wait,
                                               engine::scanner::IoHelperTimings{}.idle_exit};
    // The artwork subsystem's services; the catalog and the walk keep what it
    // lends. Helper tasks that outlive a scan share the warning session.
    std::shared_ptr<engine::tags::TagWarningSession> artwork_warnings_ =
        std::make_shared<engine::tags::TagWarningSession>();
    engine::artwork::ArtworkServices artwork_{artwork_warnings_, io_helpers_};
    // Deferred library work waits here for the window's first paint; the
    // page-load hook opens it.
    core::IdlePaintGate paint_gate_{runtime_};
    // The background service's lock files and processes, and its
    // install/start/stop (a catalog reset restarts a service that owns the
    // engine).
    daemon::ServiceWatch service_watch_;
    daemon::ServiceControl service_control_{runtime_, service_watch_};
    // Whether this program runs the enrichment worker (the service and the
    // account below are asked only after a scan).
    EnrichmentOwnership enrichment_owner_{service_watch_, account_};
    // The library's catalog and its read governance; its commands are bound
    // at construction.
    DesktopLibrary library_;
    // The library sources' health: registered as managed state by the setup
    // step, filled by the monitor, read by the local-file play.
    std::shared_ptr<library::SourceHealthMap> source_health_ = library::new_source_health_state();
    // The monitor probes the sources once the window has painted; its
    // events reach the page handle the setup step gives it.
    PageEvents source_health_events_;
    LibrarySourceHealthPeers source_health_peers_{library_};
    library::SourceHealthMonitor source_health_monitor_{{.runtime = runtime_,
                                                         .sources = library_.sources(),
                                                         .health = *source_health_,
                                                         .events = source_health_events_,
                                                         .peers = source_health_peers_,
                                                         .probes = io_helpers_,
                                                         .paint_gate = &paint_gate_}};
    SourceHealthPlayView source_health_view_{*source_health_, library_.sources()};
    // The system folder picker of pick_music_folders.
    GtkFolderPicker folder_picker_;
    // The local-file play's remount of an unreachable share.
    ShareRemountPeer share_remount_{library_.nas_wake()};
    // The liveness of the instances on the canonical port with the hand-off
    // record.
    daemon::InstanceLiveness liveness_{runtime_, service_watch_,          "gui", daemon::kCanonicalPort,
                                       {},       end_dead_service_tunnels};
    // Keeps the installed service copy at this build; the start-up task.
    daemon::ServiceStaging staging_{runtime_, service_watch_, service_control_, liveness_};
    // The inbound rules of both programs (firewalld, when one runs).
    platform::FirewalldBackend firewall_backend_;
    daemon::FirewallRules firewall_{runtime_, firewall_backend_, service_control_, firewall_config()};
    daemon::FirewallConfig firewall_config();
    GtkRepairPrompt repair_prompt_;
    // The service kept at this build's version; told of every socket reply.
    daemon::UpdateIntegrity update_integrity_{
        runtime_, service_watch_, service_control_, staging_,
        daemon::UpdateIntegrityConfig{.notify = diagnostics::notify_user, .after_startup = &firewall_}};
    // The release manifest checks (start and every six hours).
    remote::ReleaseManifestChecks manifest_checks_{runtime_,
                                                   remote::ReleaseManifestSettings::from_environment()};
    // Front-end freshness with its stale reload, the page's bundle report
    // and the web view's environment reports.
    FrontendHealth frontend_health_{runtime_, manifest_checks_, bindings_,
                                    webview_.flags().bundle_sha_reported, frontend_health_peers()};
    FrontendHealthPeers frontend_health_peers();
    // The proxy's firewall ensure and liveness probe at its start.
    ServiceProxyPeers service_proxy_peers_{runtime_, firewall_, liveness_};
    InstancePeers peers_{"gui", &liveness_};
    // Transport path beacons of every tier (one window table per program).
    proxy::TransportBeacons beacons_{core::default_clock()};
    // What the local API routes read and run; outlives the server.
    LibraryLocalApi local_api_{runtime_, library_};
    PlaybackTransportDispatch transport_dispatch_;
    // The local transport spine: the page handle the setup step gave (first
    // one kept), and whether the main window's current page may receive the
    // transport globals (set on a finished admitted load, cleared by any
    // other load event).
    std::atomic<commands::AppHandle*> spine_{nullptr};
    std::atomic<bool> main_page_admitted_{false};
    std::atomic<bool> spine_active_logged_{false};
    // Tier 3: the paced bridge command, over the renderer registry.
    RegistryCommandPacing pacing_;
    proxy::TransportBridge bridge_{transport_dispatch_, pacing_, beacons_};
    // Tier 2: the page's velmora-transport scheme.
    proxy::TransportScheme scheme_{runtime_, transport_dispatch_, beacons_, "https://app.velmora.example"};
    // The relay bridge's wake signal; account code signals through it.
    relay::BatonWakeSignal baton_wake_;
    // This instance's name towards the cloud relay and the page.
    relay::RelayToken relay_token_;
    // The account's tokens; the service's state is read from its lock file
    // and asked over its socket.
    daemon::DaemonClient daemon_client_{{}, {}, &update_integrity_};
    // Transport events the page could not take go to the running service.
    DaemonEventRelay event_relay_{runtime_, service_watch_, daemon_client_};
    auth::Account account_{runtime_,
                           service_watch_,
                           daemon_client_,
                           baton_wake_,
                           auth::AuthSettings::from_environment(),
                           core::default_clock(),
                           {},
                           [this](std::string_view trigger) { fleet_.trigger_incident_upload(trigger); }};
    // Remote transport commands from the cloud relay; runs on the bridge
    // thread the setup step starts, stopped before that thread is joined.
    relay::RelayBridge relay_bridge_{
        relay_settings_from_environment(),
        desktop_relay_peers(account_, relay_token_, beacons_, [this] { return playback_.get(); })};
    // The public tunnel to the local server: its announcements to the cloud
    // and this program's own tunnel client (one per process).
    remote::TunnelRegistrations tunnel_registrations_{tunnel_registration_settings(),
                                                      tunnel_registration_peers(library_.sources())};
    remote::TunnelSupervisor tunnel_{runtime_, tunnel_settings_from_environment(), &tunnel_registrations_};
    // Decoder and resampler of the page's AIFF transcode; outlives the server.
    exclusive_audio::LibavAiffConversions aiff_conversions_;
    // AIFF as FLAC for renderers that cannot play AIFF; outlives the server.
    exclusive_audio::AiffFlacTranscoder aiff_flac_{aiff_conversions_};
    // The page for the proxy's fetch watches, attached by the setup step.
    PageEvents proxy_page_events_;
    // Hosts without GetVolume, shared by volume polls and volume commands.
    upnp::GetVolumeSupport get_volume_support_;
    // The RAAT client, the volume poll monitors and the Bluesound discovery
    // loop; stopped before the runtime.
    // The start-up searches a boot watchdog's relaunch does not repeat.
    discovery::StartupPasses startup_passes_{startup_passes_record()};
    DesktopDevices devices_{runtime_, device_settings_from_env(), bluesound_sweep_settings(startup_passes_)};
    // The multicast DNS renderer browser and the folder picker's file servers.
    DesktopNetworkShares network_shares_{runtime_, network_shares_settings_from_env()};
    // The page's own folder browser, with share discovery's network rows.
    DiscoveryShareRows share_rows_{network_shares_.rows()};
    library::DirectoryBrowser directory_browser_{share_rows_, directory_browse_settings_from_env()};
    // The local API's routes; outlive the server.
    LocalApiRoutes routes_{runtime_, library_.file_access(), local_api_, transport_dispatch_, beacons_};
    proxy::LocalServer server_;
    // The boot task that starts the server: the canonical-port hand-over
    // may wait for another process, so it runs off the main thread.
    std::jthread server_boot_;
    std::mutex integrity_mutex_;
    bool staging_over_ = false;
    bool integrity_due_ = false;
    bool integrity_started_ = false;
    // Threads the setup step started (deferred window passes, the relay
    // bridge), joined on stop.
    std::vector<std::jthread> setup_threads_;
    // Renderers the transport monitor lost, shown through discovery's list;
    // made before playback, whose monitors call it.
    DiscoveryReachability reachability_{[this](const std::function<void(discovery::Discovery&)>& fn) {
        std::lock_guard lk(discovery_mutex_);
        if (discovery_) fn(*discovery_);
    }};
    // Built once the setup step has made the application state; the page
    // load handler reads it from the UI thread. Its commands are bound at
    // construction.
    CurrentPlayback playback_;
    // Network discovery, built by the setup step once the application state
    // and the page's handle exist; stopped before the handle goes away.
    std::unique_ptr<discovery::LanInterfaces> lan_;
    std::unique_ptr<discovery::DeviceStoreWriter> device_stores_;
    std::unique_ptr<discovery::PinnedAddresses> pinned_;
    std::unique_ptr<discovery::StaleInstanceReclaim> reclaim_;
    std::shared_ptr<renderers::RendererState> renderer_state_;
    std::unique_ptr<discovery::DiscoveryEventSink> discovery_events_;
    std::unique_ptr<transport::VolumePollMonitors> volume_polls_;
    std::unique_ptr<transport::SettingsFiles> settings_files_;
    std::unique_ptr<transport::RendererSettingsCommands>
        renderer_settings_;  // made with discovery_, under its mutex  // outlives discovery_, which starts
                             // polls
    std::mutex discovery_mutex_;  // guards the creation of discovery_ against command threads
    std::unique_ptr<discovery::Discovery> discovery_;
    // Playback taken out by its stop step, released once the runtime's tasks
    // that may hold it have ended.
    std::shared_ptr<DesktopPlayback> stopped_playback_;
    shell::SubsystemTable subsystems_;
};

}  // namespace velmora::app
