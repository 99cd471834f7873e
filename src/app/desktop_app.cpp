#include "app/desktop_app.hpp"

#include "app/daemon_commands.hpp"
#include "app/device_store_files.hpp"
#include "app/exclusive_commands.hpp"
#include "app/library_engine_services.hpp"
#include "discovery/renderer_publisher.hpp"

#include <strings.h>
#include <unistd.h>

#include "app/exit_threads.hpp"
#include "app/identity_commands.hpp"
#include "app/ipc_verify.hpp"
#include "app/remote_access_commands.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/log_commands.hpp"
#include "app/test_overrides.hpp"
#include "auth/auth_webview.hpp"
#include "commands/app_handle.hpp"
#include "commands/registry.hpp"
#include "context/application_context.hpp"
#include "core/boot_timing.hpp"
#include "core/clock.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/machine_id.hpp"
#include "core/paths.hpp"
#include "core/version.hpp"
#include "daemon/daemon_probe.hpp"
#include "diagnostics/notification.hpp"
#include "discovery/discovery.hpp"
#include "discovery/discovery_face.hpp"
#include "discovery/network_interfaces.hpp"
#include "discovery/page_events.hpp"
#include "discovery/renderer_snapshot.hpp"
#include "engine/db/local_library.hpp"
#include "engine/db/lock_liveness.hpp"
#include "proxy/boot_start.hpp"
#include "proxy/stream_host.hpp"
#include "proxy/tokens.hpp"
#include "proxy/transport_bootstrap.hpp"
#include "shell/app_state.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/device_state.hpp"
#include "shell/ipc_transport.hpp"
#include "shell/main_window_events.hpp"
#include "shell/power.hpp"
#include "shell/run.hpp"
#include "shell/setup_tasks.hpp"
#include "shell/window_host.hpp"
#include "upnp/control_url.hpp"
#include "webview_health/boot_notice_sink.hpp"
#include "webview_health/boot_state.hpp"
#include "webview_health/webview_boot_watchdog.hpp"

namespace velmora::app {
namespace asio = boost::asio;
namespace {
constexpr const char* kTarget = "velmora::app";

// The recovery's hand-over of the canonical port from a stale earlier copy.
class PeersReclaim final : public discovery::StaleInstanceReclaim {
  public:
    explicit PeersReclaim(InstancePeers& peers) : peers_(peers) {}
    void reclaim_stale_instance() override {
        peers_.reclaim_canonical_port(static_cast<std::uint32_t>(::getpid()));
    }

  private:
    InstancePeers& peers_;
};

// The discovery schedule; a testing build's program tests shorten the
// period and the back-off's cap of both the SSDP loop and the BluOS sweep.
discovery::DiscoveryTimings discovery_timings() {
    discovery::DiscoveryTimings t;
    override_millis_for_tests("VELMORA_TEST_DISCOVERY_PERIOD_MS", t.maintenance_period);
    override_millis_for_tests("VELMORA_TEST_DISCOVERY_BACKOFF_CAP_MS", t.direct_probe_backoff_cap);
    return t;
}
discovery::BluesoundDiscoveryTimings bluesound_discovery_timings() {
    discovery::BluesoundDiscoveryTimings t;
    override_millis_for_tests("VELMORA_TEST_DISCOVERY_PERIOD_MS", t.period);
    override_millis_for_tests("VELMORA_TEST_DISCOVERY_BACKOFF_CAP_MS", t.backoff_cap);
    return t;
}

}  // namespace

discovery::StartupPasses startup_passes_record() {
    return discovery::StartupPasses(core::support_dir() / "startup_searches.json");
}

discovery::BluesoundDiscoverySettings bluesound_sweep_settings(discovery::StartupPasses& passes) {
    auto s = discovery::bluesound_sweep_from_env();
    s.startup_passes = &passes;
    return s;
}

namespace {
class ShellPinnedAddresses final : public discovery::PinnedAddresses {
  public:
    std::vector<std::string> load_pinned_ips() override { return shell::load_pinned_ips(); }
    void pin_device_ip(const std::string& ip) override { shell::add_pinned_ip(ip); }
};
}  // namespace

DesktopApp::DesktopApp()
    : runtime_("velmora-rt", 4, 8),
      library_(runtime_, core::support_dir(), io_helpers_, library_engine_services(artwork_), artwork_,
               enrichment_owner_, DesktopLibraryTimings{.enrichment = enrichment_settings_from_environment()},
               {}, &paint_gate_, &service_control_),
      transport_dispatch_([this] { return playback_.get(); }),
      pacing_([this] {
          std::lock_guard lk(discovery_mutex_);
          return renderer_state_;
      }),
      server_(
          runtime_, proxy::ProxyServerConfig{},
          proxy::LocalServerPeers{
              .port_guard = &peers_,
              .instance_info = &peers_,
              .firewall = &service_proxy_peers_,
              .daemon_probe = &service_proxy_peers_,
              .aiff = &aiff_conversions_,
              .network_flac = &aiff_flac_,
              .fetch_watch = proxy::FetchWatchHooks{
                  .events = &proxy_page_events_,
                  .elevated_firewall_self_heal_applied =
                      [this] { return service_proxy_peers_.firewall_self_heal_applied(); },
                  .firewall_repair_state =
                      [this](const core::Json& payload) { firewall_.offer_firewall_repair(payload); },
                  .trigger_incident_upload =
                      [this](std::string_view trigger) { fleet_.trigger_incident_upload(trigger); },
                  .first_firewall_finding = [this] { return service_proxy_peers_.first_firewall_finding(); }},
              .routes = routes_.routes()}),
      lan_(std::make_unique<discovery::SystemLanInterfaces>()),
      device_stores_(std::make_unique<ShellDeviceStores>()),
      pinned_(std::make_unique<ShellPinnedAddresses>()),
      reclaim_(std::make_unique<PeersReclaim>(peers_)),
      settings_files_(std::make_unique<ShellSettingsFiles>()) {
    field_reports_ = std::make_shared<diagnostics::FieldReportRegistry>(
        runtime_,
        diagnostics::FieldReportSettings{.api_base_url =
                                             diagnostics::FleetSettings::from_environment().api_base_url},
        diagnostics::FieldReportPeers{.renderers =
                                          [this] {
                                              std::lock_guard lk(discovery_mutex_);
                                              return renderer_state_;
                                          },
                                      .auth_token = [] { return auth::load_auth_token(); },
                                      .machine_id = [] { return core::get_or_create_machine_id(); },
                                      .now_ms =
                                          [] {
                                              return static_cast<std::uint64_t>(
                                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now().time_since_epoch())
                                                      .count());
                                          }});
    list_subsystems();
    shell::bind_shell_commands(bindings_, keep_awake_, verified_formats_);
    library_.bind_commands(bindings_);
    bind_source_health_commands(bindings_, io_helpers_);
    bind_folder_picker_commands(bindings_, folder_picker_);
    bind_directory_browser_commands(bindings_, directory_browser_);
    bind_discovery_commands(
        bindings_, [this] { return current_discovery(); }, [this] { devices_.reset_bluesound_backoff(); });
    network_shares_.bind_commands(bindings_);
    playback_.bind_commands(bindings_);
    bind_renderer_settings_commands(bindings_, [this]() -> transport::RendererSettingsCommands* {
        std::lock_guard lk(discovery_mutex_);
        return renderer_settings_.get();
    });
    bind_transport_bridge_command(bindings_, bridge_);
    bind_ipc_transport_config_command(bindings_, server_, relay_token_, setup_record_);
    bind_auth_commands(bindings_, account_);
    bind_daemon_commands(bindings_, service_control_, daemon_client_, account_, tunnel_);
    bind_firewall_command(bindings_, firewall_);
    bind_identity_commands(bindings_);
    bind_remote_access_commands(bindings_,
                                RemoteAccessPeers{tunnel_, daemon_client_, service_control_, *lan_});
    bind_log_commands(bindings_, log_export_, [this] { return server_.port(); });
    webview_.bind_commands(bindings_);
}

namespace {
// The installed background service's version against this program's; the
// update-integrity heal is not part of this program, so its rung stays 0.
diagnostics::FleetVersionState desktop_version_state() {
    diagnostics::FleetVersionState v;
    v.connector_version = std::string(core::kVelmoraVersion);
    const auto exe = core::support_dir() / "velmora-service";
    std::error_code ec;
    v.service_version = std::filesystem::exists(exe, ec) ? daemon::probe_service_version(exe) : "0.0.0";
    v.versions_match = v.service_version != "0.0.0" && v.service_version == v.connector_version;
    return v;
}
}  // namespace

// The background service as the files show it: no request is sent to it.
commands::DaemonStatus DesktopApp::daemon_status_from_files() const {
    commands::DaemonStatus d;
    std::error_code ec;
    d.installed = std::filesystem::exists(core::support_dir() / "velmora-service", ec);
    if (auto pid = service_watch_.read_service_lock_pid();
        pid && service_watch_.is_pid_alive(*pid) && service_watch_.is_service_pid(*pid)) {
        d.running = true;
        d.pid = static_cast<std::uint32_t>(*pid);
    }
    return d;
}

diagnostics::LogExportHooks DesktopApp::log_export_hooks() {
    diagnostics::LogExportHooks hooks;
    hooks.version = std::string(core::kVelmoraVersion);
    hooks.notify = diagnostics::notify_user;
    hooks.snapshot = [this] {
        diagnostics::SupportBundleInput in;
        in.gui_version = std::string(core::kVelmoraVersion);
        const auto disk = update_integrity_.disk_version_snapshot();
        in.service_version = disk.service_version;
        in.versions_match = disk.versions_match;
        const auto heal = update_integrity_.last_heal_outcome();
        in.heal_rung_used = heal.heal_rung_used;
        in.heal_outcome = heal.banner_shown ? "banner" : "healed";
        std::shared_ptr<renderers::RendererState> renderers;
        {
            std::lock_guard lk(discovery_mutex_);
            renderers = renderer_state_;
        }
        in.renderer_snapshot = renderers ? discovery::renderer_snapshot_json(*renderers) : "[]";
        const auto port = server_.port();
        const bool healthy = diagnostics::local_file_server_healthy(port);
        in.health_snapshot = core::dump_compact(core::Json{{"daemon", daemon_status_from_files().to_value()},
                                                           {"primary_lan_ip", server_.primary_lan().read()},
                                                           {"proxy_healthy", healthy},
                                                           {"proxy_port", port}});
        return in;
    };
    hooks.sources = [this] {
        auto sources = diagnostics::default_bundle_sources();
        sources.scan_state = [this] {
            const auto d = daemon_status_from_files();
            return core::dump_compact(core::Json{
                {"daemon_installed", d.installed},
                {"daemon_pid", d.pid ? core::Json(*d.pid) : core::Json(nullptr)},
                {"daemon_running", d.running},
                {"scan_fleet_metrics", library_.scan().metrics().scan_metrics_snapshot().to_json()}});
        };
        return sources;
    };
    return hooks;
}

diagnostics::FleetFacts DesktopApp::fleet_facts() {
    diagnostics::FleetFacts f;
    f.host = [this] {
        return diagnostics::FleetHostInfo{.arch = diagnostics::host_arch(),
                                          .primary_lan_ip = server_.primary_lan().read(),
                                          .machine_id = core::get_or_create_machine_id(),
                                          .proxy_port = server_.port()};
    };
    f.versions = desktop_version_state;
    f.scan = [this]() -> std::optional<diagnostics::FleetScanFacts> {
        const auto m = library_.scan().metrics().scan_metrics_snapshot();
        if (!m.recorded) return std::nullopt;
        return diagnostics::FleetScanFacts{m.post_scan_gated_unstable, m.reconciliation_delta,
                                           m.parallel_workers, m.set_aside_count};
    };
    f.auth_health_status = [this] {
        return std::string(auth::auth_health_status_name(account_.health().current_auth_health().status));
    };
    f.auth_reauth_required_count = [this] { return account_.health().reauth_required_count(); };
    f.webview_reload_counts = [this] {
        std::map<std::string, std::uint64_t> out;
        for (const auto& [cause, n] : webview_reload_.webview_reload_cause_counts()) out.emplace(cause, n);
        return out;
    };
    f.webview_reload_session_total = [this] { return webview_reload_.webview_reload_session_total(); };
    return f;
}

bool DesktopApp::spawn_task(shell::SetupTask task, const shell::SetupContext& ctx) {
    switch (task) {
        case shell::SetupTask::ServiceStart:
            start_playback(ctx);
            server_boot_ =
                core::spawn_named_thread("proxy-boot", [this, ctx](std::stop_token) { start_server(ctx); });
            return true;
        case shell::SetupTask::KeepAlive:
            // Started before the discovery loop: it probes whatever gets registered.
            if (auto* d = ensure_discovery(ctx)) d->start_keepalive();
            return true;
        case shell::SetupTask::Discovery:
            if (auto* d = ensure_discovery(ctx)) d->start();
            return true;
        case shell::SetupTask::BluesoundDiscovery:
            start_bluesound_discovery(ctx);
            return true;
        case shell::SetupTask::MdnsBrowser:
            if (!ctx.state) return false;
            network_shares_.start_mdns_browser(ctx.state->lock_take_over()->renderer_state);
            return true;
        case shell::SetupTask::UpdateIntegrityCheck:
            integrity_check_when_staged(false);
            return true;
        case shell::SetupTask::StartupManifestCheck:
            asio::co_spawn(runtime_.io(), manifest_checks_.startup_manifest_check(), asio::detached);
            return true;
        case shell::SetupTask::PeriodicManifestCheck:
            asio::co_spawn(runtime_.io(), manifest_checks_.manifest_recheck_loop(), asio::detached);
            return true;
        case shell::SetupTask::FleetDiagnostics:
            fleet_.start();
            return true;
        case shell::SetupTask::LibraryHealthCheck:
            library_.health().spawn_health_check();
            return true;
        case shell::SetupTask::ScriptBootHeal:
            if (!ctx.app) return false;
            frontend_health_.arm_js_boot_heal(*ctx.app);
            return true;
        case shell::SetupTask::WebviewEnvTelemetry:
            if (ctx.app) frontend_health_.attach(*ctx.app);
            frontend_health_.env_telemetry().spawn_env_telemetry_task();
            return true;
        case shell::SetupTask::SourceHealthMonitor:
            if (ctx.app) source_health_events_.attach(*ctx.app);
            asio::co_spawn(runtime_.io(), source_health_monitor_.run(), asio::detached);
            return true;
        case shell::SetupTask::WebviewCache:
            webview_.spawn_cloud_shell_fallback();
            return true;
        case shell::SetupTask::WebviewBootWatchdog:
            webview_.spawn_boot_watchdog();
            return true;
        default:
            return false;
    }
}

void DesktopApp::list_subsystems() {
    using shell::Built;
    // Start order; each stop step runs in reverse.
    subsystems_.add({"io helpers", Built::Yes, {}, [this] { io_helpers_.stop(); }});
    subsystems_.add(
        {"keep-awake", Built::Yes, {"keep_awake_watchdog"}, [this] { keep_awake_.stop_watchdog(); }});
    subsystems_.add({"task runtime", Built::Yes, {}, [this] {
                         runtime_.stop();
                         // A task of the runtime may have held it (a probe past its bound).
                         stopped_playback_.reset();
                     }});
    subsystems_.add({"stream proxy",
                     Built::Yes,
                     {"set_proxy_event_handle", "mint_transport_session_token", "init_local_transport_spine",
                      "service_start"},
                     [this] {
                         if (server_boot_.joinable()) server_boot_.join();
                         server_.stop();
                     }});
    subsystems_.add(
        {"library",
         Built::Yes,
         {"set_local_core_event_handle", "set_nas_wake_handle", "load_boot_catalog_snapshot_at_setup",
          "library_health_check", "new_source_health_state", "refresh_source_mount_status"},
         // A scan on the blocking pool is asked to cancel, and its
         // background passes end and are joined, before the runtime stops;
         // a thumbnail backfill ends at its next album.
         [this] {
             library_.scan().stop();
             library_.thumb_backfill().stop();
             library_.cloud().stop();
         }});
    // Started after a scan when this program owns it; its task ends at its
    // next wait and its pool is joined before the library stops.
    subsystems_.add({"enrichment worker", Built::Yes, {}, [this] { library_.enrichment().stop(); }});
    subsystems_.add({"diagnostics", Built::Yes, {"record_boot_health_ms"}, {}});
    subsystems_.add({"playback", Built::Yes, {}, [this] {
                         // Taken out first: no command finds it from here on.
                         playback_.with([&](std::shared_ptr<DesktopPlayback>& playback) {
                             if (playback) {
                                 playback->stop_device_poll();
                                 // The group's kicks and drift monitor end while the runtime runs.
                                 playback->multizone_group().stop();
                             }
                             stopped_playback_ = std::move(playback);
                         });
                     }});
    subsystems_.add({"discovery", Built::Yes, {"discovery"}, [this] {
                         stop_discovery();
                         std::shared_ptr<renderers::RendererState> registry;
                         {
                             std::lock_guard lk(discovery_mutex_);
                             registry = renderer_state_;
                         }
                         if (registry) registry->stop_heal_loops();
                     }});
    subsystems_.add({"accounts", Built::Yes, {"break_stale_refresh_lock", "set_auth_app_handle"}, {}});
    subsystems_.add({"relay token", Built::Yes, {"mint_relay_token_at_start"}, {}});
    subsystems_.add({"deferred window passes", Built::Yes, {}, [this] {
                         for (auto& t : setup_threads_) t.request_stop();
                         setup_threads_.clear();
                     }});
    // This program's own tunnel client: the service-start task starts it when
    // no background service runs (a running service handles remote access),
    // the remote-access commands start and stop it. That task is joined first,
    // so no start comes after the stop.
    subsystems_.add({"remote access", Built::Yes, {}, [this] {
                         if (server_boot_.joinable()) server_boot_.join();
                         tunnel_.stop();
                     }});
    subsystems_.add({"relay bridge",
                     Built::Yes,
                     {"set_relay_app_handle", "run_relay_bridge", "take_baton_wake_receiver"},
                     [this] { relay_bridge_.stop(); }});
    subsystems_.add({"web-view boot health",
                     Built::Yes,
                     {"emit_boot_status:starting", "emit_boot_status:loading_interface",
                      "apply_webview_boot_retry_flag", "install_process_failure_handler",
                      "arm_webview_boot_watchdog", "webview_cache", "webview_boot_watchdog"},
                     {}});
    // Its tasks end with the runtime.
    subsystems_.add({"front-end freshness and web-view telemetry",
                     Built::Yes,
                     {"start_frontend_freshness_tasks", "script_boot_heal", "webview_env_telemetry"},
                     {}});
    // Its monitors and loop end before the runtime stops; a monitor that
    // discovery starts after this is refused.
    subsystems_.add({"BluOS devices", Built::Yes, {"bluesound_discovery"}, [this] { devices_.stop(); }});
    subsystems_.add(
        {"mDNS browser", Built::Yes, {"mdns_browser"}, [this] { network_shares_.stop_mdns_browser(); }});
    subsystems_.add({"network share discovery", Built::Yes, {}, [this] { network_shares_.stop(); }});
    // Its loops end before discovery stops.
    subsystems_.add({"renderer keep-alive", Built::Yes, {"keep_alive"}, [this] {
                         if (auto* d = current_discovery()) d->stop_keepalive();
                     }});
    subsystems_.add({"fleet diagnostics", Built::Yes, {"fleet_diagnostics"}, [this] { fleet_.stop(); }});
    subsystems_.add({"background service management", Built::Yes, {"probe_daemon_liveness"}, {}});
    subsystems_.add(
        {"release manifest checks", Built::Yes, {"startup_manifest_check", "periodic_manifest_check"}, {}});
    subsystems_.add({"source health monitor", Built::Yes, {"source_health_monitor"}, [this] {
                         source_health_monitor_.stop();
                         source_health_events_.detach();
                     }});
    subsystems_.add(
        {"update integrity", Built::Yes, {"set_update_integrity_app_handle", "update_integrity_check"}, {}});
    subsystems_.add({"local audio output",
                     Built::Yes,
                     {"refresh_local_audio_renderers", "publish_renderers", "start_audio_device_poll"},
                     {}});
}

bool DesktopApp::mint_transport_session_token(const std::array<std::uint8_t, 32>& secret) {
    // Once per process: a later call keeps the first token.
    server_.keys().mint_transport_session_token(secret);
    return true;
}

bool DesktopApp::record_boot_health_ms(std::uint64_t ms) {
    core::record_boot_health_ms(ms);
    return true;
}

bool DesktopApp::load_boot_catalog_snapshot_at_setup(commands::AppHandle& app,
                                                     std::shared_ptr<shell::AppStateLock> state) {
    library_.start_boot_library_machinery(*this, app, std::move(state));
    return true;
}

void DesktopApp::keep_thread(std::jthread thread) {
    setup_threads_.push_back(std::move(thread));
}

std::optional<shell::DaemonLivenessAnswer> DesktopApp::probe_daemon_liveness() {
    // The setup step waits for the answer (at most the probe's pauses and checks).
    auto live = asio::co_spawn(runtime_.io(), liveness_.probe_daemon_liveness(), asio::use_future).get();
    shell::DaemonLivenessAnswer answer;
    answer.running = live.running;
    if (live.source) answer.source = std::string(daemon::liveness_source_name(*live.source));
    return answer;
}

bool DesktopApp::set_update_integrity_app_handle(commands::AppHandle& app) {
    update_integrity_.set_app_handle(&app);
    firewall_.set_app_handle(&app);
    firewall_.set_prompt(&repair_prompt_);
    return true;
}

daemon::FirewallConfig DesktopApp::firewall_config() {
    daemon::FirewallConfig c;
    c.proxy_port = [this] { return server_.port(); };
    c.self_probe = [](std::uint16_t port) {
        auto lan = proxy::list_lan_ipv4_addresses();
        return !lan.empty() && proxy::self_probe_proxy_address(lan.front().first, port);
    };
    return c;
}

bool DesktopApp::set_local_core_event_handle(commands::AppHandle& app) {
    library_.engine().events().set_event_handle(app);
    return true;
}

bool DesktopApp::set_nas_wake_handle(commands::AppHandle& app) {
    library_.attach_nas_wake_page(app);
    return true;
}

bool DesktopApp::set_proxy_event_handle(commands::AppHandle& app) {
    proxy_page_events_.attach(app);
    return true;
}

shell::AppStateMembers DesktopApp::app_state_members() {
    return {.field_reports = field_reports_,
            .control_url_resolver_map = std::make_shared<upnp::ControlUrlResolverMap>()};
}

void DesktopApp::write_boot_catalog_snapshot(std::string_view reason) {
    library_.boot_snapshot().write_boot_catalog_snapshot_on_exit(reason);
}

void DesktopApp::release_own_locks() {
    engine::db::release_own_locks_on_shutdown(engine::db::local_core_db_path());
}

void DesktopApp::stop_page_event_sources() {
    stop_discovery();
    library_.engine().events().detach_event_handle();
    library_.detach_nas_wake_page();
    proxy_page_events_.detach();
    source_health_events_.detach();
}

std::optional<bool> DesktopApp::break_stale_refresh_lock() {
    return auth::break_stale_refresh_lock();
}

bool DesktopApp::set_auth_app_handle(commands::AppHandle& app) {
    account_.session().set_auth_app_handle(app);
    return true;
}

// Transport events held back while no page could take them; a page that
// loads while the account needs a new sign-in is told at once.
void DesktopApp::page_load(commands::AppHandle& app, const std::string& label, const std::string& url,
                           bool finished) {
    page_bootstrap_.handle_page_load(app, label, url, finished);
    if (!finished) return;
    account_.session().emit_auth_health(app);
    if (auto playback = playback_.get()) playback->engine().events().flush_pending_transport_events();
#ifdef VELMORA_TESTING_BUILD
    if (ipc_verify_enabled() && page_bootstrap_.trusted(url)) inject_ipc_verify_harness(app, label);
#endif
}

bool DesktopApp::init_local_transport_spine(commands::AppHandle& app) {
    commands::AppHandle* none = nullptr;
    spine_.compare_exchange_strong(none, &app);
    VLOG_INFO("velmora_connector_core::local_transport_http",
              "[LocalTransport] local transport spine ready (#248)");
    return true;
}

void DesktopApp::transport_page_load(commands::AppHandle& app, const std::string& label,
                                     const std::string& url, bool finished, bool admitted) {
    if (label == "main") main_page_admitted_.store(finished && admitted);
    if (!finished) return;
    constexpr const char* kTransportTarget = "velmora_connector_core::local_transport_http";
    if (!admitted) {
        // Origin only: a page address may carry tokens in its query.
        const auto scheme_end = url.find("://");
        const auto origin_end =
            scheme_end == std::string::npos ? std::string::npos : url.find_first_of("/?#", scheme_end + 3);
        VLOG_INFO(kTransportTarget, "[LocalTransport] transport globals withheld from page={}",
                  url.substr(0, origin_end));
        return;
    }
    if (!spine_active_logged_.exchange(true))
        VLOG_WARN(kTransportTarget, "[LocalTransport] local transport spine active — scheme={} (#514)",
                  "velmora-transport://localhost/invoke");
    auto* host = shell::window_host(app);
    if (!host) return;
    const std::string script = proxy::transport_bootstrap_script(
        server_.port(), server_.keys().transport_session_token(), core::get_or_create_machine_id(), "",
        context::configured_api_origin() + "/api/transport/relay");
    if (auto st = host->eval_script(label, script); !st)
        VLOG_WARN(kTransportTarget, "[LocalTransport] spine shim eval failed: {}", st.error().text());
    // The page leaves token refresh to this program.
    if (auto st = host->eval_script(label, auth::auth_refresh_hook_script()); !st)
        VLOG_WARN(auth::kAuthWebviewTarget, "[Auth:lifecycle] daemon refresh hook eval failed: {}",
                  st.error().text());
    else
        VLOG_INFO(auth::kAuthWebviewTarget, "[Auth:lifecycle] daemon-only refresh hook installed in WebView");
}

void DesktopApp::inject_transport_port(std::uint16_t port) {
    auto* app = spine_.load();
    if (!app || !main_page_admitted_.load()) return;
    if (auto* host = shell::window_host(*app); host && host->has_window("main"))
        (void)host->eval_script("main",
                                proxy::transport_port_script(port, server_.keys().transport_session_token()));
}

bool DesktopApp::transport_scheme_request(commands::AppHandle&, platform::webview::SchemeRequest& request,
                                          platform::webview::SchemeResponder& respond) {
    // The shell has admitted the request's Origin (when it sent one).
    std::string origin;
    for (const auto& [k, v] : request.headers)
        if (k.size() == 6 && strncasecmp(k.c_str(), "origin", 6) == 0 && v != "null") origin = v;
    scheme_.handle_transport_scheme_request(
        request.method, request.uri, std::move(request.body),
        [respond](proxy::SchemeReply reply) {
            platform::webview::SchemeResponse r;
            r.status = reply.status;
            r.content_type.clear();
            for (auto& [k, v] : reply.headers) {
                if (k == "Content-Type")
                    r.content_type = v;
                else
                    r.headers.emplace_back(std::move(k), std::move(v));
            }
            r.body = std::move(reply.body);
            respond(std::move(r));
        },
        origin);
    return true;
}

void DesktopApp::start_playback(const shell::SetupContext& ctx) {
    if (!ctx.app || !ctx.state) return;
    playback_.with([&](std::shared_ptr<DesktopPlayback>& playback) {
        if (!playback)
            playback = std::make_shared<DesktopPlayback>(
                *ctx.app, ctx.state, server_, get_volume_support_, library_.file_access(), verified_formats_,
                &source_health_view_, &share_remount_, devices_.playback_settings(), &keep_awake_,
                &event_relay_, [this](std::string_view trigger) { fleet_.trigger_incident_upload(trigger); },
                &reachability_);
        keep_awake_.set_exclusive_probe([weak = std::weak_ptr<DesktopPlayback>(playback)] {
            auto p = weak.lock();
            return p && p->exclusive().snapshot().is_playing;
        });
    });
}

std::optional<bool> DesktopApp::refresh_local_audio_renderers(shell::AppStateLock&) {
    return playback_.with([](std::shared_ptr<DesktopPlayback>& playback) -> std::optional<bool> {
        if (!playback) return std::nullopt;
        return playback->refresh_local_renderers();
    });
}

bool DesktopApp::publish_renderers(const shell::RendererEventSink&, shell::AppStateLock&) {
    std::lock_guard lk(discovery_mutex_);
    if (!discovery_) return false;
    discovery_->publisher().publish_renderers();
    return true;
}

bool DesktopApp::start_audio_device_poll(commands::AppHandle& app) {
    return playback_.with([&](std::shared_ptr<DesktopPlayback>& playback) {
        if (!playback) return false;
        playback->start_device_poll(app, [this] {
            std::lock_guard dl(discovery_mutex_);
            if (discovery_) discovery_->publisher().publish_renderers();
        });
        return true;
    });
}

DesktopApp::~DesktopApp() {
    stop();
}

void DesktopApp::start_server(const shell::SetupContext& ctx) {
    // The service is brought into line with this build before the proxy starts.
    std::optional<webview_health::BootNoticeSink> page;
    if (ctx.app) page.emplace(*ctx.app, webview_.boot_status(), shell::window_host(*ctx.app));
    const auto setup =
        asio::co_spawn(runtime_.io(), staging_.run_service_setup(page ? &*page : nullptr), asio::use_future)
            .get();
    integrity_check_when_staged(true);
    auto state = ctx.state;
    std::shared_ptr<proxy::TunnelUrlSlot> tunnel;
    if (state) tunnel = state->lock_take_over()->tunnel_url;
    std::uint16_t port =
        proxy::start_server_at_boot(server_, ctx.stream_signing_secret, ctx.proxy_sessions,
                                    tunnel ? tunnel : std::make_shared<proxy::TunnelUrlSlot>(), ctx.app);
    if (port == 0) {
        VLOG_WARN(kTarget, "[Proxy] local HTTP server not started at boot");
        return;
    }
    if (state) {
        if (auto g = state->lock_or_error()) (*g)->proxy_port = port;
    }
    inject_transport_port(port);
    webview_.request_cloud_shell_launch("transport-ready");
    core::write_diagnostic_event("info", "system", fmt::format("Proxy ready on port {}", port));
    core::mark_milestone_service_ready();
    asio::co_spawn(runtime_.io(), firewall_.offer_firewall_repair_at_startup(), asio::detached);
    if (tunnel && ctx.app) {
        if (auto st = start_boot_tunnel(tunnel_, setup.after_staging.running, port, tunnel, *ctx.app); !st)
            VLOG_INFO(kTarget, "[Setup] in-app tunnel not started: {}", st.error().text());
    }
}

void DesktopApp::integrity_check_when_staged(bool staging_over) {
    {
        std::lock_guard lk(integrity_mutex_);
        (staging_over ? staging_over_ : integrity_due_) = true;
        if (!staging_over_ || !integrity_due_ || integrity_started_) return;
        integrity_started_ = true;
    }
    asio::co_spawn(runtime_.io(), update_integrity_.run_startup_integrity_check(), asio::detached);
}

discovery::Discovery* DesktopApp::ensure_discovery(const shell::SetupContext& ctx) {
    if (auto* d = current_discovery()) return d;
    if (!ctx.app || !ctx.state) return nullptr;
    auto renderer_state = ctx.state->lock_take_over()->renderer_state;
    if (!renderer_state) return nullptr;
    {
        // Kept even without discovery: stop() ends its heal loops.
        std::lock_guard lk(discovery_mutex_);
        renderer_state_ = std::move(renderer_state);
    }
#ifdef VELMORA_TESTING_BUILD
    // Test switch: program tests run on a real network they must not search.
    if (const char* off = std::getenv("VELMORA_TEST_NO_DISCOVERY"); off && std::string_view(off) == "1")
        return nullptr;
#endif
    discovery_events_ = std::make_unique<discovery::PageDiscoveryEvents>(*ctx.app);
    volume_polls_ = std::make_unique<transport::VolumePollMonitors>(
        *ctx.app, get_volume_support_, devices_.poll_monitors(), devices_.raat(), [this]() -> std::uint64_t {
            // Every volume change holds the RAAT polls off for a moment.
            auto playback = playback_.get();
            return playback ? playback->volume().grace_until_ms() : 0;
        });
    std::lock_guard lk(discovery_mutex_);
    renderer_settings_ = std::make_unique<transport::RendererSettingsCommands>(
        *renderer_state_, *settings_files_, *device_stores_, *discovery_events_);
    upnp::DescriptionFetchOptions fetch;
    auto& raat_probe = devices_.raat_capability_probe(*renderer_state_);
    fetch.raat_probe = [&raat_probe](const std::string& ip, const std::string& name, const std::string& id,
                                     bool roon_ready) {
        return raat_probe.probe_raat_get_volume(ip, name, id, roon_ready);
    };
    discovery_ = std::make_unique<discovery::Discovery>(
        discovery::DiscoveryDeps{*renderer_state_, *discovery_events_, volume_polls_.get(), *device_stores_,
                                 *lan_, *pinned_, *reclaim_, runtime_, core::default_clock(), &raat_probe,
                                 bluos_probe_options(devices_.bluos()), &startup_passes_},
        discovery_timings(), std::move(fetch));
    return discovery_.get();
}

void DesktopApp::start_bluesound_discovery(const shell::SetupContext& ctx) {
    if (!ctx.app || !ctx.state) return;
#ifdef VELMORA_TESTING_BUILD
    if (const char* off = std::getenv("VELMORA_TEST_NO_DISCOVERY"); off && std::string_view(off) == "1")
        return;
#endif
    devices_.start_bluesound_discovery(*ctx.app, ctx.state->lock_take_over()->renderer_state, *lan_,
                                       bluesound_discovery_timings());
}

discovery::Discovery* DesktopApp::current_discovery() {
    std::lock_guard lk(discovery_mutex_);
    return discovery_.get();
}

void DesktopApp::stop_discovery() {
    if (discovery_) discovery_->stop();
}

void DesktopApp::run(int argc, char** argv) {
    const int code =
        shell::run(argc, argv, runtime_, dispatcher_, *this, *this, setup_record_, recent_window_events_);
    stop();
    write_threads_at_exit();
    std::fflush(nullptr);
    // Toolkit teardown is skipped: every thread of ours has ended.
    std::_Exit(code);
}

void DesktopApp::stop() {
    // Runs while the page's handle and the window host still exist (the run
    // routine's last step), so that nothing started here outlives what it
    // was handed. Once only.
    subsystems_.stop_all();
}

}  // namespace velmora::app
