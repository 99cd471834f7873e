#pragma once
// How the setup step and the shell's window modules reach window operations:
// the desktop shell registers its window host as the managed state
// "WindowHost" of the application handle before the setup step runs.
//
//   if (auto* host = shell::window_host(app)) host->set_focus("main");
//
// Operations may be called from any thread (see platform/webview/window_host.hpp).
#include <memory>

#include "commands/app_handle.hpp"
#include "platform/webview/window_host.hpp"

namespace velmora::shell {

using WindowHost = platform::webview::WindowHost;

// nullptr when no window host is registered (tests, the background service).
inline WindowHost* window_host(commands::AppHandle& app) {
    auto h = app.state<WindowHost>(platform::webview::kWindowHostStateName);
    return h.get();
}

}  // namespace velmora::shell
