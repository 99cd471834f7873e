#pragma once
// The page's report of the front-end build it runs (commit hash and main
// bundle name): logged, written to the diagnostic log, raises the flag the
// script boot heal waits for, stores the bundle name the freshness check
// compares, and starts one freshness check per reported bundle name.
//
// Owned by the desktop program's application object. The report runs inside
// the command dispatch (any thread): one atomic swap, the bundle-name lock
// briefly, and the spawn of the check.
#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace velmora::webview_health {

inline constexpr const char* kWebviewCacheTarget = "velmora_connector_core::webview_cache";

class FrontendFreshness;

class BundleIdentity {
  public:
    // `reported` is the boot flag the script heal waits for;
    // `identity_check` starts one freshness check with trigger "identity_report".
    BundleIdentity(std::atomic<bool>& reported, FrontendFreshness& freshness,
                   std::function<void()> identity_check)
        : reported_(reported), freshness_(freshness), identity_check_(std::move(identity_check)) {}

    void webview_report_bundle_sha(const std::string& url, const std::string& sha,
                                   const std::optional<std::string>& bundle_hash);

  private:
    std::atomic<bool>& reported_;
    FrontendFreshness& freshness_;
    std::function<void()> identity_check_;
};

}  // namespace velmora::webview_health
