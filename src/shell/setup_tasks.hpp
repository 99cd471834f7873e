#pragma once
// Registration points of the start-up setup step. Each subsystem registers
// its operations and long-lived tasks here before the application is built;
// the setup step calls them in its fixed order. A point nobody registered is
// skipped (logged at debug level), so the program starts with whatever
// subsystems exist.
//
// Hooks run on the main thread inside the setup step. A task hook must
// return at once: it starts its own work (a coroutine on the application's runtime
// or a thread of its own) and is never awaited or cancelled.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "renderers/renderer_record.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "shell/app_state.hpp"

namespace velmora::commands {
class AppHandle;
}
namespace velmora::core {
class Runtime;
}
namespace velmora::relay {
class WakeReceiver;
}

namespace velmora::shell {

class AppStateLock;

// Renderer events to the page, built by the setup step over the app handle.
class RendererEventSink {
  public:
    explicit RendererEventSink(commands::AppHandle& app) : app_(app) {}
    void emit_renderers_updated(std::span<const renderers::Renderer> list) const;
    void emit_volume_changed(const core::Json& payload) const;
    void emit_discovery_status(const core::Json& payload) const;
    void emit_discovery_degraded(const core::Json& payload) const;

  private:
    commands::AppHandle& app_;
};

// What a task receives; copy what you need.
struct SetupContext {
    commands::AppHandle* app = nullptr;
    std::shared_ptr<AppStateLock> state;
    std::shared_ptr<RendererEventSink> sink;
    std::array<std::uint8_t, 32> stream_signing_secret{};
    std::shared_ptr<ProxySessions> proxy_sessions;
    std::shared_ptr<void> tunnel_process_slot;
};

struct DaemonLivenessAnswer {
    bool running = false;
    std::string source;  // lockfile, port_holder, ipc, http_instance
};

// Operations the setup step calls, by owner. Unset members are skipped.
struct SetupHooks {
    // accounts
    std::function<bool()> break_stale_refresh_lock;  // true when a stale lock was removed
    std::function<void(commands::AppHandle&)> set_auth_app_handle;
    std::function<void()> mint_relay_token_at_start;
    std::function<void(commands::AppHandle&)> set_relay_app_handle;
    // Runs the relay bridge on its own runtime (2 workers); blocks its thread.
    std::function<void(commands::AppHandle&, relay::WakeReceiver, core::Runtime&)> run_relay_bridge;
    // web-view boot health
    std::function<void(commands::AppHandle&, std::string_view phase, std::string_view message)>
        emit_boot_status;
    std::function<void(commands::AppHandle&)> apply_webview_boot_retry_flag;
    std::function<void(commands::AppHandle&)> install_process_failure_handler;
    std::function<void(commands::AppHandle&)> start_frontend_freshness_tasks;
    // stream proxy
    std::function<void(commands::AppHandle&)> set_proxy_event_handle;
    std::function<void(const std::array<std::uint8_t, 32>&)> mint_transport_session_token;
    std::function<void(commands::AppHandle&)> init_local_transport_spine;
    // library
    std::function<void(commands::AppHandle&)> set_local_core_event_handle;
    std::function<void(std::function<bool()>)> register_interactive_read_probe;
    std::function<bool()> interactive_reads_in_flight;
    std::function<void(commands::AppHandle&, std::shared_ptr<AppStateLock>)>
        load_boot_catalog_snapshot_at_setup;
    std::function<void(commands::AppHandle&)> trigger_boot_catalog_scan;
    // library sources
    std::function<void(commands::AppHandle&)> set_nas_wake_handle;
    std::function<std::shared_ptr<void>()> new_source_health_state;
    std::function<bool()> source_health_enabled;
    std::function<core::Result<std::size_t>()> refresh_source_mount_status;
    // window (shell)
    std::function<bool(commands::AppHandle&)> main_window_exists;
    std::function<void(commands::AppHandle&)> geometry_boot_immediate;
    std::function<void(commands::AppHandle&)> schedule_geometry_corrections;
    std::function<void(commands::AppHandle&)> install_window_open_guard;
    // background service
    std::function<DaemonLivenessAnswer()> probe_daemon_liveness;
    std::function<void(commands::AppHandle&)> set_update_integrity_app_handle;
    // diagnostics
    std::function<void(std::uint64_t)> record_boot_health_ms;
    // local output
    std::function<bool(AppStateLock&)> refresh_local_audio_renderers;  // true when the list changed
    std::function<void(commands::AppHandle&)> start_audio_device_poll;
    // renderer publication
    std::function<void(const RendererEventSink&, AppStateLock&)> publish_renderers;
};
SetupHooks& setup_hooks();

// Long-lived tasks, by row name, in the setup step's spawn order.
inline constexpr std::string_view kTaskServiceStart = "service_start";
inline constexpr std::string_view kTaskBluesoundDiscovery = "bluesound_discovery";
inline constexpr std::string_view kTaskMdnsBrowser = "mdns_browser";
inline constexpr std::string_view kTaskKeepAlive = "keep_alive";
inline constexpr std::string_view kTaskFleetDiagnostics = "fleet_diagnostics";
inline constexpr std::string_view kTaskDiscovery = "discovery";
inline constexpr std::string_view kTaskStartupManifestCheck = "startup_manifest_check";
inline constexpr std::string_view kTaskSourceHealthMonitor = "source_health_monitor";
inline constexpr std::string_view kTaskUpdateIntegrityCheck = "update_integrity_check";
inline constexpr std::string_view kTaskLibraryHealthCheck = "library_health_check";
inline constexpr std::string_view kTaskPeriodicManifestCheck = "periodic_manifest_check";
inline constexpr std::string_view kTaskWebviewCache = "webview_cache";
inline constexpr std::string_view kTaskWebviewBootWatchdog = "webview_boot_watchdog";
inline constexpr std::string_view kTaskScriptBootHeal = "script_boot_heal";
inline constexpr std::string_view kTaskWebviewEnvTelemetry = "webview_env_telemetry";

using SetupTask = std::function<void(const SetupContext&)>;
// First registration of a name wins. Errors: "unknown setup task `<name>`".
core::Status register_setup_task(std::string_view name, SetupTask task);

// Values the setup step keeps for others.
std::uint64_t app_boot_unix_ms() noexcept;
bool main_window_ever_seen() noexcept;
// Latch shared by the script-side boot heal task.
bool boot_heal_started_exchange() noexcept;

// Binds the front-end commands of the shell's state modules (keep-awake,
// update check, verified formats); the setup step calls it, once per process.
void bind_shell_state_commands();

// The order in which this process's setup step ran its points (names), for
// diagnostics and tests.
std::vector<std::string> setup_trace();

// A single-value channel for the library sources fingerprint; the monitor
// keeps receivers, the watcher's callback stores values.
class FingerprintWatch : public std::enable_shared_from_this<FingerprintWatch> {
  public:
    class Receiver {
      public:
        explicit Receiver(std::shared_ptr<FingerprintWatch> w);
        ~Receiver();
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        std::optional<std::uint64_t> value() const;

      private:
        std::shared_ptr<FingerprintWatch> w_;
    };
    // Stores and wakes only while a receiver exists; returns whether stored.
    bool send(std::uint64_t fingerprint);
    std::size_t receiver_count() const;

  private:
    mutable std::mutex mutex_;
    std::optional<std::uint64_t> value_;
    std::size_t receivers_ = 0;
};

// The callback the library sources watcher calls after each reload.
std::function<void(std::uint64_t)> make_sources_change_callback(commands::AppHandle& app,
                                                                std::shared_ptr<FingerprintWatch> watch);
// The callback the tunnel calls with each new public address.
std::function<void(const std::string&)> make_tunnel_url_callback(commands::AppHandle& app);
// Row 7: refresh the library sources' mount status on the blocking pool.
void spawn_source_mount_refresh(core::Runtime& runtime);

}  // namespace velmora::shell
