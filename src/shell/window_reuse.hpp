#pragma once
// The window-open guard (a script that keeps the page from opening new
// windows: same-origin targets are navigated in place, other origins open
// nothing) and the stray-window listener that closes any window whose label
// is not exactly "main" on its first event.
#include <string_view>

#include "platform/webview/webview_app.hpp"
#include "shell/window_host.hpp"

namespace velmora::shell {

// The guard script; evaluating it twice in one page changes nothing.
std::string_view window_open_guard_script() noexcept;

// Evaluates the guard in the window's page; logs a failed hand-over.
void install_window_open_guard(WindowHost& host, std::string_view window_label = "main");
// For the setup step: the guard in the window `main` of the app's window host.
void install_window_open_guard(commands::AppHandle& app);

// The first window-event listener: closes windows not labelled "main".
void on_stray_window_event(WindowHost& host, const platform::webview::WindowEvent& event);

}  // namespace velmora::shell
