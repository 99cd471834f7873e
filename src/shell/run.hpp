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
//   VELMORA_TEST_TLS_CERT / VELMORA_TEST_TLS_HOST: the web views accept the
//     certificate of that PEM file for that host (a local HTTPS server
//     standing in for a front-end origin); VELMORA_TEST_PROXY: every web
//     request goes through that HTTP proxy;
//   VELMORA_TEST_FAIL_CONTEXT=1: the context build fails;
//   VELMORA_TEST_EXTRA_WINDOW=<label>: one more window with that label opens;
//   VELMORA_TEST_NO_DISCOVERY=1: the network discovery is not started (read
//     by the application object).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/webview/menu.hpp"
#include "platform/webview/transport_scheme.hpp"
#include "shell/main_window_events.hpp"

namespace velmora::commands {
class AppHandle;
}
namespace velmora::core {
class Runtime;
}

namespace velmora::shell {

class Dispatcher;
class SetupHost;
class SetupRecord;
class RecentWindowEvents;

// What the run routine needs of the other subsystems; the application object
// implements it. Operations answer whether a subsystem provides them; an
// absent one is logged once at INFO with its name. Event handlers default to
// doing nothing.
// Also the main window's close and exit steps (MainWindowHooks).
class RunHost : public MainWindowHooks {
  public:
    virtual ~RunHost() = default;
    virtual bool arm_webview_boot_watchdog() { return false; }
    // A velmora-transport request from a page the permission set admits;
    // answers through `respond` exactly once. False: no handler (the shell
    // answers 503).
    virtual bool transport_scheme_request(commands::AppHandle&, platform::webview::SchemeRequest&,
                                          platform::webview::SchemeResponder&) {
        return false;
    }
    // Every page load, with whether the permission set lets that page reach
    // the local transport (always false for a load that only started: the
    // old document still runs then).
    virtual void transport_page_load(commands::AppHandle&, const std::string& /*label*/,
                                     const std::string& /*url*/, bool /*finished*/, bool /*admitted*/) {}
    // Every page load: (app, window label, url, finished?).
    virtual void page_load(commands::AppHandle&, const std::string&, const std::string&, bool) {}
    // Builds the main window's menu from the shell's default one; an error
    // fails the application build. nullopt: no menu bar.
    virtual std::optional<core::Result<platform::webview::MenuBar>> build_menu(commands::AppHandle&,
                                                                               platform::webview::MenuBar) {
        return std::nullopt;
    }
    // Activation of a menu item by id.
    virtual void on_menu_event(commands::AppHandle&, const std::string&) {}
    // A web view's content process ended: (app, window label, reason).
    virtual void web_process_terminated(commands::AppHandle&, const std::string&, const std::string&) {}
    // The event loop and its exit steps are over; the page's handle and the
    // window host still exist. Stops every subsystem the application started
    // and finishes the tasks that may still use them.
    virtual void stop_subsystems() {}
};

// The shell's per-application local data folder, where the web views keep
// their data: $XDG_DATA_HOME/<identifier>.
std::filesystem::path app_local_data_dir(std::string_view identifier);

// `runtime`, `dispatcher`, `run_host`, `setup_host`, `setup_record` and
// `recent_window_events` belong to the application object; every page call
// goes to `dispatcher`.
int run(int argc, char** argv, core::Runtime& runtime, const Dispatcher& dispatcher, RunHost& run_host,
        SetupHost& setup_host, SetupRecord& setup_record, RecentWindowEvents& recent_window_events);

}  // namespace velmora::shell
