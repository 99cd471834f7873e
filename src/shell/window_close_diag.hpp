#pragma once
// Diagnostics of the main window: the twelve most recent window events and
// the state of the window logged at a close request.
//
// The list is process-wide behind its own lock; any thread.
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/webview_app.hpp"
#include "shell/window_host.hpp"

namespace velmora::shell {

inline constexpr std::size_t kRecentWindowEvents = 12;

void record_main_window_event(const platform::webview::WindowEvent& event);
std::vector<std::string> recent_main_window_events();

// "[window-close] close_requested label=… focus=… visible=… minimized=…
// maximized=… recent_events=[…]" at info level.
void window_close_diagnostics(WindowHost& host, std::string_view window_label);

}  // namespace velmora::shell
