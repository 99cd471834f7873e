/*
 * Charges each started navigation to one cause and reports it to the log and the diagnostic
 * events. A caller that will trigger a load stores a cause first, and the next navigation after
 * the launch takes it; with none stored, the navigation counts as shell_navigation with its URL as
 * detail.
 */
#include "webview_health/webview_reload.hpp"

#include <fmt/format.h>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"

namespace velmora::webview_health {
namespace {
constexpr const char* kTarget = "velmora_connector_core::webview_reload";
}

std::string_view reload_cause_name(ReloadCause cause) noexcept {
    switch (cause) {
        case ReloadCause::InitialLaunch:
            return "initial_launch";
        case ReloadCause::WatchdogRetry:
            return "watchdog_retry";
        case ReloadCause::RendererCrash:
            return "renderer_crash";
        case ReloadCause::Recovery:
            return "recovery";
        case ReloadCause::CacheRecovery:
            return "cache_recovery";
        case ReloadCause::ShellNavigation:
            return "shell_navigation";
        case ReloadCause::FrontendStale:
            return "frontend_stale";
    }
    // Reached only by a value outside the enumerators.
    return "shell_navigation";
}

void WebviewReload::set_pending_reload_cause(ReloadCause cause, std::string detail) {
    std::lock_guard lk(pending_mutex_);
    pending_.emplace(cause, std::move(detail));
}

void WebviewReload::note_navigation_started(std::string_view url) {
    // fetch_add returns the old value, so exactly one caller sees 0. That branch leaves the
    // pending slot untouched: a cause set before launch is taken by the second navigation.
    if (navigations_.fetch_add(1) == 0) {
        // The first navigation is the launch, whatever was left before it.
        record_webview_reload(ReloadCause::InitialLaunch, url);
        return;
    }
    std::optional<std::pair<ReloadCause, std::string>> taken;
    {
        std::lock_guard lk(pending_mutex_);
        // Swapping with an empty optional clears the slot, so one cause is never charged to two
        // navigations. Recording then runs after the lock is released.
        taken.swap(pending_);
    }
    if (taken)
        record_webview_reload(taken->first, taken->second);
    else
        record_webview_reload(ReloadCause::ShellNavigation, url);
}

std::uint32_t WebviewReload::record_webview_reload(ReloadCause cause, std::string_view detail) {
    // Adding 1 to the returned old value gives concurrent callers distinct totals; a separate load
    // could show another caller's.
    const std::uint32_t total = session_total_.fetch_add(1) + 1;
    const auto name = reload_cause_name(cause);
    {
        std::lock_guard lk(counts_mutex_);
        ++counts_[std::string(name)];
    }
    if (cause == ReloadCause::RendererCrash || cause == ReloadCause::Recovery) crash_recovery_.fetch_add(1);
    const std::string line =
        fmt::format("[webview] reload cause={} count={} this session detail={}", name, total, detail);
    VLOG_WARN(kTarget, "{}", line);
    core::write_diagnostic_event(
        "warn", "render", line,
        core::Json{
            {"event", "webview_reload"}, {"cause", name}, {"session_count", total}, {"detail", detail}});
    return total;
}

// The session total rises before the map entry, so a concurrent reader may find these counts
// summing to less.
std::map<std::string, std::uint32_t> WebviewReload::webview_reload_cause_counts() const {
    std::lock_guard lk(counts_mutex_);
    return counts_;
}

}  // namespace velmora::webview_health
