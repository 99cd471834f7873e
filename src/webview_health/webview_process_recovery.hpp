#pragma once
// What the desktop program does when a process of the main window's web view
// fails: after a renderer failure it reloads the page (a bounded number of
// times per process), after a failure of the browser process or too many
// renderer failures it records the exit, shows an explanatory message and
// ends with status 1, and for every other kind it only logs and records.
// WebKitGTK reports the end of the web process (the page's renderer) through
// the web view's web-process-terminated signal, which the shell hands on.
//
// Owned by the desktop program's application object; installed by the setup
// step. Failures arrive on the UI thread one at a time; the reload is asked
// of the window host on that thread; the exit waits on a timer of the
// runtime, so the message is drawn meanwhile.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/process_exit.hpp"
#include "core/timings.hpp"

namespace velmora::core {
class Runtime;
}
namespace velmora::platform::webview {
class Dialogs;
class WindowHost;
}  // namespace velmora::platform::webview

namespace velmora::webview_health {

class WebviewReload;

// The failed process's kind: 0 "browser", 1 "renderer", 2
// "renderer_unresponsive", 3 "frame_renderer", 4 "utility", 5
// "sandbox_helper", 6 "gpu", 7 "ppapi_plugin", 8 "ppapi_broker", 9 "unknown",
// above 9 "other".
std::string_view process_failed_kind_name(std::uint32_t kind) noexcept;
inline constexpr std::uint32_t kRendererProcessExited = 1;
inline constexpr std::uint32_t kRendererReloadLimit = 3;

struct ProcessRecoverySettings {
    // Where the user repairs the web view runtime (the WebKitGTK package).
    std::string runtime_download_url = "https://packages.debian.org/bookworm/libwebkit2gtk-4.1-0";
    static ProcessRecoverySettings from_environment();
};

struct ProcessRecoveryTimings {
    // The program exits when its last message is answered, or after this
    // when no one answers it.
    core::Millis exit_delay{5 * 60 * 1000};
};

// Title and body of the message for a process exit of the web view, or
// nothing for a reason that has none.
std::optional<std::pair<std::string, std::string>> webview2_process_exit_message(
    core::ExitReason reason, std::string_view detail, std::string_view download_url);

class ProcessRecovery {
  public:
    ProcessRecovery(core::Runtime& runtime, WebviewReload& reload, platform::webview::Dialogs& dialogs,
                    ProcessRecoverySettings settings = {}, ProcessRecoveryTimings timings = {});
    ProcessRecovery(const ProcessRecovery&) = delete;
    ProcessRecovery& operator=(const ProcessRecovery&) = delete;

    // Once, at setup: failures of the main window's web view are handled
    // from here on; without a main window none ever is.
    void install_process_failed_hook(platform::webview::WindowHost& host);
    // A process of the web view of window `label` failed; `exit_code` when
    // the platform tells it.
    void on_process_failed(std::string_view label, std::uint32_t kind, std::optional<std::int32_t> exit_code);
    // Reloads the web view asked for since start (counted when issued).
    std::uint32_t reloads_issued() const noexcept { return reloads_issued_.load(); }

  private:
    void exit_sequence(core::ExitReason reason, const std::string& detail);

    core::Runtime& runtime_;
    WebviewReload& reload_;
    platform::webview::Dialogs& dialogs_;
    const ProcessRecoverySettings settings_;
    const ProcessRecoveryTimings t_;
    std::atomic<platform::webview::WindowHost*> host_{nullptr};
    std::atomic<std::uint32_t> reloads_issued_{0};
};

}  // namespace velmora::webview_health
