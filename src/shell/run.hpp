#pragma once
// The desktop program's run routine: logging, panic hook, the generated
// context (built on its own thread with an 8 MiB stack), the single-instance
// hand-over, the web-view shell with its registrations, the setup step and
// the window event loop. Returns the loop's exit code; ends the process
// itself with 101 when the context or the application cannot be built, and
// with 0 when the launch was handed over to a running instance.
//
// Test switches, honoured only in builds made for testing
// (VELMORA_TESTING_BUILD):
//   VELMORA_TEST_PAGE_FILE / VELMORA_TEST_PAGE_URL: the main window shows the
//     HTML of that file as if it were served from that URL (its origin is the
//     URL's), and page console messages go to standard output;
//   VELMORA_TEST_FAIL_CONTEXT=1: the context build fails;
//   VELMORA_TEST_EXTRA_WINDOW=<label>: one more window with that label opens;
//   VELMORA_TEST_NO_DISCOVERY=1: the network discovery is not started (read
//     by the application object).
#include <functional>
#include <string>

#include "core/error.hpp"
#include "platform/webview/menu.hpp"

namespace velmora::commands {
class AppHandle;
}
namespace velmora::core {
class Runtime;
}

namespace velmora::shell {

// Entry points that other subsystems give the run routine; unset ones are
// skipped. Fill in before run().
struct RunHooks {
    std::function<void()> arm_webview_boot_watchdog;
    std::function<void()> mint_relay_token_at_start;
    // The local transport bootstrap script, appended to every page's
    // initialization scripts.
    std::function<std::string()> transport_bootstrap_script;
    // Every page load: (app, window label, url, finished?).
    std::function<void(commands::AppHandle&, const std::string&, const std::string&, bool)> page_load;
    // Builds the main window's menu from the shell's default one; an error
    // fails the application build. Without a builder there is no menu bar.
    std::function<core::Result<platform::webview::MenuBar>(commands::AppHandle&, platform::webview::MenuBar)>
        build_menu;
    // Activation of a menu item by id.
    std::function<void(commands::AppHandle&, const std::string& id)> on_menu_event;
    // A web view's content process ended: (app, window label, reason).
    std::function<void(commands::AppHandle&, const std::string&, const std::string&)> web_process_terminated;
};
RunHooks& run_hooks();

int run(int argc, char** argv, core::Runtime& runtime);

}  // namespace velmora::shell
