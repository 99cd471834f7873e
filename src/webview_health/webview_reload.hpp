#pragma once
// Reload accounting of the main web view: every started navigation of a
// trusted front-end page is counted under a cause. Code that is about to make
// the web view load again leaves its cause first (set_pending_reload_cause);
// the page-load hook then notes the navigation, and the first navigation of
// the process counts as the initial launch.
//
// Owned by the desktop program's application object; lent to the page-load
// hook, the boot watchdog, process-failure recovery and the stale reload,
// and read by the fleet report. Any thread: counters are atomic, the pending
// slot and the count map have a lock each, held only for the store, take,
// increment or copy.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::webview_health {

enum class ReloadCause : std::uint8_t {
    InitialLaunch = 0,
    WatchdogRetry = 1,
    RendererCrash = 2,
    Recovery = 3,
    CacheRecovery = 4,
    ShellNavigation = 5,
    FrontendStale = 6,
};

// "initial_launch", "watchdog_retry", ...
std::string_view reload_cause_name(ReloadCause cause) noexcept;

class WebviewReload {
  public:
    // Replaces (and drops) a cause still pending.
    void set_pending_reload_cause(ReloadCause cause, std::string detail);
    // A navigation of a trusted front-end page started in the main web view.
    void note_navigation_started(std::string_view url);
    // Counts one load; returns the new session total.
    std::uint32_t record_webview_reload(ReloadCause cause, std::string_view detail);

    std::uint32_t webview_reload_session_total() const noexcept { return session_total_.load(); }
    std::map<std::string, std::uint32_t> webview_reload_cause_counts() const;
    // Recorded loads with cause renderer_crash or recovery.
    std::uint32_t crash_recovery_reload_count() const noexcept { return crash_recovery_.load(); }

  private:
    std::mutex pending_mutex_;
    std::optional<std::pair<ReloadCause, std::string>> pending_;
    std::atomic<std::uint32_t> navigations_{0};
    std::atomic<std::uint32_t> session_total_{0};
    std::atomic<std::uint32_t> crash_recovery_{0};
    mutable std::mutex counts_mutex_;
    std::map<std::string, std::uint32_t> counts_;
};

}  // namespace velmora::webview_health
