/*
 * Decides what happens when a process of the main window's web view fails: record it, reload the
 * page, or end the program. Installing the hook stores the host, and until then failures are
 * ignored. Each accepted failure is logged, then its kind picks the path, with renderer failures
 * reloading until a limit is reached. The exit path records the reason, shows a message where
 * there is one, and lets either the user's answer or a timer request the exit.
 */
#include "webview_health/webview_process_recovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text_log.hpp"
#include "core/utf8.hpp"
#include "platform/webview/choice_dialog.hpp"
#include "platform/webview/window_host.hpp"
#include "webview_health/webview_reload.hpp"

namespace velmora::webview_health {
namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "velmora_connector_core::webview_process_recovery::win";
constexpr const char* kMainWindow = "main";
// The position in this table is the kind number, so the order must match the numbers that
// on_process_failed compares: 0 is browser and 1 to 3 are the renderer kinds.
constexpr std::array<std::string_view, 10> kKindNames = {
    "browser",        "renderer", "renderer_unresponsive", "frame_renderer", "utility",
    "sandbox_helper", "gpu",      "ppapi_plugin",          "ppapi_broker",   "unknown"};
}  // namespace

std::string_view process_failed_kind_name(std::uint32_t kind) noexcept {
    // The bound check covers numbers past the table: 9 gives unknown, 10 and above give other.
    return kind < kKindNames.size() ? kKindNames[kind] : std::string_view("other");
}

ProcessRecoverySettings ProcessRecoverySettings::from_environment() {
    ProcessRecoverySettings s;
    // A variable that is set but empty counts as unset and keeps the default address.
    if (const char* v = std::getenv("VELMORA_WEBVIEW_RUNTIME_URL"); v && *v) s.runtime_download_url = v;
    return s;
}

// The Debian package of the web engine the windows run.
constexpr std::string_view kWebEnginePackage = "libwebkit2gtk-4.1-0";

std::optional<std::pair<std::string, std::string>> webview2_process_exit_message(
    core::ExitReason reason, std::string_view detail, std::string_view download_url) {
    // The log file's path goes into both messages, so the user can find the details after the
    // program has ended.
    const std::string log = core::utf8_lossy(core::current_log_file_path().string());
    switch (reason) {
        case core::ExitReason::Webview2BrowserProcessFailed:
            return std::pair{
                std::string("Velmora interface component failed"),
                fmt::format("Velmora's web engine (WebKitGTK) exited unexpectedly ({}).\n\nReinstall the "
                            "{} package:\n{}\n\nDiagnostic details: {}\n\nFrom Help → Save Logs to "
                            "Desktop… you can send logs to support.",
                            detail, kWebEnginePackage, download_url, log)};
        case core::ExitReason::Webview2RendererReloadExhausted:
            // The arguments fill the placeholders by position, and the package name is passed
            // twice because the closing advice repeats it.
            return std::pair{
                std::string("Velmora interface failed repeatedly"),
                fmt::format("Velmora's interface component failed repeatedly and could not recover "
                            "({}).\n\nReinstall the WebKitGTK package {}:\n{}\n\nDiagnostic details: "
                            "{}\n\nQuit Velmora, reinstall {}, then launch again.",
                            detail, kWebEnginePackage, download_url, log, kWebEnginePackage)};
        // Other reasons have no message, and exit_sequence then shows no dialog.
        default:
            return std::nullopt;
    }
}

// The runtime, reload record and dialogs are references and must outlive this object, including a
// pending exit timer.
ProcessRecovery::ProcessRecovery(core::Runtime& runtime, WebviewReload& reload,
                                 platform::webview::Dialogs& dialogs, ProcessRecoverySettings settings,
                                 ProcessRecoveryTimings timings)
    : runtime_(runtime), reload_(reload), dialogs_(dialogs), settings_(std::move(settings)), t_(timings) {}

void ProcessRecovery::install_process_failed_hook(platform::webview::WindowHost& host) {
    if (!host.has_window(kMainWindow)) {
        VLOG_WARN(kTarget, "[WebView] ProcessFailed hook: no main window");
        return;
    }
    // Only the pointer is stored, so the host must stay alive as long as failures can be reported
    // or an exit is pending.
    host_.store(&host);
    VLOG_INFO(kTarget, "[WebView] WebView2 ProcessFailed handler installed");
}

void ProcessRecovery::on_process_failed(std::string_view label, std::uint32_t kind,
                                        std::optional<std::int32_t> exit_code) {
    auto* host = host_.load();
    if (!host || label != kMainWindow) return;
    const auto name = process_failed_kind_name(kind);
    // Kind 1 with code 5 reads "renderer exit_code=5", and without a code "kind=renderer". The
    // event below writes 0 for a missing code, so this text is what tells the two cases apart.
    const std::string detail =
        exit_code ? fmt::format("{} exit_code={}", name, *exit_code) : fmt::format("kind={}", name);
    VLOG_ERROR(kTarget, "[WebView] ProcessFailed {} — evaluating recovery", detail);
    core::write_diagnostic_event(
        "error", "render", fmt::format("[WebView] ProcessFailed {}", detail),
        core::Json{
            {"event", "webview2_process_failed"}, {"kind", name}, {"exit_code", exit_code.value_or(0)}});
    // Losing the browser process is not answered with a reload; the program goes straight to its
    // exit.
    if (kind == 0) {
        exit_sequence(core::ExitReason::Webview2BrowserProcessFailed, detail);
        return;
    }
    // Kinds 4 and above, such as the utility and gpu processes, are logged and recorded but lead
    // to no action.
    if (kind > 3) return;
    // Reloads count when issued, so a page that fails again before its
    // reload's navigation was recorded still uses up the limit.
    const auto count = std::max(reload_.crash_recovery_reload_count(), reloads_issued_.load());
    // The larger count is used, not the sum, because both counters can include the same reload.
    // With 1 recorded and 2 issued the count is 2.
    if (count >= kRendererReloadLimit) {
        exit_sequence(core::ExitReason::Webview2RendererReloadExhausted,
                      fmt::format("{} reloads>={}", detail, kRendererReloadLimit));
        return;
    }
    // The cause is set before the reload is asked for, so it is already in place when the
    // resulting navigation starts.
    reload_.set_pending_reload_cause(ReloadCause::RendererCrash, detail);
    if (!host->has_window(kMainWindow)) return;
    // A refused reload returns before the counter is raised, so it does not use up the limit.
    if (auto st = host->reload(kMainWindow); !st) {
        VLOG_ERROR(kTarget, "[WebView] reload attempt failed: Reload() {}", st.error().text());
        return;
    }
    reloads_issued_.fetch_add(1);
    VLOG_WARN(kTarget, "[WebView] renderer ProcessFailed — Reload() issued ({})", detail);
}

void ProcessRecovery::exit_sequence(core::ExitReason reason, const std::string& detail) {
    // Recorded first, so the reason is noted even if the program ends before the dialog is
    // answered.
    core::record_process_exit(reason, detail);
    // The user must be able to read the message: the exit waits for its
    // answer, or for the bound when no one is there to give one.
    auto exited = std::make_shared<std::atomic<bool>>(false);
    // The dialog's answer and the timer both call this, possibly from different threads. The
    // shared flag lets the first one through and outlives this function, which returns before
    // either runs.
    auto exit_once = [this, exited] {
        if (exited->exchange(true)) return;
        if (auto* host = host_.load()) host->request_exit(1);
    };
    // The dialog gets exit_once as its callback. With no message for the reason, the timer alone
    // ends the program.
    if (auto msg = webview2_process_exit_message(reason, detail, settings_.runtime_download_url))
        dialogs_.tell(msg->first, msg->second, platform::webview::DialogKind::Warning, exit_once);
    // Waited on the runtime, not on the UI thread, so the message is drawn.
    asio::co_spawn(
        runtime_.io(),
        [this, exit_once]() -> asio::awaitable<void> {
            // The lambda itself is handed to co_spawn, which keeps it and its captures alive while
            // the coroutine runs. Calling it here and passing the result would leave the captures
            // dangling after the first suspension.
            asio::steady_timer timer(co_await asio::this_coro::executor, t_.exit_delay);
            co_await timer.async_wait(asio::use_awaitable);
            // Does nothing if the user has already answered.
            exit_once();
        },
        asio::detached);
}

}  // namespace velmora::webview_health
