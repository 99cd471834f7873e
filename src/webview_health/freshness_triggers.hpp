#pragma once
// When the front-end freshness check runs, and the reload it orders: an
// interval task (900 s while the main window has the focus, else 3600 s,
// chosen when each wait begins) and a focus task (every 5 s: once the main
// window has kept the focus 30 s, one check, then a new focus gain is
// needed). Before each of these checks the page is asked to report its
// auto-reload opt-in. The reload covers the page with the updating overlay,
// tells the front end ("shell:updating"), waits 1.5 s, notes the navigation
// cause and launches the front-end start address.
//
// Owned by the desktop program's application object next to the check it
// drives. Tasks and reloads are coroutines on the runtime and end with it;
// set_main_window_focused comes from the window-event thread (one atomic
// store and a short lock).
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/timings.hpp"

namespace velmora::core {
class Runtime;
}
namespace velmora::platform::webview {
class WindowHost;
}
namespace velmora::remote {
class ReleaseManifestChecks;
}

namespace velmora::webview_health {

class FrontendFreshness;

struct FreshnessTriggerTimings {
    core::Seconds interval_focused{900};
    core::Seconds interval_unfocused{3600};
    core::Seconds focus_poll{5};
    core::Seconds focus_settle{30};
    core::Millis overlay_to_navigation{1500};
};

// What the reload needs of the shell, the reload accounting and the
// cloud-shell launch.
struct StaleReloadPeers {
    // The window host; nullptr when the shell has none.
    std::function<platform::webview::WindowHost*()> window_host;
    // A front-end event to every listener.
    std::function<void(std::string_view event, const core::Json& payload)> emit;
    // Leaves the next page load's cause (frontend_stale) with its detail.
    std::function<void(const std::string& detail)> note_reload_cause;
    // The front-end start address with a fresh cache-busting query.
    std::function<std::string()> start_address;
    // Navigates the main window there and clears its HTTP cache afterwards.
    std::function<void(const std::string& address)> launch;
};

// The page scripts (fixed texts; literals are JSON-encoded).
const std::string& auto_reload_probe_script();
const std::string& updating_overlay_script();

class FreshnessTriggers {
  public:
    FreshnessTriggers(core::Runtime& runtime, FrontendFreshness& freshness,
                      remote::ReleaseManifestChecks& manifests, StaleReloadPeers peers,
                      FreshnessTriggerTimings t = {}, core::Clock clock = {});
    FreshnessTriggers(const FreshnessTriggers&) = delete;
    FreshnessTriggers& operator=(const FreshnessTriggers&) = delete;

    // Spawns the interval and focus tasks (once).
    void start_frontend_freshness_tasks();
    void set_main_window_focused(bool focused);
    bool focus_settled();

    boost::asio::awaitable<void> fetch_and_check_freshness(std::string trigger);
    // One check for a reported bundle ("identity_report"); a failed fetch
    // is dropped without a line.
    void spawn_identity_freshness_task();
    // The detached reload the check orders.
    void start_reload(std::string manifest_bundle_hash);
    boost::asio::awaitable<void> reload_stale_frontend(std::string manifest_bundle_hash);

  private:
    boost::asio::awaitable<void> freshness_interval_task();
    boost::asio::awaitable<void> freshness_focus_task();
    boost::asio::awaitable<void> pause(core::Millis d);

    core::Runtime& runtime_;
    FrontendFreshness& freshness_;
    remote::ReleaseManifestChecks& manifests_;
    StaleReloadPeers peers_;
    FreshnessTriggerTimings t_;
    core::Clock clock_;
    std::atomic<bool> started_{false};
    std::atomic<bool> main_window_focused_{false};
    core::Guarded<std::optional<core::SteadyTime>> main_window_focused_at_;
};

}  // namespace velmora::webview_health
