#pragma once
// The facts of the machine that decide whether the embedded web view can
// start and render, written to the diagnostic log (level "info", category
// "render"), never sent to the page:
//   - the runtime health report at every start (from the boot-retry
//     start-up step): is the web engine there, and which version;
//   - the render host environment, once per process, 3 s after setup;
//   - the web-view host runtime, right after: what the live web view of the
//     main window says about itself.
// On this platform the facts are the distribution's /etc/os-release, the
// WebKitGTK library loaded at run time, the first DRM card of
// /sys/class/drm with its kernel driver, and the environment variables that
// switch WebKitGTK's rendering.
//
// Owned by the desktop program's application object. The reports read
// small files; the task waits on runtime timers and the host probe's reply
// for at most 2 s, never on the UI thread.
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/timings.hpp"

namespace velmora::core {
class Runtime;
}
namespace velmora::platform::webview {
class WindowHost;
}

namespace velmora::webview_health {

inline constexpr const char* kEnvTelemetryTarget = "velmora_connector_core::webview_env_telemetry";

// Causes known for a web view whose navigation never started; the boot
// watchdog's decision report writes the same list.
inline constexpr std::array<std::string_view, 6> kNavigationNeverStartedTriggers = {
    "cloud_shell_deferred_watchdog_race",      "webview2_runtime_missing_or_corrupt",
    "webview2_process_failed_before_navigate", "profile_directory_locked",
    "offline_or_dns_after_navigate",           "gpu_reset_or_hw_accel_crash"};
core::Json navigation_never_started_triggers();

// Every member of `source` into `target` (same name: the source's value);
// nothing when either is not an object.
void merge_json_objects(core::Json& target, core::Json source);

// Where the facts are read; tests point them at files they make.
struct EnvSources {
    std::filesystem::path os_release = "/etc/os-release";
    std::filesystem::path drm = "/sys/class/drm";
    std::filesystem::path modules = "/sys/module";
    // An environment variable's value; nullopt when unset or not UTF-8.
    std::function<std::optional<std::string>(const char*)> env;
    // The web engine's run-time version text.
    std::function<std::string()> engine_version;
    // The web view's data folder (the app local data directory); nullopt
    // when it cannot be resolved.
    std::function<std::optional<std::filesystem::path>()> local_data_dir;
};

// The environment object: webview_engine, the facts found, and the
// likely_software_rendering verdict.
core::Json collect_render_environment(const EnvSources& sources);

struct EnvTelemetryTimings {
    core::Millis start_delay{3000};
    core::Millis probe_wait{2000};
};

class EnvTelemetry {
  public:
    EnvTelemetry(core::Runtime& runtime, EnvSources sources,
                 std::function<platform::webview::WindowHost*()> window_host, EnvTelemetryTimings t = {});
    EnvTelemetry(const EnvTelemetry&) = delete;
    EnvTelemetry& operator=(const EnvTelemetry&) = delete;

    // "[WebViewBoot] webview2_runtime_health"; once per start.
    void report_webview2_runtime_health();
    // Spawns env_telemetry_task on the runtime.
    void spawn_env_telemetry_task();
    boost::asio::awaitable<void> env_telemetry_task();
    void report_render_host_environment();
    boost::asio::awaitable<void> probe_webview_host();

  private:
    core::Runtime& runtime_;
    EnvSources sources_;
    std::function<platform::webview::WindowHost*()> window_host_;
    EnvTelemetryTimings t_;
    std::atomic<bool> render_env_logged_{false};
};

// The host probe's report for the main window's web view (UI thread).
core::Json webview_host_probe(platform::webview::WindowHost& host);

// The program's sources: the real files, the process environment, the
// loaded WebKitGTK and the given data folder.
EnvSources system_env_sources(std::function<std::optional<std::filesystem::path>()> local_data_dir);

}  // namespace velmora::webview_health
