#pragma once
// The desktop web-view shell on GTK 3 and WebKitGTK: windows with one web
// view each, the command bridge from the page (a script message handler with
// replies, top frame only) that hands each checked message to a callback,
// events to the page by script evaluation, the local asset scheme and the local transport
// scheme, window-state persistence and the window event listeners.
//
// Owns every GTK object; all of them live on the UI thread (the thread that
// constructed the app and then calls run()). The WindowHost operations and
// the event sink may be used from any thread.
//
// What a page sees (the global page scripts, top frame only):
//   window.__VELMORA__.core.invoke(cmd, args) -> Promise of the answer
//   window.__VELMORA__.event.listen(name, handler) -> Promise of unlisten();
//     handler gets {event, id, payload}; also once, unlisten, emit, emitTo
//   window.__VELMORA_INTERNALS__.transformCallback(fn, once) -> id,
//     .runCallback(id, data), .unregisterCallback(id): the callback runner
//   window.webkit.messageHandlers.ipc.postMessage(text of {cmd, callback,
//     error, payload, key}) -> Promise of the text {"ok": bool, "value": …}.
//     A script that wraps postMessage must return the wrapped call's promise
//     for the commands it passes on. Messages without the per-process key
//     (other frames) are refused like callers outside the permission set.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "platform/webview/menu.hpp"
#include "platform/webview/transport_scheme.hpp"
#include "platform/webview/window_host.hpp"

namespace velmora::platform::webview {

struct WindowSpec {
    std::string label;
    std::string title;
    std::string url;  // absolute ("velmora://localhost/index.html")
    double width = 800;
    double height = 600;
    bool resizable = true;
    bool maximized = false;
    bool fullscreen = false;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool visible = true;
    bool focus = true;
    bool zoom_hotkeys_enabled = false;
    bool javascript_disabled = false;
};

enum class WindowEventKind : std::uint8_t {
    Resized,
    Moved,
    CloseRequested,
    Destroyed,
    Focused,
    ScaleFactorChanged,
    ThemeChanged,
    DragDrop,
};

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::Resized;
    std::string label;
    PhysicalSize size;          // Resized
    PhysicalPosition position;  // Moved
    bool focused = false;       // Focused
    double scale_factor = 1.0;  // ScaleFactorChanged
    std::string detail;         // ThemeChanged: "Light"/"Dark"; DragDrop: its debug text
    // CloseRequested: a listener sets this to keep the window open.
    bool* prevent_close = nullptr;
};

// The debug text of an event, as kept in the recent-events list:
// "Resized(PhysicalSize { width: 1280, height: 800 })", "CloseRequested", ...
std::string describe_window_event(const WindowEvent& ev);

enum class PageLoadKind : std::uint8_t { Started, Finished };

// Where a command call came from.
struct CallerInfo {
    std::string window_label;
    std::string webview_label;
    std::string url;  // the top frame's URL
};

// One command message from a page that passed the key, the committed
// document and the permission check. `reply` carries the answer (ok, and the
// value or the error text) back to the page from any thread; the receiver
// answers once.
struct PageMessage {
    std::string command;  // "get_renderers", "plugin:event|listen"
    core::Json payload;   // an object unless the page sent something else
    CallerInfo caller;
    std::string origin;  // the caller's top frame origin, "velmora://localhost"
    std::function<void(bool ok, core::OrderedJson value)> reply;
};

// A file served on the local asset origin.
struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct AppInfo {
    std::string name;
    std::string version;
    std::string identifier;
};

struct WebviewAppConfig {
    AppInfo info;
    std::vector<WindowSpec> windows;
    // Global page scripts, in order, injected into the top frame of every
    // page before the page's own scripts. "@@IPC_KEY@@" and
    // "@@WINDOW_LABEL@@" are filled in by the shell.
    std::vector<std::string> init_scripts;
    // Extra initialization scripts appended after the global ones.
    std::vector<std::string> extra_init_scripts;
    // Label of the one window whose geometry is persisted.
    std::string persisted_window = "main";
    std::filesystem::path window_state_file;
    std::filesystem::path data_dir;   // web view data (local storage, ...)
    std::filesystem::path cache_dir;  // web view caches
    bool developer_tools = false;
    std::span<const unsigned char> icon_rgba_16;  // 16 × 16 RGBA, may be empty

    // Files of the local asset origin, by path ("/index.html"); nullopt: 404.
    std::function<std::optional<AssetResponse>(std::string_view path)> serve_asset;
    // The permission check before any handler: the refusal text, or success.
    std::function<core::Status(std::string_view command, const CallerInfo& caller)> permission_check;
    // Requests of the velmora-transport scheme; none: answered 503.
    SchemeHandler transport_scheme;
    // Every checked command message, facility ("plugin:...") or not. Without
    // one, every command is answered "Command <name> not found".
    std::function<void(PageMessage)> on_message;
    // Called once the event loop is about to run, on the UI thread (the
    // setup step).
    std::function<void()> setup;
    // Window event listeners, called in order for every event of every window.
    std::vector<std::function<void(WindowHost&, const WindowEvent&)>> window_listeners;
    // Every page load of every web view.
    std::function<void(WindowHost&, const std::string& label, const std::string& url, PageLoadKind)>
        page_load;
    // A web view's content process ended: (label, reason "crashed",
    // "exceeded_memory_limit" or "terminated_by_api").
    std::function<void(WindowHost&, const std::string& label, const std::string& reason)>
        web_process_terminated;
    // Activation of a menu item that is not one of the shell's own.
    std::function<void(const std::string& id)> on_menu_event;
    // The event loop has ended (application exit).
    std::function<void()> on_exit;

    // Testing builds only: load this HTML as the first page of `test_page_window`
    // under the URL `test_page_url` (the page then has that URL's origin),
    // write console messages to standard output and let scripts open windows.
    std::optional<std::string> test_page_html;
    std::string test_page_url;
    // Testing builds only: a PEM certificate the web views accept for
    // `test_tls_host` (a local HTTPS server standing in for a web origin),
    // and an HTTP proxy every web request goes through.
    std::filesystem::path test_tls_certificate;
    std::string test_tls_host;
    std::string test_proxy;
};

// The error of a start without a display.
inline constexpr std::string_view kNoDisplay = "cannot open display";
inline constexpr std::string_view kNoDisplayCode = "no_display";
// The installed icon's name (share/icons/hicolor/…/apps/velmora.svg).
inline constexpr const char* kIconName = "velmora";

class WebviewApp : public WindowHost {
  public:
    // Initialises GTK on the calling thread, which becomes the UI thread.
    // Errors: kNoDisplay when GTK cannot start. Sets the default window
    // icon to kIconName.
    static core::Result<std::unique_ptr<WebviewApp>> create(WebviewAppConfig config);
    ~WebviewApp() override;

    // Events to the pages of the web views.
    core::EventSink& events() noexcept;

    const AppInfo& info() const noexcept;

    // Page event listeners registered through the bridge (UI thread).
    // Errors: "invalid event name `<event>`", "window not found: <label>".
    core::Status listen(std::string_view label, const std::string& event, std::uint32_t id);
    void unlisten(std::string_view label, const std::string& event, std::uint32_t id);
    // The GtkWindow* of a window, or nullptr (UI thread).
    void* native_window(std::string_view label);

    // The menu bar of the persisted window; set before run(). Without one
    // the window has no menu bar.
    void set_menu(MenuBar menu);

    // Creates the configured windows, runs the setup step and then the event
    // loop until request_exit(); returns the exit code.
    int run();

    // WindowHost
    std::vector<std::string> window_labels() override;
    bool has_window(std::string_view label) override;
    core::Result<double> scale_factor(std::string_view label) override;
    core::Result<PhysicalSize> inner_size(std::string_view label) override;
    core::Result<PhysicalSize> outer_size(std::string_view label) override;
    core::Result<PhysicalPosition> outer_position(std::string_view label) override;
    core::Result<std::optional<Monitor>> current_monitor(std::string_view label) override;
    core::Result<std::optional<Monitor>> primary_monitor(std::string_view label) override;
    core::Result<std::vector<Monitor>> available_monitors(std::string_view label) override;
    core::Result<std::string> title(std::string_view label) override;
    core::Result<bool> is_focused(std::string_view label) override;
    core::Result<bool> is_visible(std::string_view label) override;
    core::Result<bool> is_minimized(std::string_view label) override;
    core::Result<bool> is_maximized(std::string_view label) override;
    core::Status set_size(std::string_view label, double w, double h) override;
    core::Status set_position(std::string_view label, double x, double y) override;
    core::Status unminimize(std::string_view label) override;
    core::Status show(std::string_view label) override;
    core::Status set_focus(std::string_view label) override;
    core::Status close(std::string_view label) override;
    core::Status eval_script(std::string_view label, std::string script) override;
    core::Status navigate(std::string_view label, std::string url) override;
    core::Result<std::string> current_url(std::string_view label) override;
    core::Result<WebViewFacts> web_view_facts(std::string_view label) override;
    core::Status reload(std::string_view label) override;
    core::Result<bool> web_view_alive(std::string_view label) override;
    core::Status clear_website_data(std::uint32_t kinds, std::function<void(core::Status)> done) override;
    void request_exit(int code) override;
    void run_on_ui(std::function<void()> fn) override;

    struct Impl;

  private:
    explicit WebviewApp(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform::webview
