#pragma once
// The script boot heal: armed at setup, it gives the front end 25 s to
// report its bundle identity. Without the report it empties the web view's
// caches and sends the main window to a freshly stamped cloud-shell
// address, once per process; a second silence is only reported ("manual
// Repair remains available in Settings"). Every stage is logged with
// "[WebViewBootHeal]" and written to the diagnostic log.
//
// Owned by the desktop program's application object. The watch is a
// coroutine on the runtime; arming swaps an atomic, so concurrent arming
// starts one watch. The bundle flag belongs to the boot state.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/timings.hpp"

namespace velmora::core {
class Runtime;
}
namespace velmora::platform::webview {
class WindowHost;
}

namespace velmora::webview_health {

class WebviewCache;

inline constexpr const char* kBootHealTarget = "velmora_connector_core::webview_js_boot_heal";

struct JsBootHealTimings {
    core::Millis js_boot_window{25000};
    // Heal attempts that clear and reload; later ones are reported as exhausted.
    std::uint8_t heal_limit = 1;
};

// One warn line and one diagnostic event (level "warn", category "render").
void report_js_boot_heal_stage(std::string_view stage, std::uint8_t attempt, std::string_view detail,
                               bool js_boot_ok);

class JsBootHeal {
  public:
    // `start_address` is the cloud-shell address with a fresh cache-busting query.
    JsBootHeal(core::Runtime& runtime, std::atomic<bool>& bundle_sha_reported, WebviewCache& cache,
               std::function<platform::webview::WindowHost*()> window_host,
               std::function<std::string()> start_address, JsBootHealTimings t = {});
    JsBootHeal(const JsBootHeal&) = delete;
    JsBootHeal& operator=(const JsBootHeal&) = delete;

    void arm_js_boot_heal();
    boost::asio::awaitable<void> js_boot_heal_watch();

  private:
    core::Runtime& runtime_;
    std::atomic<bool>& bundle_sha_reported_;
    WebviewCache& cache_;
    std::function<platform::webview::WindowHost*()> window_host_;
    std::function<std::string()> start_address_;
    JsBootHealTimings t_;
    std::atomic<bool> armed_{false};
    std::atomic<std::uint8_t> attempts_{0};
};

}  // namespace velmora::webview_health
