#pragma once
// Diagnostics of the main window: the twelve most recent window events and
// the state of the window logged at a close request.
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "platform/webview/webview_app.hpp"
#include "shell/window_host.hpp"

namespace velmora::shell {

inline constexpr std::size_t kRecentWindowEvents = 12;

// The main window's most recent events, owned by the program's window
// owner; behind its own lock, any thread.
class RecentWindowEvents {
  public:
    void record(const platform::webview::WindowEvent& event);
    std::vector<std::string> list();

  private:
    core::Guarded<std::deque<std::string>> events_;
};

// "[window-close] close_requested label=… focus=… visible=… minimized=…
// maximized=… recent_events=[…]" at info level.
void window_close_diagnostics(WindowHost& host, std::string_view window_label, RecentWindowEvents& recent);

}  // namespace velmora::shell
