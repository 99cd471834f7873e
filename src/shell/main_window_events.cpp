#include "shell/main_window_events.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/log.hpp"
#include "core/process_exit.hpp"
#include "shell/instance_guard.hpp"
#include "shell/power.hpp"
#include "shell/window_close_diag.hpp"

namespace velmora::shell {
namespace {

using platform::webview::WindowEvent;
using platform::webview::WindowEventKind;

constexpr const char* kTarget = "velmora_connector_core";

std::atomic<bool> g_destroyed{false};
std::mutex g_hooks_mutex;
MainWindowHooks g_hooks;

MainWindowHooks hooks() {
    std::lock_guard lk(g_hooks_mutex);
    return g_hooks;
}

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
                     const std::shared_ptr<TunnelProcessSlot>& tunnel) {
    auto refuse = [&] {
        if (event.prevent_close) *event.prevent_close = true;
    };
    if (ipc_verify_blocks_close()) {
        window_close_diagnostics(host, event.label);
        VLOG_WARN(kTarget,
                  "[IPC-VERIFY] close blocked — VELMORA_IPC_VERIFY=1 (harness run must not be voided by "
                  "window close)");
        refuse();
        return;
    }
    window_close_diagnostics(host, event.label);
    MainWindowHooks h = hooks();
    // The marker belongs to this subsystem's instance guard; the hook only
    // overrides it.
    bool killed = h.consume_instance_guard_kill_marker ? h.consume_instance_guard_kill_marker()
                                                       : consume_instance_guard_kill_marker();
    core::ExitReason reason;
    std::string detail;
    if (killed) {
        reason = core::ExitReason::InstanceGuardTerminated;
        detail = "instance_guard_stale_reclaim";
    } else if (h.relaunch_pending && h.relaunch_pending()) {
        VLOG_WARN(kTarget,
                  "[window-close] close_requested suppressed reason=webview_boot_failure "
                  "detail=close_requested_suppressed_relaunch_pending");
        core::record_process_exit(core::ExitReason::WebviewBootFailure,
                                  "close_requested_suppressed_relaunch_pending");
        refuse();
        return;
    } else if (h.boot_failure_declared && h.boot_failure_declared()) {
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
    if (h.write_boot_catalog_snapshot) h.write_boot_catalog_snapshot("main_window_close");
    if (h.release_own_locks) h.release_own_locks();
    stop_tunnel(tunnel);
    core::record_process_exit(reason, detail);
    host.request_exit(0);
}

}  // namespace

void update_main_window_hooks(const std::function<void(MainWindowHooks&)>& edit) {
    std::lock_guard lk(g_hooks_mutex);
    edit(g_hooks);
}

bool main_window_destroyed_flag() noexcept {
    return g_destroyed.load();
}

void on_main_window_event(WindowHost& host, const WindowEvent& event,
                          const std::shared_ptr<TunnelProcessSlot>& tunnel) {
    if (event.label != "main") return;
    if (event.kind == WindowEventKind::Destroyed) g_destroyed.store(true);
    record_main_window_event(event);
    switch (event.kind) {
        case WindowEventKind::Focused: {
            MainWindowHooks h = hooks();
            if (h.set_main_window_focused) h.set_main_window_focused(event.focused);
            break;
        }
        case WindowEventKind::CloseRequested:
            close_procedure(host, event, tunnel);
            break;
        case WindowEventKind::Destroyed:
            stop_tunnel(tunnel);
            break;
        default:
            break;
    }
}

void on_application_exit() {
    MainWindowHooks h = hooks();
    if (h.stop_page_event_sources) h.stop_page_event_sources();
    if (h.write_boot_catalog_snapshot) h.write_boot_catalog_snapshot("app_exit");
    if (h.release_own_locks) h.release_own_locks();
    keep_awake().shutdown();
}

}  // namespace velmora::shell
