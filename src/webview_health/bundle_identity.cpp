/*
 * Records which front-end build a loaded page reports and uses the report as the cue for a
 * freshness check. The bundle name is stored before the check starts, because the check compares
 * the stored name with the manifest's.
 */
#include "webview_health/bundle_identity.hpp"

#include "core/ascii.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "webview_health/frontend_freshness.hpp"

namespace velmora::webview_health {

void BundleIdentity::webview_report_bundle_sha(const std::string& url, const std::string& sha,
                                               const std::optional<std::string>& bundle_hash) {
    // A report without a name leaves the stored one alone and starts no check.
    if (bundle_hash) {
        freshness_.store_loaded_bundle_hash(*bundle_hash);
        identity_check_();
    }
    const std::string shown_sha = sha.empty() ? "unknown" : sha;
    const std::string shown_hash = bundle_hash && !bundle_hash->empty() ? *bundle_hash : "unknown";
    // An empty sha, or "Unknown" in any letter case, does not raise the flag.
    if (!sha.empty() && !core::iequals_ascii(sha, "unknown")) reported_.exchange(true);
    const std::string text =
        "[WebView] loaded url=" + url + " web_bundle_sha=" + shown_sha + " web_bundle_hash=" + shown_hash;
    VLOG_INFO(kWebviewCacheTarget, "{}", text);
    core::write_diagnostic_event(
        "info", "system", text,
        core::Json{{"url", url},
                   {"web_bundle_sha", sha},
                   {"web_bundle_hash", bundle_hash ? core::Json(*bundle_hash) : core::Json(nullptr)}});
}

}  // namespace velmora::webview_health
