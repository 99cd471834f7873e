#include "app/desktop_webview.hpp"

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/test_overrides.hpp"
#include "commands/app_handle.hpp"
#include "commands/registry.hpp"
#include "context/application_context.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "diagnostics/log_export.hpp"
#include "shell/run.hpp"
#include "shell/window_host.hpp"

namespace velmora::app {
namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "velmora::app";

webview_health::BootWatchdogTimings watchdog_timings() {
    webview_health::BootWatchdogTimings t;
    override_millis_for_tests("VELMORA_TEST_CLOUD_SHELL_GRACE_MS", t.cloud_shell_grace);
    return t;
}

webview_health::CloudShellTimings cloud_shell_timings() {
    webview_health::CloudShellTimings t;
    override_millis_for_tests("VELMORA_TEST_CACHE_CLEAR_WAIT_MS", t.cache_clear_wait);
    return t;
}
}  // namespace

DesktopWebview::DesktopWebview(core::Runtime& runtime, webview_health::WebviewReload& reload,
                               core::IdlePaintGate& paint_gate, diagnostics::LogExporter& log_export,
                               DesktopWebviewPeers peers)
    : runtime_(runtime),
      paths_(shell::app_local_data_dir(context::configured_identifier())),
      paint_(flags_, paint_gate),
      watchdog_(runtime, flags_, reload, paths_, dialogs_, webview_health::own_arguments(),
                webview_health::BootWatchdogPeers{
                    .current_exe = webview_health::own_executable,
                    .spawn = webview_health::spawn_detached,
                    .export_logs = [&log_export] { return log_export.export_logs(); },
                    .export_folder = [&log_export]() -> std::optional<std::filesystem::path> {
                        auto folder = log_export.export_folder();
                        return folder ? std::optional(*folder) : std::nullopt;
                    },
                    .navigation_never_started_triggers = peers.navigation_never_started_triggers,
                    .report_runtime_health = peers.report_runtime_health,
                    .apply_pending_webview_cache_clear = peers.apply_pending_webview_cache_clear},
                watchdog_timings()),
      cloud_shell_(
          runtime, flags_, webview_health::CloudShellSettings::from_environment(),
          [this](const std::string& address) { return watchdog_.record_cloud_shell_launch(address); },
          cloud_shell_timings()),
      recovery_(runtime, reload, dialogs_, webview_health::ProcessRecoverySettings::from_environment()) {}

void DesktopWebview::bind_commands(commands::CommandBindings& bindings) {
    auto st = bindings.bind(
        "webview_report_boot_paint",
        [this](const commands::CallArgs& a, commands::CallContext&) -> commands::CommandResult {
            paint_.webview_report_boot_paint(a.get<std::string>("reason"), a.opt<core::Json>("data"));
            return nullptr;
        });
    if (!st) VLOG_WARN(kTarget, "[Setup] {}", st.error().message);
}

bool DesktopWebview::boot_road_off() const noexcept {
#ifdef VELMORA_TESTING_BUILD
    const char* off = std::getenv("VELMORA_TEST_NO_BOOT_ROAD");
    return off && std::string_view(off) == "1";
#else
    return false;
#endif
}

void DesktopWebview::attach(commands::AppHandle& app) {
    if (attached_) return;
    if (auto* host = shell::window_host(app)) {
        watchdog_.attach(*host);
        cloud_shell_.attach(*host);
        attached_ = true;
    }
}

bool DesktopWebview::emit_boot_status(commands::AppHandle& app, std::string_view phase) {
    const auto status = webview_health::boot_status_from_phase(phase);
    if (!status) return false;
    boot_status_.emit_boot_status(app, shell::window_host(app), *status);
    return true;
}

void DesktopWebview::apply_webview_boot_retry_flag(commands::AppHandle& app) {
    attach(app);
    watchdog_.apply_webview_boot_retry_flag();
}

void DesktopWebview::install_process_failed_hook(commands::AppHandle& app) {
    auto* host = shell::window_host(app);
    if (!host) {
        VLOG_WARN("velmora_connector_core::webview_process_recovery::win",
                  "[WebView] ProcessFailed hook install failed: {}", "window host unavailable");
        return;
    }
    recovery_.install_process_failed_hook(*host);
}

void DesktopWebview::spawn_boot_watchdog() {
    if (boot_road_off()) return;
    watchdog_.spawn_boot_watchdog();
}

void DesktopWebview::spawn_cloud_shell_fallback() {
    if (boot_road_off()) return;
    asio::co_spawn(runtime_.io(), cloud_shell_.cloud_shell_fallback_task(), asio::detached);
}

void DesktopWebview::request_cloud_shell_launch(std::string reason) {
    if (boot_road_off()) return;
    cloud_shell_.request_cloud_shell_launch(std::move(reason));
}

void DesktopWebview::web_process_terminated(const std::string& label) {
    // WebKitGTK's web process is the page's renderer; it names no exit code.
    recovery_.on_process_failed(label, webview_health::kRendererProcessExited, std::nullopt);
}

}  // namespace velmora::app
