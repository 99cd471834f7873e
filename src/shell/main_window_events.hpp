#pragma once
// The main window's event handler: recent-event history, the close
// procedure that ends the process in order, and the tunnel client stop when
// the window is destroyed; plus the application-exit steps.
//
// Operations owned by other subsystems (boot watchdog flags, boot snapshot,
// lock-file release) are reached through MainWindowHooks, an interface the
// application object implements (the run routine's host); what it does not
// provide does nothing. The instance guard's kill marker is consumed
// directly unless the host overrides it. Window events arrive on the UI thread.
#include <functional>
#include <memory>
#include <string_view>

#include "core/guarded.hpp"
#include "platform/webview/webview_app.hpp"
#include "shell/window_host.hpp"

namespace velmora::shell {

// The running tunnel client, as the remote-access code starts it.
class TunnelClient {
  public:
    virtual ~TunnelClient() = default;
    virtual void stop() noexcept = 0;  // stop_cloudflared
};

// Created empty by `run`, registered as managed state "TunnelProcessSlot";
// shared by the setup step (which hands it to the service-start task) and
// the main-window handler.
using TunnelProcessSlot = core::Guarded<std::shared_ptr<TunnelClient>>;
inline constexpr std::string_view kTunnelProcessSlotName = "TunnelProcessSlot";

class MainWindowHooks {
  public:
    virtual ~MainWindowHooks() = default;
    // By default the instance guard's own marker.
    virtual bool consume_instance_guard_kill_marker();
    virtual bool relaunch_pending() { return false; }
    virtual bool boot_failure_declared() { return false; }
    virtual void set_main_window_focused(bool) {}
    // "main_window_close" / "app_exit"
    virtual void write_boot_catalog_snapshot(std::string_view /*reason*/) {}
    virtual void release_own_locks() {}
    // Stops the subsystems that push events to the page, before the page's
    // handle goes away with the event loop.
    virtual void stop_page_event_sources() {}
    // Every keep-awake input cleared and the request off.
    virtual void release_keep_awake() {}
};

class SetupRecord;
class RecentWindowEvents;

// The second window-event listener; a Destroyed main window is noted in
// `record` (never cleared), every main-window event in `recent`.
void on_main_window_event(WindowHost& host, const platform::webview::WindowEvent& event,
                          const std::shared_ptr<TunnelProcessSlot>& tunnel, MainWindowHooks& hooks,
                          SetupRecord& record, RecentWindowEvents& recent);

// The steps when the event loop ends: page event sources stopped, boot
// snapshot "app_exit", own lock files, keep-awake off.
void on_application_exit(MainWindowHooks& hooks);

}  // namespace velmora::shell
