#include "shell/setup.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "commands/app_handle.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "relay/baton_bridge_wake.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/main_window_events.hpp"
#include "shell/setup_tasks.hpp"
#include "shell/update_check.hpp"
#include "shell/verified_format_commands.hpp"
#include "shell/window_geometry.hpp"
#include "shell/window_host.hpp"
#include "shell/window_reuse.hpp"

namespace velmora::shell {

namespace {

constexpr const char* kTarget = "velmora_connector_core";

std::once_flag g_tls_once;  // OpenSSL's own initialisation is per process

// Traces a point and tells the host's table when nobody provides it; returns `present`.
bool point(SetupRecord& record, SetupHost& host, std::string_view name, bool present) {
    record.add_trace(name);
    if (!present) host.subsystems().note_absent(name);
    return present;
}

void spawn_task(SetupRecord& record, SetupHost& host, SetupTask task, const SetupContext& ctx) {
    const auto name = setup_task_name(task);
    record.add_trace(name);
    try {
        if (!host.spawn_task(task, ctx)) host.subsystems().note_absent(name);
    } catch (const std::exception& e) {
        core::report_panic(std::string("setup task ") + std::string(name), e.what());
    }
}

constexpr const char* arch_name() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

void emit_boot_status(SetupRecord& record, SetupHost& host, commands::AppHandle& app, std::string_view phase,
                      std::string_view message) {
    point(record, host, fmt::format("emit_boot_status:{}", phase),
          host.emit_boot_status(app, phase, message));
}

// The setup step as it goes: what it was given, and what earlier steps
// made for later ones. Each step below is one stretch of the start order.
class SetupSteps {
  public:
    SetupSteps(commands::AppHandle& app, core::Runtime& runtime, SetupHost& host, SetupRecord& record)
        : app(app), runtime(runtime), host(host), record(record) {}
    void boot_and_handles();
    void application_state();
    void main_window();
    void webview_tasks();
    void snapshot_and_token();
    void banner_and_daemon();
    void service_tasks();
    void transport_and_relay();
    void health_and_integrity();
    void local_audio_and_freshness();
    void done();

  private:
    void trace(std::string_view name) { record.add_trace(name); }
    bool point(std::string_view name, bool present) { return shell::point(record, host, name, present); }
    void absent(std::string_view name) { host.subsystems().note_absent(name); }

    commands::AppHandle& app;
    core::Runtime& runtime;
    SetupHost& host;
    SetupRecord& record;
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::shared_ptr<RendererEventSink> sink;
    std::shared_ptr<AppStateLock> state;
    SetupContext ctx;
    std::shared_ptr<ProxySessions> proxy_sessions;
    std::array<std::uint8_t, 32> secret{};
};

// Boot time, the stale refresh lock, the first boot status and the page handles of the subsystems.
void SetupSteps::boot_and_handles() {
    // 1
    trace("boot_time");
    record.set_boot_time();
    // 2
    trace("break_stale_refresh_lock");
    if (auto broke = host.break_stale_refresh_lock(); !broke)
        absent("break_stale_refresh_lock");
    else if (*broke)
        VLOG_ERROR(kTarget, "[Auth:lifecycle] boot broke stale auth.refresh.lock before any write");
    // 3, 4
    emit_boot_status(record, host, app, "starting", "Starting…");
    point("set_auth_app_handle", host.set_auth_app_handle(app));
    // 5
    try {
        point("keep_awake_watchdog", host.start_keep_awake_watchdog());
    } catch (const std::system_error&) {
        throw std::runtime_error("failed to spawn thread");
    }
    // 6, 7, 8
    point("set_proxy_event_handle", host.set_proxy_event_handle(app));
    point("set_local_core_event_handle", host.set_local_core_event_handle(app));
    point("set_nas_wake_handle", host.set_nas_wake_handle(app));
}

// The renderer event sink and the application state loaded from the device stores.
void SetupSteps::application_state() {
    // 9
    trace("renderer_event_sink");
    sink = std::make_shared<RendererEventSink>(app);
    // 10
    trace("load_device_stores");
    state = load_device_stores(host.app_state_members());
    app.manage("AppStateLock", state);
    {
        // The registry pushes its own events; it runs and joins its own heal loops.
        auto registry = state->lock_or_terminate()->renderer_state;
        registry->emit = [&app = app](std::string_view event, const core::Json& payload) {
            app.emit(event, payload);
        };
    }
}

// The main window's boot pass, its deferred geometry passes and the window-open guard.
void SetupSteps::main_window() {
    // 11
    emit_boot_status(record, host, app, "loading_interface", "Loading interface…");
    // 12
    trace("main_window");
    if (auto* window = window_host(app); window && window->has_window("main")) {
        record.note_main_window();
        trace("geometry_boot_immediate");
        run_geometry_pass(*window, "main", "boot-immediate");
        trace("schedule_geometry_corrections");
        host.keep_thread(start_deferred_geometry_passes(*window, "main"));
        trace("install_window_open_guard");
        install_window_open_guard(app);
    }
    // 13
    point("apply_webview_boot_retry_flag", host.apply_webview_boot_retry_flag(app));
}

// The web view's tasks.
void SetupSteps::webview_tasks() {
    // 14
    ctx.app = &app;
    ctx.state = state;
    ctx.sink = sink;
    spawn_task(record, host, SetupTask::WebviewCache, ctx);
    if (!record.boot_watchdog_started_exchange())
        spawn_task(record, host, SetupTask::WebviewBootWatchdog, ctx);
    if (!record.boot_heal_started_exchange()) spawn_task(record, host, SetupTask::ScriptBootHeal, ctx);
    spawn_task(record, host, SetupTask::WebviewEnvTelemetry, ctx);
}

// The boot catalog snapshot, the proxy sessions and the transport session token.
void SetupSteps::snapshot_and_token() {
    // 15
    point("load_boot_catalog_snapshot_at_setup", host.load_boot_catalog_snapshot_at_setup(app, state));
    // 16: each lock only copies one value; a poisoned state this early is a broken start.
    trace("copy_proxy_sessions_and_secret");
    {
        auto g = state->lock_or_terminate();
        proxy_sessions = g->proxy_sessions;
    }
    {
        auto g = state->lock_or_terminate();
        secret = g->stream_signing_secret;
    }
    point("mint_transport_session_token", host.mint_transport_session_token(secret));
}

// The start banner and the background service's liveness.
void SetupSteps::banner_and_daemon() {
    // 17
    trace("start_banner");
    {
        core::Json data = core::Json::object();
        data["version"] = std::string(kRunningVersion);
        data["os"] = "linux";
        data["arch"] = arch_name();
        core::write_diagnostic_event(
            "info", "system",
            fmt::format("Velmora Connector started — v{} on linux {}", kRunningVersion, arch_name()), data);
    }
    // 18
    trace("probe_daemon_liveness");
    {
        DaemonLivenessAnswer live;
        if (auto answer = host.probe_daemon_liveness())
            live = *answer;
        else
            absent("probe_daemon_liveness");
        core::Json data = core::Json::object();
        data["running"] = live.running;
        data["source"] = live.running ? live.source : std::string("none");
        core::write_diagnostic_event(
            "info", "system", std::string("Daemon status: ") + (live.running ? "running" : "not running"),
            data);
        if (live.running)
            VLOG_INFO(kTarget, "[Setup] daemon is running — skipping tunnel (daemon handles remote access)");
    }
}

// The service tasks, the process failure handler, the source mount refresh and the source health state.
void SetupSteps::service_tasks() {
    // 19, 20
    ctx.stream_signing_secret = secret;
    ctx.proxy_sessions = proxy_sessions;
    ctx.tunnel_process_slot = app.state<void>(kTunnelProcessSlotName);
    spawn_task(record, host, SetupTask::ServiceStart, ctx);
    spawn_task(record, host, SetupTask::BluesoundDiscovery, ctx);
    spawn_task(record, host, SetupTask::MdnsBrowser, ctx);
    spawn_task(record, host, SetupTask::KeepAlive, ctx);
    spawn_task(record, host, SetupTask::FleetDiagnostics, ctx);
    spawn_task(record, host, SetupTask::Discovery, ctx);
    // 21
    point("install_process_failure_handler", host.install_process_failure_handler(app));
    // 22
    trace("source_mount_refresh");
    spawn_source_mount_refresh(runtime, host);
    spawn_task(record, host, SetupTask::StartupManifestCheck, ctx);
    // 23
    trace("source_health_state");
    if (auto health = host.new_source_health_state())
        app.manage("SourceHealth", std::move(health));
    else
        absent("new_source_health_state");
}

// The local transport spine, the relay token, TLS and the relay bridge.
void SetupSteps::transport_and_relay() {
    // 24, 25
    point("init_local_transport_spine", host.init_local_transport_spine(app));
    point("mint_relay_token_at_start", host.mint_relay_token_at_start());
    // 26
    trace("tls_provider");
    std::call_once(g_tls_once, [] { OPENSSL_init_ssl(0, nullptr); });
    // 27
    point("set_relay_app_handle", host.set_relay_app_handle(app));
    // 28, 29
    trace("baton_bridge");
    {
        auto taken = host.take_baton_wake_receiver();
        if (!taken) absent("take_baton_wake_receiver");
        // Without the application's signal the bridge gets a closed channel.
        relay::WakeReceiver receiver = taken ? std::move(*taken) : relay::make_wake_channel().second;
        if (host.has_relay_bridge()) {
            VLOG_WARN("velmora_connector_core::baton_bridge",
                      "[BATON] transport relay bridge starting (#248 — remote/sync; local play independent)");
            try {
                host.keep_thread(core::spawn_named_thread(
                    "velmora-baton-bridge",
                    [&host = host, &app = app, receiver = std::move(receiver)](std::stop_token) mutable {
                        core::Runtime rt("baton-bridge-rt", 2, 1);
                        host.run_relay_bridge(app, std::move(receiver), rt);
                    }));
            } catch (const std::system_error&) {
                throw std::runtime_error("spawn baton bridge thread");
            }
        } else {
            absent("run_relay_bridge");
        }
    }
}

// The source health monitor, the update integrity check and the library health check.
void SetupSteps::health_and_integrity() {
    // 30
    trace("source_health_monitor");
    if (host.source_health_enabled().value_or(true)) {
        spawn_task(record, host, SetupTask::SourceHealthMonitor, ctx);
    } else {
        VLOG_INFO(kTarget, "[SourceHealth] monitor disabled (VELMORA_SOURCE_HEALTH=0)");
        point("record_boot_health_ms", host.record_boot_health_ms(0));
    }
    // 31, 32
    point("set_update_integrity_app_handle", host.set_update_integrity_app_handle(app));
    spawn_task(record, host, SetupTask::UpdateIntegrityCheck, ctx);
    spawn_task(record, host, SetupTask::LibraryHealthCheck, ctx);
}

// Local audio renderers, the audio device poll, the periodic manifest check and the freshness tasks.
void SetupSteps::local_audio_and_freshness() {
    // 33
    trace("local_audio_renderers");
    if (auto managed = app.state<AppStateLock>("AppStateLock")) {
        RendererEventSink second(app);
        if (auto changed = host.refresh_local_audio_renderers(*managed); !changed)
            absent("refresh_local_audio_renderers");
        else if (*changed && !host.publish_renderers(second, *managed))
            absent("publish_renderers");
    }
    // 34
    trace("audio_device_poll");
    if (!record.audio_poll_started_exchange() && !host.start_audio_device_poll(app)) {
        record.clear_audio_poll_started();
        absent("start_audio_device_poll");
    }
    // 35, 36
    spawn_task(record, host, SetupTask::PeriodicManifestCheck, ctx);
    point("start_frontend_freshness_tasks", host.start_frontend_freshness_tasks(app));
}

// The trace, and the subsystems not built yet, once.
void SetupSteps::done() {
    // 37
    trace("done");
    host.subsystems().log_not_built_once();
    std::string steps;
    for (const auto& step : record.trace()) steps += (steps.empty() ? "" : ",") + step;
    VLOG_INFO(
        kTarget, "[Setup] setup step complete in {} ms: {}",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count(),
        steps);
}

}  // namespace

void SetupRecord::set_boot_time() {
    if (boot_set_.exchange(true)) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    boot_ms_.store(ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
}

void SetupRecord::add_trace(std::string_view point) {
    std::lock_guard lk(trace_mutex_);
    trace_.emplace_back(point);
}

std::vector<std::string> SetupRecord::trace() const {
    std::lock_guard lk(trace_mutex_);
    return trace_;
}

void setup(commands::AppHandle& app, core::Runtime& runtime, SetupHost& host, SetupRecord& record) {
    SetupSteps steps(app, runtime, host, record);
    steps.boot_and_handles();
    steps.application_state();
    steps.main_window();
    steps.webview_tasks();
    steps.snapshot_and_token();
    steps.banner_and_daemon();
    steps.service_tasks();
    steps.transport_and_relay();
    steps.health_and_integrity();
    steps.local_audio_and_freshness();
    steps.done();
}

}  // namespace velmora::shell
