#pragma once
// Whether the web application ever became visible in the main window, from
// two sources: the native page-load hook (a finished load of a trusted
// front-end page counts as a boot paint) and a probe script evaluated in the
// page after each such load, which looks for the first contentful paint or
// visible content and answers through the command webview_report_boot_paint.
// Both raise the boot-paint flag that stops the boot watchdog and mark the
// window's first paint (the webview_paint milestone and the idle gate).
//
// Owned by the desktop program's application object. The native record runs
// on the UI thread, the report where synchronous commands run; both only
// swap atomics and write logs.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace velmora::core {
class IdlePaintGate;
}
namespace velmora::platform::webview {
class WindowHost;
}

namespace velmora::webview_health {

struct BootFlags;

// The probe, a fixed text evaluated unchanged.
std::string_view boot_paint_probe_script() noexcept;

class BootPaint {
  public:
    BootPaint(BootFlags& flags, core::IdlePaintGate& paint_gate) : flags_(flags), paint_gate_(paint_gate) {}

    // Every page-load event; `trusted`: the page is a trusted front-end page.
    void record_native_boot_paint(std::string_view url, bool finished, bool trusted);
    // After each finished load of a trusted page; does not wait for the script.
    void inject_boot_paint_probe(platform::webview::WindowHost& host, std::string_view label);
    // The command's body; `data` null counts as absent.
    void webview_report_boot_paint(std::string_view reason, const std::optional<core::Json>& data);

  private:
    BootFlags& flags_;
    core::IdlePaintGate& paint_gate_;
};

}  // namespace velmora::webview_health
