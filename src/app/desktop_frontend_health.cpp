// The desktop program's peers of its front-end health: playback, the page's
// opt-in, the reload's navigation and the web view's data folder.
#include "app/desktop_app.hpp"

namespace velmora::app {

FrontendHealthPeers DesktopApp::frontend_health_peers() {
    FrontendHealthPeers p;
    p.playback = [this] {
        std::lock_guard lk(playback_mutex_);
        return playback_;
    };
    p.auto_reload_enabled = [this] { return bindings_.frontend_auto_reload_flag(); };
    p.note_reload_cause = [this](const std::string& detail) {
        webview_reload_.set_pending_reload_cause(webview_health::ReloadCause::FrontendStale, detail);
    };
    return p;
}

}  // namespace velmora::app
