#pragma once
// The desktop program's web-view boot health: the boot facts, boot status,
// boot paint, the cloud-shell launch, the boot watchdog and process-failure
// recovery, put together over the program's runtime, reload accounting,
// first-paint gate and support export. The application object owns one and
// answers the setup step's and the run routine's web-view points through it.
//
// Test switches, honoured only in builds made for testing
// (VELMORA_TESTING_BUILD):
//   VELMORA_TEST_NO_BOOT_ROAD=1: no cloud-shell launch (requests and the
//     fallback are dropped) and no boot watchdog, so that a test page stays;
//   VELMORA_TEST_CLOUD_SHELL_GRACE_MS=<ms>: the watchdog's grace after the
//     cloud-shell launch;
//   VELMORA_TEST_CACHE_CLEAR_WAIT_MS=<ms>: how long the launch's cache clear
//     is awaited (on a busy machine the web engine, still starting its
//     processes, answers later than the production wait).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/webview/choice_dialog.hpp"
#include "webview_health/boot_paint.hpp"
#include "webview_health/boot_state.hpp"
#include "webview_health/boot_status.hpp"
#include "webview_health/cloud_shell.hpp"
#include "webview_health/webview_boot_watchdog.hpp"
#include "webview_health/webview_process_recovery.hpp"

namespace velmora::commands {
class AppHandle;
class CommandBindings;
}  // namespace velmora::commands
namespace velmora::core {
class IdlePaintGate;
class Runtime;
}  // namespace velmora::core
namespace velmora::diagnostics {
class LogExporter;
}

namespace velmora::app {

// What the boot reports use of the web view's environment telemetry and
// cache clearing (none given: that step is left out).
struct DesktopWebviewPeers {
    // The runtime health report, run at setup with the boot-retry report.
    std::function<void()> report_runtime_health;
    // The deferred cache clear, awaited right before the cloud-shell launch.
    std::function<boost::asio::awaitable<void>()> apply_pending_webview_cache_clear;
    // The known causes of a navigation that never started.
    std::vector<std::string> navigation_never_started_triggers;
};

class DesktopWebview {
  public:
    DesktopWebview(core::Runtime& runtime, webview_health::WebviewReload& reload,
                   core::IdlePaintGate& paint_gate, diagnostics::LogExporter& log_export,
                   DesktopWebviewPeers peers = {});
    DesktopWebview(const DesktopWebview&) = delete;
    DesktopWebview& operator=(const DesktopWebview&) = delete;

    // webview_report_boot_paint.
    void bind_commands(commands::CommandBindings& bindings);

    // Run routine, early.
    void arm_boot_watchdog() { watchdog_.arm_boot_watchdog(); }
    // Setup step points.
    bool emit_boot_status(commands::AppHandle& app, std::string_view phase);
    void apply_webview_boot_retry_flag(commands::AppHandle& app);
    void install_process_failed_hook(commands::AppHandle& app);
    void spawn_boot_watchdog();
    void spawn_cloud_shell_fallback();
    // The stream proxy is ready.
    void request_cloud_shell_launch(std::string reason);
    // A web view's content process ended.
    void web_process_terminated(const std::string& label);

    bool relaunch_pending() const noexcept { return watchdog_.relaunch_pending(); }
    bool watchdog_fired() const noexcept { return watchdog_.watchdog_fired(); }

    webview_health::BootFlags& flags() noexcept { return flags_; }
    webview_health::BootPaint& paint() noexcept { return paint_; }
    webview_health::BootStatusEvents& boot_status() noexcept { return boot_status_; }
    webview_health::CloudShell& cloud_shell() noexcept { return cloud_shell_; }
    const webview_health::BootPaths& paths() const noexcept { return paths_; }

  private:
    // The window host, from the first handle that has one.
    void attach(commands::AppHandle& app);
    bool boot_road_off() const noexcept;

    core::Runtime& runtime_;
    webview_health::BootFlags flags_;
    webview_health::BootPaths paths_;
    platform::webview::GtkDialogs dialogs_;
    webview_health::BootStatusEvents boot_status_;
    webview_health::BootPaint paint_;
    webview_health::BootWatchdog watchdog_;
    webview_health::CloudShell cloud_shell_;
    webview_health::ProcessRecovery recovery_;
    bool attached_ = false;
};

}  // namespace velmora::app
