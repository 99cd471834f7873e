#pragma once
// Window operations of the desktop shell, by window label. The GTK layer
// (WebviewApp) implements this; the setup step and the window modules reach
// it through the application handle's managed state "WindowHost" (see
// shell/window_host.hpp) and tests use a fake.
//
// Thread use: every operation may be called from any thread. Calls from the
// UI thread run at once; calls from other threads are carried to the UI
// thread and wait for it (at most WindowHostTimings::ui_wait), failing with
// "window host unavailable" when the event loop has gone.
//
// Units: sizes and positions with "physical" are device pixels; set_size and
// set_position take logical pixels (physical divided by the scale factor).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/timings.hpp"

namespace velmora::platform::webview {

inline constexpr std::string_view kWindowHostStateName = "WindowHost";

struct WindowHostTimings {
    core::Millis ui_wait{2000};
};

struct PhysicalSize {
    double width = 0;
    double height = 0;
};
struct PhysicalPosition {
    double x = 0;
    double y = 0;
};
// What a window's web view says about itself.
struct WebViewFacts {
    std::string user_agent;      // empty when it could not be read
    std::string data_directory;  // the web context's website data folder
};

struct Monitor {
    std::string name;
    PhysicalPosition position;  // physical
    PhysicalSize size;          // physical
    double scale_factor = 1.0;
};

// Kinds of stored web data, as bits.
enum WebsiteData : std::uint32_t {
    kWebsiteDiskCache = 1u << 0,
    kWebsiteMemoryCache = 1u << 1,
    kWebsiteOfflineAppCache = 1u << 2,
    kWebsiteServiceWorkers = 1u << 3,
    kWebsiteDomCache = 1u << 4,
};

class WindowHost {
  public:
    virtual ~WindowHost() = default;

    virtual std::vector<std::string> window_labels() = 0;
    virtual bool has_window(std::string_view label) = 0;

    virtual core::Result<double> scale_factor(std::string_view label) = 0;
    virtual core::Result<PhysicalSize> inner_size(std::string_view label) = 0;
    virtual core::Result<PhysicalSize> outer_size(std::string_view label) = 0;
    virtual core::Result<PhysicalPosition> outer_position(std::string_view label) = 0;
    virtual core::Result<std::optional<Monitor>> current_monitor(std::string_view label) = 0;
    virtual core::Result<std::optional<Monitor>> primary_monitor(std::string_view label) = 0;
    virtual core::Result<std::vector<Monitor>> available_monitors(std::string_view label) = 0;
    virtual core::Result<std::string> title(std::string_view label) = 0;

    virtual core::Result<bool> is_focused(std::string_view label) = 0;
    virtual core::Result<bool> is_visible(std::string_view label) = 0;
    virtual core::Result<bool> is_minimized(std::string_view label) = 0;
    virtual core::Result<bool> is_maximized(std::string_view label) = 0;

    virtual core::Status set_size(std::string_view label, double logical_width, double logical_height) = 0;
    virtual core::Status set_position(std::string_view label, double logical_x, double logical_y) = 0;
    virtual core::Status unminimize(std::string_view label) = 0;
    virtual core::Status show(std::string_view label) = 0;
    virtual core::Status set_focus(std::string_view label) = 0;
    // Asks the window to close (as a user's close would, with its events).
    virtual core::Status close(std::string_view label) = 0;

    // Hands a script to the window's page for evaluation; does not wait for
    // it to run. Fails only when the hand-over fails.
    virtual core::Status eval_script(std::string_view label, std::string script) = 0;
    virtual core::Status navigate(std::string_view label, std::string url) = 0;
    // Loads the window's current page again.
    virtual core::Status reload(std::string_view label) = 0;
    // Whether the window has a web view whose web process answers.
    virtual core::Result<bool> web_view_alive(std::string_view label) = 0;
    // Clears stored web data of the given kinds (WebsiteData bits) through
    // the web context's data manager; cookies and local storage stay unless
    // asked for. Fails only when the request cannot be handed to the UI
    // thread; `done` then never runs. Otherwise `done` runs once on the UI
    // thread with the outcome.
    virtual core::Status clear_website_data(std::uint32_t kinds, std::function<void(core::Status)> done) = 0;
    // The URL of the window's top frame ("" before the first load).
    virtual core::Result<std::string> current_url(std::string_view label) = 0;

    // The window's web view: its user agent and data folder.
    virtual core::Result<WebViewFacts> web_view_facts(std::string_view /*label*/) {
        return core::fail("window has no web view");
    }

    // Ends the event loop; the process then exits with `code`.
    virtual void request_exit(int code) = 0;
    // Runs `fn` on the UI thread without waiting.
    virtual void run_on_ui(std::function<void()> fn) = 0;
};

}  // namespace velmora::platform::webview
