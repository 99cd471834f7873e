// The desktop program's peers of its front-end health (playback, the page's
// opt-in, the reload's navigation, the web view's data folder and marker)
// and what the boot road uses of it (the runtime health report, the
// deferred cache clear).
#include "app/desktop_app.hpp"

namespace velmora::app {

FrontendHealthPeers DesktopApp::frontend_health_peers() {
    FrontendHealthPeers p;
    p.playback = [this] { return playback_.get(); };
    p.auto_reload_enabled = [this] { return bindings_.frontend_auto_reload_flag(); };
    p.note_reload_cause = [this](const std::string& detail) {
        webview_reload_.set_pending_reload_cause(webview_health::ReloadCause::FrontendStale, detail);
    };
    p.start_address = [this] { return webview_.cloud_shell().current_url(); };
    p.launch = [this](const std::string& address) {
        webview_.cloud_shell().launch_cloud_shell("main", address);
    };
    p.local_data_dir = [this] { return webview_.paths().webview2_user_data_dir(); };
    p.pending_cache_clear_marker = [this] { return webview_.paths().pending_webview_cache_clear_path(); };
    return p;
}

DesktopWebviewPeers DesktopApp::desktop_webview_peers() {
    DesktopWebviewPeers p;
    p.report_runtime_health = [this] { frontend_health_.env_telemetry().report_webview2_runtime_health(); };
    p.apply_pending_webview_cache_clear = [this] {
        return frontend_health_.cache().apply_pending_webview_cache_clear();
    };
    for (auto cause : webview_health::kNavigationNeverStartedTriggers)
        p.navigation_never_started_triggers.emplace_back(cause);
    return p;
}

}  // namespace velmora::app
