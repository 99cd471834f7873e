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
#include "shell/app_state_lock.hpp"
#include "relay/baton_bridge_wake.hpp"
#include "shell/main_window_events.hpp"
#include "shell/power.hpp"
#include "shell/setup_tasks.hpp"
#include "shell/update_check.hpp"
#include "shell/verified_format_commands.hpp"

namespace velmora::shell {

SetupTask find_setup_task(std::string_view name);

namespace {

constexpr const char* kTarget = "velmora_connector_core";

std::atomic<std::uint64_t> g_boot_ms{0};
std::atomic<bool> g_boot_set{false};
std::atomic<bool> g_main_window_seen{false};
std::atomic<bool> g_boot_watchdog_started{false};
std::atomic<bool> g_boot_heal_started{false};
std::atomic<bool> g_audio_poll_started{false};
std::once_flag g_tls_once;
std::once_flag g_commands_once;

std::mutex g_trace_mutex;
std::vector<std::string> g_trace;

void trace(std::string_view point) {
    std::lock_guard lk(g_trace_mutex);
    g_trace.emplace_back(point);
}

// Calls a registered operation, or notes that nobody registered it.
template <class F, class... A>
bool call_hook(std::string_view name, const F& fn, A&&... args) {
    trace(name);
    if (!fn) {
        VLOG_DEBUG(kTarget, "[Setup] {}: no handler registered", name);
        return false;
    }
    fn(std::forward<A>(args)...);
    return true;
}

void spawn_task(std::string_view name, const SetupContext& ctx) {
    trace(name);
    auto task = find_setup_task(name);
    if (!task) {
        VLOG_DEBUG(kTarget, "[Setup] task {}: no handler registered", name);
        return;
    }
    try {
        task(ctx);
    } catch (const std::exception& e) {
        core::report_panic(std::string("setup task ") + std::string(name), e.what());
    }
}

void set_boot_time() {
    if (g_boot_set.exchange(true)) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    g_boot_ms.store(ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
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

void emit_boot_status(commands::AppHandle& app, std::string_view phase, std::string_view message) {
    call_hook(fmt::format("emit_boot_status:{}", phase), setup_hooks().emit_boot_status, app, phase, message);
}

}  // namespace

void bind_shell_state_commands() {
    std::call_once(g_commands_once, [] {
        bind_keep_awake_commands();
        bind_update_check_commands();
        bind_verified_format_commands();
    });
}

std::uint64_t app_boot_unix_ms() noexcept {
    return g_boot_ms.load();
}
bool main_window_ever_seen() noexcept {
    return g_main_window_seen.load();
}
bool boot_heal_started_exchange() noexcept {
    return g_boot_heal_started.exchange(true);
}

std::vector<std::string> setup_trace() {
    std::lock_guard lk(g_trace_mutex);
    return g_trace;
}

void setup(commands::AppHandle& app, core::Runtime& runtime) {
    const auto started = std::chrono::steady_clock::now();
    auto& hooks = setup_hooks();
    bind_shell_state_commands();

    // 1
    trace("boot_time");
    set_boot_time();
    // 2
    trace("break_stale_refresh_lock");
    if (hooks.break_stale_refresh_lock && hooks.break_stale_refresh_lock())
        VLOG_ERROR(kTarget, "[Auth:lifecycle] boot broke stale auth.refresh.lock before any write");
    // 3, 4
    emit_boot_status(app, "starting", "Starting…");
    call_hook("set_auth_app_handle", hooks.set_auth_app_handle, app);
    // 5
    trace("keep_awake_watchdog");
    try {
        start_keep_awake_watchdog();
    } catch (const std::system_error&) {
        throw std::runtime_error("failed to spawn thread");
    }
    // 6, 7, 8
    call_hook("set_proxy_event_handle", hooks.set_proxy_event_handle, app);
    call_hook("set_local_core_event_handle", hooks.set_local_core_event_handle, app);
    call_hook("set_nas_wake_handle", hooks.set_nas_wake_handle, app);
    call_hook("register_interactive_read_probe", hooks.register_interactive_read_probe,
              std::function<bool()>([] {
                  auto& in_flight = setup_hooks().interactive_reads_in_flight;
                  return in_flight && in_flight();
              }));
    // 9
    trace("renderer_event_sink");
    auto sink = std::make_shared<RendererEventSink>(app);
    // 10
    trace("load_device_stores");
    std::shared_ptr<AppStateLock> state = load_device_stores();
    app.manage("AppStateLock", state);
    {
        // The registry pushes its own events and starts its heal loop.
        auto registry = state->lock_or_terminate()->renderer_state;
        registry->emit = [&app](std::string_view event, const core::Json& payload) {
            app.emit(event, payload);
        };
        registry->spawn = [](std::function<void()> job) {
            core::spawn_named_thread("renderer-heal", [job = std::move(job)](std::stop_token) {
                job();
            }).detach();
        };
    }
    // 11
    emit_boot_status(app, "loading_interface", "Loading interface…");
    // 12
    trace("main_window");
    if (hooks.main_window_exists && hooks.main_window_exists(app)) {
        g_main_window_seen.store(true);
        call_hook("geometry_boot_immediate", hooks.geometry_boot_immediate, app);
        call_hook("schedule_geometry_corrections", hooks.schedule_geometry_corrections, app);
        call_hook("install_window_open_guard", hooks.install_window_open_guard, app);
    }
    // 13
    call_hook("apply_webview_boot_retry_flag", hooks.apply_webview_boot_retry_flag, app);
    // 14
    SetupContext ctx;
    ctx.app = &app;
    ctx.state = state;
    ctx.sink = sink;
    spawn_task(kTaskWebviewCache, ctx);
    if (!g_boot_watchdog_started.exchange(true)) spawn_task(kTaskWebviewBootWatchdog, ctx);
    if (!boot_heal_started_exchange()) spawn_task(kTaskScriptBootHeal, ctx);
    spawn_task(kTaskWebviewEnvTelemetry, ctx);
    // 15
    call_hook("load_boot_catalog_snapshot_at_setup", hooks.load_boot_catalog_snapshot_at_setup, app, state);
    // 16: each lock only copies one value; a poisoned state this early is a broken start.
    trace("copy_proxy_sessions_and_secret");
    std::shared_ptr<ProxySessions> proxy_sessions;
    {
        auto g = state->lock_or_terminate();
        proxy_sessions = g->proxy_sessions;
    }
    std::array<std::uint8_t, 32> secret;
    {
        auto g = state->lock_or_terminate();
        secret = g->stream_signing_secret;
    }
    call_hook("mint_transport_session_token", hooks.mint_transport_session_token, secret);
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
        if (hooks.probe_daemon_liveness)
            live = hooks.probe_daemon_liveness();
        else
            VLOG_DEBUG(kTarget, "[Setup] probe_daemon_liveness: no handler registered");
        core::Json data = core::Json::object();
        data["running"] = live.running;
        data["source"] = live.running ? live.source : std::string("none");
        core::write_diagnostic_event(
            "info", "system", std::string("Daemon status: ") + (live.running ? "running" : "not running"),
            data);
        if (live.running)
            VLOG_INFO(kTarget, "[Setup] daemon is running — skipping tunnel (daemon handles remote access)");
    }
    // 19, 20
    ctx.stream_signing_secret = secret;
    ctx.proxy_sessions = proxy_sessions;
    ctx.tunnel_process_slot = app.state<void>(kTunnelProcessSlotName);
    spawn_task(kTaskServiceStart, ctx);
    spawn_task(kTaskBluesoundDiscovery, ctx);
    spawn_task(kTaskMdnsBrowser, ctx);
    spawn_task(kTaskKeepAlive, ctx);
    spawn_task(kTaskFleetDiagnostics, ctx);
    spawn_task(kTaskDiscovery, ctx);
    // 21
    call_hook("install_process_failure_handler", hooks.install_process_failure_handler, app);
    // 22
    trace("source_mount_refresh");
    spawn_source_mount_refresh(runtime);
    spawn_task(kTaskStartupManifestCheck, ctx);
    // 23
    trace("source_health_state");
    if (hooks.new_source_health_state) app.manage("SourceHealth", hooks.new_source_health_state());
    // 24, 25
    call_hook("init_local_transport_spine", hooks.init_local_transport_spine, app);
    call_hook("mint_relay_token_at_start", hooks.mint_relay_token_at_start);
    // 26
    trace("tls_provider");
    std::call_once(g_tls_once, [] { OPENSSL_init_ssl(0, nullptr); });
    // 27
    call_hook("set_relay_app_handle", hooks.set_relay_app_handle, app);
    // 28, 29
    trace("baton_bridge");
    {
        auto [sender, receiver] = relay::make_wake_channel();
        relay::install_baton_wake_sender(std::move(sender));
        if (auto run = hooks.run_relay_bridge) {
            VLOG_WARN("velmora_connector_core::baton_bridge",
                      "[BATON] transport relay bridge starting (#248 — remote/sync; local play independent)");
            try {
                std::thread([run, &app, receiver = std::move(receiver)]() mutable {
                    core::set_thread_name("velmora-baton-bridge");
                    try {
                        core::Runtime rt("baton-bridge-rt", 2, 1);
                        run(app, std::move(receiver), rt);
                    } catch (const std::exception& e) {
                        core::report_panic("velmora-baton-bridge", e.what());
                    }
                }).detach();
            } catch (const std::system_error&) {
                throw std::runtime_error("spawn baton bridge thread");
            }
        } else {
            VLOG_DEBUG(kTarget, "[Setup] run_relay_bridge: no handler registered");
        }
    }
    // 30
    trace("source_health_monitor");
    if (!hooks.source_health_enabled || hooks.source_health_enabled()) {
        spawn_task(kTaskSourceHealthMonitor, ctx);
    } else {
        VLOG_INFO(kTarget, "[SourceHealth] monitor disabled (VELMORA_SOURCE_HEALTH=0)");
        call_hook("record_boot_health_ms", hooks.record_boot_health_ms, std::uint64_t{0});
    }
    // 31, 32
    call_hook("set_update_integrity_app_handle", hooks.set_update_integrity_app_handle, app);
    spawn_task(kTaskUpdateIntegrityCheck, ctx);
    spawn_task(kTaskLibraryHealthCheck, ctx);
    // 33
    trace("local_audio_renderers");
    if (auto managed = app.state<AppStateLock>("AppStateLock");
        managed && hooks.refresh_local_audio_renderers) {
        RendererEventSink second(app);
        if (hooks.refresh_local_audio_renderers(*managed) && hooks.publish_renderers)
            hooks.publish_renderers(second, *managed);
    }
    // 34
    trace("audio_device_poll");
    if (hooks.start_audio_device_poll && !g_audio_poll_started.exchange(true))
        hooks.start_audio_device_poll(app);
    // 35, 36
    spawn_task(kTaskPeriodicManifestCheck, ctx);
    call_hook("start_frontend_freshness_tasks", hooks.start_frontend_freshness_tasks, app);
    // 37
    trace("done");
    std::string steps;
    for (const auto& point : setup_trace()) steps += (steps.empty() ? "" : ",") + point;
    VLOG_INFO(
        kTarget, "[Setup] setup step complete in {} ms: {}",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count(),
        steps);
}

}  // namespace velmora::shell
