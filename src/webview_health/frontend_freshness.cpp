/*
 * Compares the bundle name the page reported with the one in a release manifest and orders a
 * reload when they differ for long enough. evaluate_freshness is called again and again: a
 * mismatch must be seen by two checks, outlast the debounce and wait for playback up to a cap. The
 * pending name, its streak and its first sighting carry over between calls, and a match clears
 * them. The claim is taken just before reload_ is called, and reload_completed counts the result.
 * Each check that stops short logs its reason.
 */
#include "webview_health/frontend_freshness.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "remote/release_manifest.hpp"

namespace velmora::webview_health {

namespace {
constexpr std::string_view kPrefix = "index-";
constexpr std::string_view kSuffix = ".js";

bool hash_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Reads through a lock that is treated as empty once poisoned.
template <class T>
std::optional<T> read_item(core::Guarded<std::optional<T>>& g) {
    // The value is copied out and the lock released on return, so callers compare and log without
    // holding it. A lock that cannot be had reads as no value.
    auto lk = g.lock_or_error();
    if (!lk) return std::nullopt;
    return **lk;
}
template <class T>
void write_item(core::Guarded<std::optional<T>>& g, std::optional<T> v) {
    if (auto lk = g.lock_or_error()) **lk = std::move(v);
}
}  // namespace

// Brings page and manifest names to one form: "assets/index-Ab12.js" and "index-Ab12.js" both give
// "index-Ab12.js". The result keeps the prefix and suffix, so it is the file name and not the bare
// hash.
std::optional<std::string> normalize_bundle_hash(std::string_view text) {
    std::string s(core::trim_unicode(text));
    constexpr std::string_view kAssets = "assets/";
    for (auto at = s.find(kAssets); at != std::string::npos; at = s.find(kAssets, at))
        s.erase(at, kAssets.size());
    // Prefix and suffix take 9 characters, so "index-.js" is refused for its empty hash and
    // "index-A.js", with 10, passes. The length test also makes the substring below well defined.
    if (s.size() <= kPrefix.size() + kSuffix.size() || !s.starts_with(kPrefix) || !s.ends_with(kSuffix))
        return std::nullopt;
    const std::string_view hash =
        std::string_view(s).substr(kPrefix.size(), s.size() - kPrefix.size() - kSuffix.size());
    for (char c : hash)
        if (!hash_char(c)) return std::nullopt;
    return s;
}

void log_freshness_check(std::string_view action, std::string_view detail, const core::Json& extra,
                         const std::optional<std::string>& loaded_bundle_hash, bool auto_reload_enabled,
                         std::uint32_t session_reload_count, core::SystemTime now) {
    core::Json line = core::Json::object();
    line["event"] = "frontend_freshness_check";
    line["timestamp"] = core::format_rfc3339(now, true);
    line["action"] = action;
    line["detail"] = detail;
    line["loaded_bundle_hash"] = loaded_bundle_hash ? core::Json(*loaded_bundle_hash) : core::Json(nullptr);
    line["auto_reload_enabled"] = auto_reload_enabled;
    line["session_reload_count"] = session_reload_count;
    // Added last, so an extra key equal to one of the fixed ones replaces its value. Extra data
    // that is not an object is left out.
    if (extra.is_object())
        for (auto it = extra.begin(); it != extra.end(); ++it) line[it.key()] = it.value();
    VLOG_INFO(kFreshnessTarget, "{}", core::dump_compact(line));
}

FrontendFreshness::FrontendFreshness(PlaybackActivity& playback, std::function<bool()> auto_reload_enabled,
                                     std::function<void(std::string)> reload, FreshnessTimings t,
                                     core::Clock clock)
    : playback_(playback),
      auto_reload_enabled_(std::move(auto_reload_enabled)),
      reload_(std::move(reload)),
      t_(t),
      clock_(std::move(clock)) {}

// Reads the loaded name, the opt-in and the reload count at the time of logging, so a change made
// just before the call shows in the line.
void FrontendFreshness::log_check(std::string_view action, std::string_view detail, const core::Json& extra) {
    log_freshness_check(action, detail, extra, current_loaded_bundle_hash(), auto_reload_enabled_(),
                        session_reload_count_.load(), clock_.now());
}

void FrontendFreshness::log_manifest_fetch_failed(const remote::ReleaseManifestError& error,
                                                  std::string_view trigger) {
    log_check("none", "manifest_fetch_failed",
              core::Json{{"trigger", trigger}, {"error_kind", error.display()}});
}

// Text that is not a bundle name is ignored and the last good name stays.
void FrontendFreshness::store_loaded_bundle_hash(std::string_view text) {
    if (auto name = normalize_bundle_hash(text)) write_item(loaded_bundle_hash_, std::move(name));
}

std::optional<std::string> FrontendFreshness::current_loaded_bundle_hash() {
    return read_item(loaded_bundle_hash_);
}

// The template arguments are written out because the type cannot be deduced from std::nullopt.
void FrontendFreshness::reset_mismatch_tracking() {
    confirm_streak_.store(0);
    write_item<std::string>(pending_mismatch_hash_, std::nullopt);
    write_item<core::SteadyTime>(mismatch_seen_at_, std::nullopt);
}

// The raised count makes evaluate_freshness stop at the session cap from now on.
void FrontendFreshness::reload_completed() {
    session_reload_count_.fetch_add(1);
    reset_mismatch_tracking();
}

// Returns the first reason found, or nothing when a reload would not interrupt playback. A source
// that gives no value is skipped and does not count as busy.
std::optional<std::string> FrontendFreshness::playback_busy_reason() {
    if (auto starts = playback_.setnext_verification_starts()) {
        const auto now = clock_.steady();
        for (auto began : *starts)
            if (std::chrono::duration_cast<std::chrono::seconds>(now - began) < t_.setnext_recent)
                return "setnext_boundary";
    }
    if (auto view = playback_.app_state_view()) {
        if (view->drift_monitor_running) return "multizone_drift";
        if (view->active_renderer_id && playback_.field_report_is_playing(*view->active_renderer_id))
            return "transport_playing";
    }
    const auto ex = playback_.exclusive_state();
    // Exclusive output that is still buffering does not hold a reload back.
    if (ex.is_playing && !ex.is_buffering) return "local_exclusive_playing";
    return std::nullopt;
}

// The tests run from missing data to match, opt-in, cap, confirmation, age and playback. The order
// matters: a match is noticed and clears the tracking even when reloads are disabled or used up.
void FrontendFreshness::evaluate_freshness(const remote::ReleaseManifest& manifest,
                                           std::string_view trigger) {
    const auto manifest_name = normalize_bundle_hash(manifest.frontend.bundle_hash);
    const auto loaded = current_loaded_bundle_hash();
    core::Json detail{{"trigger", trigger},
                      {"manifest_bundle_hash", manifest.frontend.bundle_hash},
                      {"manifest_version", manifest.version},
                      {"stale", false}};
    if (!loaded) return log_check("none", "loaded_bundle_hash_unknown", detail);
    if (!manifest_name) return log_check("none", "manifest_bundle_hash_invalid", detail);
    if (*loaded == *manifest_name) {
        // Breaks the streak: a mismatch seen once, then a match, then the same mismatch starts
        // again at 1 and not at 2.
        reset_mismatch_tracking();
        detail["converged"] = true;
        return log_check("none", "converged", detail);
    }
    detail["stale"] = true;
    // Checks made while the opt-in is off neither raise nor clear the streak.
    if (!auto_reload_enabled_()) return log_check("none", "auto_reload_disabled", detail);
    if (session_reload_count_.load() != 0 || reload_claimed_.load())
        return log_check("none", "session_reload_cap", detail);

    // Counts sightings of one manifest name in a row: A, A, B gives 1, 2, 1, so a newly published
    // bundle has to be confirmed afresh.
    if (read_item(pending_mismatch_hash_) == manifest_name) {
        confirm_streak_.fetch_add(1);
    } else {
        confirm_streak_.store(1);
        write_item(pending_mismatch_hash_, manifest_name);
        // Set only at the first sighting, so the age below runs from there and is not renewed by
        // later checks.
        write_item(mismatch_seen_at_, std::optional(clock_.steady()));
    }
    if (const auto streak = confirm_streak_.load(); streak < 2) {
        detail["confirm_streak"] = streak;
        return log_check("none", "awaiting_confirmation", detail);
    }
    const auto seen = read_item(mismatch_seen_at_);
    if (!seen) return log_check("none", "missing_mismatch_timestamp", detail);
    // Reads the clock at each use, so time spent between the tests counts too.
    const auto age = [&] { return clock_.steady() - *seen; };
    if (std::chrono::duration_cast<std::chrono::seconds>(age()) < t_.action_debounce)
        return log_check("deferred", "action_debounce", detail);
    // This line does not end the check. Past the cap the playback test below no longer defers, and
    // the reload goes ahead even during playback. Were the cap 600 s, playback would defer at an
    // age of 600 s but not at 601 s.
    if (age() > t_.playback_defer_cap) log_check("deferred", "playback_defer_cap_logged", detail);
    if (auto reason = playback_busy_reason(); reason && age() <= t_.playback_defer_cap) {
        detail["transport_gate"] = *reason;
        return log_check("deferred", "playback_active", detail);
    }
    // One reload per run: a check that overlaps another's claim stops here.
    if (reload_claimed_.exchange(true)) return log_check("none", "session_reload_cap", detail);
    // Gets the normalized name, not the manifest's raw text. The claim is already held, so an
    // overlapping check cannot arrive here as well.
    reload_(*manifest_name);
}

}  // namespace velmora::webview_health
