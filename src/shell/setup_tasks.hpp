#pragma once
// What the start-up setup step needs of the other subsystems (SetupHost,
// implemented by the application object), what it hands its tasks, and the
// values it keeps for others.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "relay/baton_bridge_wake.hpp"
#include "renderers/renderer_record.hpp"
#include "shell/app_state.hpp"
#include "shell/subsystems.hpp"

namespace velmora::commands {
class AppHandle;
}
namespace velmora::core {
class Runtime;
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

// Long-lived tasks, in the setup step's spawn order.
enum class SetupTask : std::uint8_t {
    ServiceStart,
    BluesoundDiscovery,
    MdnsBrowser,
    KeepAlive,
    FleetDiagnostics,
    Discovery,
    StartupManifestCheck,
    SourceHealthMonitor,
    UpdateIntegrityCheck,
    LibraryHealthCheck,
    PeriodicManifestCheck,
    WebviewCache,
    WebviewBootWatchdog,
    ScriptBootHeal,
    WebviewEnvTelemetry,
};
// The row name ("service_start", ...), as the setup trace shows it.
std::string_view setup_task_name(SetupTask task) noexcept;

// What the setup step needs of the other subsystems; the application object
// implements it. Every operation answers whether a subsystem of this program
// provides it (false, or nullopt, when none does); the setup step hands each
// absent one to the program's subsystem table (quiet for a subsystem not
// built yet, a fault for a built one) and goes on.
//
// Called on the main thread inside the setup step. A task must return at
// once: it starts its own work (a coroutine on the application's runtime or
// a thread the application object owns and joins).
class SetupHost {
  public:
    virtual ~SetupHost() = default;

    // The program's subsystems, in start order.
    virtual SubsystemTable& subsystems() = 0;

    virtual bool spawn_task(SetupTask, const SetupContext&) { return false; }
    // Takes a thread the setup step started; the host joins it on its way
    // out (after a stop request). Called on the setup step's thread.
    virtual void keep_thread(std::jthread thread) = 0;

    // accounts: true when a stale lock was removed
    virtual std::optional<bool> break_stale_refresh_lock() { return std::nullopt; }
    virtual bool set_auth_app_handle(commands::AppHandle&) { return false; }
    // Starts the keep-awake watchdog thread (once).
    virtual bool start_keep_awake_watchdog() { return false; }
    virtual bool mint_relay_token_at_start() { return false; }
    virtual bool set_relay_app_handle(commands::AppHandle&) { return false; }
    // The relay bridge runs on its own runtime (2 workers) on a thread the
    // setup step starts; run_relay_bridge blocks that thread.
    virtual bool has_relay_bridge() { return false; }
    // The application state's members that other subsystems own.
    virtual AppStateMembers app_state_members() { return {}; }
    // The receiver of the application's relay wake signal; nullopt when the
    // program has none.
    virtual std::optional<relay::WakeReceiver> take_baton_wake_receiver() { return std::nullopt; }
    virtual void run_relay_bridge(commands::AppHandle&, relay::WakeReceiver, core::Runtime&) {}
    // web-view boot health
    virtual bool emit_boot_status(commands::AppHandle&, std::string_view /*phase*/,
                                  std::string_view /*message*/) {
        return false;
    }
    virtual bool apply_webview_boot_retry_flag(commands::AppHandle&) { return false; }
    virtual bool install_process_failure_handler(commands::AppHandle&) { return false; }
    virtual bool start_frontend_freshness_tasks(commands::AppHandle&) { return false; }
    // stream proxy
    virtual bool set_proxy_event_handle(commands::AppHandle&) { return false; }
    virtual bool mint_transport_session_token(const std::array<std::uint8_t, 32>&) { return false; }
    virtual bool init_local_transport_spine(commands::AppHandle&) { return false; }
    // library
    virtual bool set_local_core_event_handle(commands::AppHandle&) { return false; }
    virtual bool load_boot_catalog_snapshot_at_setup(commands::AppHandle&, std::shared_ptr<AppStateLock>) {
        return false;
    }
    virtual bool trigger_boot_catalog_scan(commands::AppHandle&) { return false; }
    // library sources
    virtual bool set_nas_wake_handle(commands::AppHandle&) { return false; }
    virtual std::shared_ptr<void> new_source_health_state() { return nullptr; }
    virtual std::optional<bool> source_health_enabled() { return std::nullopt; }
    virtual std::optional<core::Result<std::size_t>> refresh_source_mount_status() { return std::nullopt; }
    // background service
    virtual std::optional<DaemonLivenessAnswer> probe_daemon_liveness() { return std::nullopt; }
    virtual bool set_update_integrity_app_handle(commands::AppHandle&) { return false; }
    // diagnostics
    virtual bool record_boot_health_ms(std::uint64_t) { return false; }
    // local output: true when the list changed
    virtual std::optional<bool> refresh_local_audio_renderers(AppStateLock&) { return std::nullopt; }
    virtual bool start_audio_device_poll(commands::AppHandle&) { return false; }
    // renderer publication
    virtual bool publish_renderers(const RendererEventSink&, AppStateLock&) { return false; }
};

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
std::function<void(std::uint64_t)> make_sources_change_callback(commands::AppHandle& app, SetupHost& host,
                                                                std::shared_ptr<FingerprintWatch> watch);
// The callback the tunnel calls with each new public address.
std::function<void(const std::string&)> make_tunnel_url_callback(commands::AppHandle& app);
// Row 7: refresh the library sources' mount status on the blocking pool;
// `host` outlives the runtime's tasks.
void spawn_source_mount_refresh(core::Runtime& runtime, SetupHost& host);

}  // namespace velmora::shell
