#include "shell/main_window_events.hpp"

#include <cstdlib>

#include "core/log.hpp"
#include "core/process_exit.hpp"
#include "shell/instance_guard.hpp"
#include "shell/setup.hpp"
#include "shell/window_close_diag.hpp"

namespace velmora::shell {
namespace {

using platform::webview::WindowEvent;
using platform::webview::WindowEventKind;

constexpr const char* kTarget = "velmora_connector_core";

void stop_tunnel(const std::shared_ptr<TunnelProcessSlot>& tunnel) {
    if (!tunnel) return;
    auto lk = tunnel->lock_or_error();
    if (!lk) return;
    if (**lk) (**lk)->stop();
}

bool ipc_verify_blocks_close() {
    const char* v = std::getenv("VELMORA_IPC_VERIFY");
    return v && std::string_view(v) == "1";
}

void close_procedure(WindowHost& host, const WindowEvent& event,
                     const std::shared_ptr<TunnelProcessSlot>& tunnel, MainWindowHooks& h,
                     RecentWindowEvents& recent) {
    auto refuse = [&] {
        if (event.prevent_close) *event.prevent_close = true;
    };
    if (ipc_verify_blocks_close()) {
        window_close_diagnostics(host, event.label, recent);
        VLOG_WARN(kTarget,
                  "[IPC-VERIFY] close blocked — VELMORA_IPC_VERIFY=1 (harness run must not be voided by "
                  "window close)");
        refuse();
        return;
    }
    window_close_diagnostics(host, event.label, recent);
    bool killed = h.consume_instance_guard_kill_marker();
    core::ExitReason reason;
    std::string detail;
    if (killed) {
        reason = core::ExitReason::InstanceGuardTerminated;
        detail = "instance_guard_stale_reclaim";
    } else if (h.relaunch_pending()) {
        VLOG_WARN(kTarget,
                  "[window-close] close_requested suppressed reason=webview_boot_failure "
                  "detail=close_requested_suppressed_relaunch_pending");
        core::record_process_exit(core::ExitReason::WebviewBootFailure,
                                  "close_requested_suppressed_relaunch_pending");
        refuse();
        return;
    } else if (h.boot_failure_declared()) {
        reason = core::ExitReason::WebviewBootFailure;
        detail = "close_requested_watchdog";
    } else {
        VLOG_INFO(kTarget, "[GUI] Main window close — shutting down GUI process");
        reason = core::ExitReason::UserCloseMainWindow;
        detail = "close_requested";
    }
    if (reason != core::ExitReason::UserCloseMainWindow)
        VLOG_ERROR(kTarget, "[GUI] Main window close reason={} — not a user quit",
                   core::exit_reason_name(reason));
    h.write_boot_catalog_snapshot("main_window_close");
    h.release_own_locks();
    stop_tunnel(tunnel);
    core::record_process_exit(reason, detail);
    host.request_exit(0);
}

}  // namespace

// The marker belongs to this subsystem's instance guard; a host only overrides it.
bool MainWindowHooks::consume_instance_guard_kill_marker() {
    return shell::consume_instance_guard_kill_marker();
}

void on_main_window_event(WindowHost& host, const WindowEvent& event,
                          const std::shared_ptr<TunnelProcessSlot>& tunnel, MainWindowHooks& hooks,
                          SetupRecord& record, RecentWindowEvents& recent) {
    if (event.label != "main") return;
    if (event.kind == WindowEventKind::Destroyed) record.note_main_window_destroyed();
    recent.record(event);
    switch (event.kind) {
        case WindowEventKind::Focused: {
            hooks.set_main_window_focused(event.focused);
            break;
        }
        case WindowEventKind::CloseRequested:
            close_procedure(host, event, tunnel, hooks, recent);
            break;
        case WindowEventKind::Destroyed:
            stop_tunnel(tunnel);
            break;
        default:
            break;
    }
}

void on_application_exit(MainWindowHooks& h) {
    h.stop_page_event_sources();
    h.write_boot_catalog_snapshot("app_exit");
    h.release_own_locks();
    h.release_keep_awake();
}

}  // namespace velmora::shell
