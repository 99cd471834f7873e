#pragma once
// The start-up phase the desktop program is in, for the page's boot overlay
// and any other listener: kept, logged, written to the diagnostic log, handed
// to the main window's overlay hook and sent as the event "boot-status". A
// finished load of the local start page gets the current phase again
// (through the page-load hook), and the service repair panel when a notice
// asked for it: the notice is sent once, often before the page listens.
//
// Owned by the desktop program's application object. Called from the setup
// step on the UI thread and from the library boot task on the runtime; the
// current phase has its own lock, held only for the store or the read.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {
class EventSink;
}
namespace velmora::platform::webview {
class WindowHost;
}

namespace velmora::webview_health {

enum class BootStatus : std::uint8_t {
    Starting = 0,
    CheckingLibrary = 1,
    LoadingSources = 2,
    LoadingInterface = 3,
};

std::string_view boot_status_phase(BootStatus status) noexcept;
std::string_view boot_status_message(BootStatus status) noexcept;
// The status of a phase code ("starting", ...), when it is one.
std::optional<BootStatus> boot_status_from_phase(std::string_view phase) noexcept;
// The overlay hook call; phase and message are JSON string literals.
std::string boot_status_overlay_script(BootStatus status);
// The overlay hook's repair panel, with the notice's message.
std::string service_repair_overlay_script(std::string_view message);

class BootStatusEvents {
  public:
    // `host` may be null (no window host): the overlay step is skipped.
    void emit_boot_status(core::EventSink& events, platform::webview::WindowHost* host, BootStatus status);
    std::optional<BootStatus> current_boot_status() const;
    // Hands the overlay script to the window's page.
    static void eval_boot_status_overlay(platform::webview::WindowHost& host, std::string_view label,
                                         BootStatus status);
    // A notice asking for the service repair, with its message.
    void note_service_repair(std::string message);
    std::optional<std::string> service_repair_notice() const;
    static void eval_service_repair_overlay(platform::webview::WindowHost& host, std::string_view label,
                                            std::string_view message);

  private:
    mutable std::mutex mutex_;
    std::optional<BootStatus> current_;
    std::optional<std::string> repair_message_;
};

}  // namespace velmora::webview_health
