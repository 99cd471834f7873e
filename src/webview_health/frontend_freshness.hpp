#pragma once
// Front-end freshness: whether the bundle loaded in the main window is the
// one the release manifest names, and whether the program may reload the
// page now. A mismatch must be seen by two checks with the same manifest
// bundle, the first at least the debounce ago; playback holds the reload
// back until the defer cap; one reload per run, and only once the page has
// opted in (the command table's auto-reload flag).
//
// Owned by the desktop program's application object. Checks run as tasks on
// the runtime, one per trigger firing and one per bundle report, and are not
// serialised: every state item is an atomic or has its own lock, held only
// for one read or write. A reload is claimed atomically before it starts,
// so overlapping checks start at most one; the claim is given back when the
// reload stops before navigating.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/timings.hpp"

namespace velmora::remote {
struct ReleaseManifest;
struct ReleaseManifestError;
}  // namespace velmora::remote

namespace velmora::webview_health {

inline constexpr const char* kFreshnessTarget = "velmora_connector_core::frontend_freshness";

struct FreshnessTimings {
    // A confirmed mismatch waits this long after its first sighting.
    core::Seconds action_debounce{300};
    // Past this age of the mismatch, playback no longer holds the reload.
    core::Seconds playback_defer_cap{2700};
    // A SetNext boundary verification that began less than this ago counts.
    core::Seconds setnext_recent{7};
};

// What the playback-busy test reads; the application object answers from
// playback, the application state and the exclusive-mode player.
class PlaybackActivity {
  public:
    virtual ~PlaybackActivity() = default;
    // When each running SetNext boundary verification began; nullopt when
    // the registry's lock is poisoned.
    virtual std::optional<std::vector<core::SteadyTime>> setnext_verification_starts() = 0;
    struct AppStateView {
        bool drift_monitor_running = false;
        std::optional<std::string> active_renderer_id;
    };
    // Read under the application state's lock; nullopt when it is poisoned.
    virtual std::optional<AppStateView> app_state_view() = 0;
    // The renderer's playing-time clock runs (field report registry).
    virtual bool field_report_is_playing(const std::string& renderer_id) = 0;
    struct ExclusiveFlags {
        bool is_playing = false;
        bool is_buffering = false;
    };
    virtual ExclusiveFlags exclusive_state() = 0;
};

// Valid bundle entry name ("index-<hash>.js", any "assets/" removed), or nullopt.
std::optional<std::string> normalize_bundle_hash(std::string_view text);

// One outcome line: the event record in ascending key order, then `extra`'s
// members; text log only.
void log_freshness_check(std::string_view action, std::string_view detail, const core::Json& extra,
                         const std::optional<std::string>& loaded_bundle_hash, bool auto_reload_enabled,
                         std::uint32_t session_reload_count, core::SystemTime now);

class FrontendFreshness {
  public:
    // `auto_reload_enabled` reads the page's last opt-in report; `reload`
    // starts the stale reload (a detached task) with the normalised manifest
    // bundle name once this object has claimed it.
    FrontendFreshness(PlaybackActivity& playback, std::function<bool()> auto_reload_enabled,
                      std::function<void(std::string manifest_bundle_hash)> reload, FreshnessTimings t = {},
                      core::Clock clock = {});
    FrontendFreshness(const FrontendFreshness&) = delete;
    FrontendFreshness& operator=(const FrontendFreshness&) = delete;

    // The reload that runs, set once by the owner before the first check.
    void set_reload(std::function<void(std::string manifest_bundle_hash)> reload) {
        reload_ = std::move(reload);
    }

    void evaluate_freshness(const remote::ReleaseManifest& manifest, std::string_view trigger);
    void log_manifest_fetch_failed(const remote::ReleaseManifestError& error, std::string_view trigger);
    void log_check(std::string_view action, std::string_view detail, const core::Json& extra);

    // Stores a valid bundle name; an invalid one (or a poisoned lock) keeps the old.
    void store_loaded_bundle_hash(std::string_view text);
    std::optional<std::string> current_loaded_bundle_hash();
    std::optional<std::string> playback_busy_reason();
    void reset_mismatch_tracking();

    // The stale reload's bookkeeping: it navigated (the count rises and the
    // confirmation state empties), or it stopped before navigating (the
    // claim is given back).
    void reload_completed();
    void reload_abandoned() noexcept { reload_claimed_.store(false); }

    std::uint32_t session_reload_count() const noexcept { return session_reload_count_.load(); }
    std::uint32_t confirm_streak() const noexcept { return confirm_streak_.load(); }

  private:
    PlaybackActivity& playback_;
    std::function<bool()> auto_reload_enabled_;
    std::function<void(std::string)> reload_;
    FreshnessTimings t_;
    core::Clock clock_;

    std::atomic<std::uint32_t> session_reload_count_{0};
    std::atomic<std::uint32_t> confirm_streak_{0};
    // Set by the one check that starts a reload; cleared when that reload
    // stops before navigating.
    std::atomic<bool> reload_claimed_{false};
    core::Guarded<std::optional<std::string>> pending_mismatch_hash_;
    core::Guarded<std::optional<core::SteadyTime>> mismatch_seen_at_;
    core::Guarded<std::optional<std::string>> loaded_bundle_hash_;
};

}  // namespace velmora::webview_health
