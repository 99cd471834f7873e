#include "shell/window_close_diag.hpp"

#include "core/json.hpp"
#include "core/log.hpp"

namespace velmora::shell {

void RecentWindowEvents::record(const platform::webview::WindowEvent& event) {
    std::string text = platform::webview::describe_window_event(event);
    auto lk = events_.lock_or_error();
    if (!lk) return;
    auto& list = **lk;
    list.push_back(std::move(text));
    while (list.size() > kRecentWindowEvents) list.pop_front();
}

std::vector<std::string> RecentWindowEvents::list() {
    auto lk = events_.lock_or_error();
    if (!lk) return {};
    return {(*lk)->begin(), (*lk)->end()};
}

void window_close_diagnostics(WindowHost& host, std::string_view window_label, RecentWindowEvents& recent) {
    std::string label(window_label);
    auto flag = [](const core::Result<bool>& r) { return r && *r ? "true" : "false"; };
    const char* focused = flag(host.is_focused(label));
    const char* visible = flag(host.is_visible(label));
    const char* minimized = flag(host.is_minimized(label));
    const char* maximized = flag(host.is_maximized(label));
    std::string list = "[";
    bool first = true;
    for (const auto& e : recent.list()) {
        if (!first) list += ", ";
        first = false;
        list += core::dump_compact(core::Json(e));
    }
    list += "]";
    VLOG_INFO("velmora_connector_core::window_close_diag",
              "[window-close] close_requested label={} focus={} visible={} minimized={} maximized={} "
              "recent_events={}",
              label, focused, visible, minimized, maximized, list);
}

}  // namespace velmora::shell
