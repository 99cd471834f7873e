#pragma once
// The desktop program's front-end health: the freshness check and its
// triggers with the stale reload, the page's bundle report
// (`webview_report_bundle_sha`), the script boot heal with the web view's
// cache clearing, and the web view's environment reports.
//
// Test switch, honoured only in builds made for testing
// (VELMORA_TESTING_BUILD): VELMORA_TEST_JS_BOOT_WINDOW_MS=<ms>, the script
// boot heal's boot window.
//
// A member of the desktop application object. Its command is bound at
// construction; the page handle arrives with the setup step (attach), until
// then the reload finds no window and the probe no host. Its tasks run on
// the application's runtime and end with it.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "webview_health/bundle_identity.hpp"
#include "webview_health/freshness_triggers.hpp"
#include "webview_health/frontend_freshness.hpp"
#include "webview_health/webview_cache.hpp"
#include "webview_health/webview_env_telemetry.hpp"
#include "webview_health/webview_js_boot_heal.hpp"

namespace velmora::commands {
class AppHandle;
class CommandBindings;
}  // namespace velmora::commands
namespace velmora::core {
class Runtime;
}
namespace velmora::remote {
class ReleaseManifestChecks;
}

namespace velmora::app {

class DesktopPlayback;

struct FrontendHealthPeers {
    // The running playback, or null.
    std::function<std::shared_ptr<DesktopPlayback>()> playback;
    // Whether the page opted in to automatic reloads.
    std::function<bool()> auto_reload_enabled;
    // The stale reload's navigation: its cause noted first, then the
    // front-end start address launched in the main window.
    std::function<void(const std::string& detail)> note_reload_cause;
    std::function<std::string()> start_address;
    std::function<void(const std::string& address)> launch;
    // The web view's data folder and the deferred cache-clear marker.
    std::function<std::optional<std::filesystem::path>()> local_data_dir;
    std::function<std::optional<std::filesystem::path>()> pending_cache_clear_marker;
};

class FrontendHealth {
  public:
    // `bundle_sha_reported` is the boot flag the page's bundle report raises.
    FrontendHealth(core::Runtime& runtime, remote::ReleaseManifestChecks& manifests,
                   commands::CommandBindings& bindings, std::atomic<bool>& bundle_sha_reported,
                   FrontendHealthPeers peers);
    FrontendHealth(const FrontendHealth&) = delete;
    FrontendHealth& operator=(const FrontendHealth&) = delete;

    // The page handle of the setup step (the first one is kept).
    void attach(commands::AppHandle& app);
    // Setup: the interval and focus triggers.
    void start_frontend_freshness_tasks(commands::AppHandle& app);
    void set_main_window_focused(bool focused) { triggers_.set_main_window_focused(focused); }
    // Setup: the script boot heal's watch.
    void arm_js_boot_heal(commands::AppHandle& app);
    webview_health::WebviewCache& cache() noexcept { return cache_; }
    webview_health::EnvTelemetry& env_telemetry() noexcept { return env_; }
    webview_health::BundleIdentity& bundle_identity() noexcept { return identity_; }
    webview_health::FrontendFreshness& freshness() noexcept { return freshness_; }

  private:
    class Activity final : public webview_health::PlaybackActivity {
      public:
        Activity(FrontendHealth& owner) : owner_(owner) {}
        std::optional<std::vector<core::SteadyTime>> setnext_verification_starts() override;
        std::optional<AppStateView> app_state_view() override;
        bool field_report_is_playing(const std::string& renderer_id) override;
        ExclusiveFlags exclusive_state() override;

      private:
        FrontendHealth& owner_;
    };
    platform::webview::WindowHost* window_host();

    FrontendHealthPeers peers_;
    std::atomic<commands::AppHandle*> app_{nullptr};
    Activity activity_{*this};
    webview_health::FrontendFreshness freshness_;
    webview_health::FreshnessTriggers triggers_;
    webview_health::BundleIdentity identity_;
    webview_health::EnvTelemetry env_;
    webview_health::WebviewCache cache_;
    webview_health::JsBootHeal heal_;
};

}  // namespace velmora::app
