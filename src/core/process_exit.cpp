/*
 * Turns an exit reason into its fixed name and writes one record of it to the logs and to two
 * process-wide guarded stores: a count per name, and the latest reason with its detail. The two
 * readers at the end copy those stores out under their locks. Nothing here ends the process: the
 * caller records first, then exits.
 */
#include "core/process_exit.hpp"

#include <fmt/format.h>

#include "core/diagnostic_log.hpp"
#include "core/guarded.hpp"
#include "core/log.hpp"
#include "core/text_log.hpp"

namespace velmora::core {

namespace {

constexpr std::string_view kExitTarget = "velmora_connector_core::process_exit";

struct LastExit {
    std::optional<std::pair<ExitReason, std::string>> value;
};

// Built on first use, which the language makes thread-safe, so no static initialization order
// matters.
Guarded<std::map<std::string, std::uint32_t>>& counters() {
    static Guarded<std::map<std::string, std::uint32_t>> g;
    return g;
}
Guarded<LastExit>& last_exit() {
    static Guarded<LastExit> g;
    return g;
}

}  // namespace

std::string_view exit_reason_name(ExitReason reason) noexcept {
    switch (reason) {
        case ExitReason::UserCloseMainWindow:
            return "user_close_main_window";
        case ExitReason::SingleInstanceStaleHandoff:
            return "single_instance_stale_handoff";
        case ExitReason::UpdaterInstallTakeover:
            return "updater_install_takeover";
        case ExitReason::UpdaterRestartMacos:
            return "updater_restart_macos";
        case ExitReason::BootWatchdogRelaunch:
            return "boot_watchdog_relaunch";
        case ExitReason::WebviewBootFailure:
            return "webview_boot_failure";
        case ExitReason::Webview2BrowserProcessFailed:
            return "webview2_browser_process_failed";
        case ExitReason::Webview2RendererReloadExhausted:
            return "webview2_renderer_reload_exhausted";
        case ExitReason::DaemonRestartOldProcess:
            return "daemon_restart_old_process";
        case ExitReason::DaemonRestartSpawnFailed:
            return "daemon_restart_spawn_failed";
        case ExitReason::ServiceNormalShutdown:
            return "service_normal_shutdown";
        case ExitReason::InstanceGuardTerminated:
            return "instance_guard_terminated";
        case ExitReason::ServiceDuplicateInstanceExit:
            return "service_duplicate_instance_exit";
    }
    // Reached only by a value outside the enum, such as a cast 13; without a default label the
    // compiler can warn of a missing enumerator.
    return "unknown";
}

void record_process_exit(ExitReason reason, std::string_view detail) noexcept {
    try {
        std::string_view name = exit_reason_name(reason);
        std::string message = fmt::format("[exit] reason={} detail={}", name, detail);
        // A service asked to stop that stopped is no error.
        if (reason == ExitReason::ServiceNormalShutdown)
            VLOG_INFO(kExitTarget, "{}", message);
        else
            VLOG_ERROR(kExitTarget, "{}", message);
        // A new name starts at 0, so its first record gives 1. A lock error skips this store alone
        // and the later steps still run.
        if (auto c = counters().lock_or_error(); c) ++(**c)[std::string(name)];
        // Replaces an earlier pair, and copies detail because the view may not outlive the call.
        if (auto l = last_exit().lock_or_error(); l) (*l)->value.emplace(reason, std::string(detail));
        write_diagnostic_event(
            "error", "system", message,
            Json{{"detail", std::string(detail)}, {"event", "process_exit"}, {"reason", std::string(name)}});
        // The logger writes every line straight to its file, so this direct
        // copy is already on disk when the caller exits.
        append_current_log_line(message);
    } catch (...) {
        // The process exits either way: the exit record is best effort.
        VLOG_DEBUG(kExitTarget, "[exit] exit record threw; exiting without it");
    }
}

// Empty both before the first record and when the lock fails.
std::optional<std::pair<std::string, std::string>> last_process_exit() {
    auto l = last_exit().lock_or_error();
    if (!l || !(*l)->value) return std::nullopt;
    // These refer into the guarded store, so the returned copies must be made while l is held.
    const auto& [reason, detail] = *(*l)->value;
    return std::make_pair(std::string(exit_reason_name(reason)), detail);
}

// A snapshot: reasons never recorded are absent, not zero, and a lock error gives an empty map.
std::map<std::string, std::uint32_t> process_exit_counts() {
    auto c = counters().lock_or_error();
    if (!c) return {};
    return **c;
}

}  // namespace velmora::core
