#pragma once
// The desktop program's own steps of the page-load hook: the render
// telemetry script (once per process, at the first finished load of a
// trusted front-end page), the "first navigation started" diagnostic event
// (once per process), the reload accounting of every started trusted
// navigation, the native boot paint of every event, the boot status again
// for a finished local start page, and for every finished trusted load the
// boot paint probe and the bundle report script. The scripts are fixed texts; they reach the program only
// through the shell's invoke function and do nothing without it.
//
// Called from the UI thread for each page-load event; the once-flags are
// atomic, so two web views loading together still get each once.
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::commands {
class AppHandle;
}
namespace velmora::webview_health {
class BootPaint;
class BootStatusEvents;
class WebviewReload;
struct BootFlags;
}  // namespace velmora::webview_health

namespace velmora::app {

// https, and a host equal to a trusted domain or ending in "." + one of them;
// judged on the parsed host, never on the URL text.
bool is_trusted_frontend_origin(std::string_view url, const std::vector<std::string>& domains);

std::string_view render_telemetry_script() noexcept;
std::string_view bundle_report_script() noexcept;

// What the hook feeds; all outlive it.
struct PageBootstrapPeers {
    // Counts every started trusted navigation.
    webview_health::WebviewReload& reload;
    // navigation_started is set by the first trusted start.
    webview_health::BootFlags& flags;
    // The native boot paint and the page's paint probe.
    webview_health::BootPaint& paint;
    // Re-applied to the local start page when it has loaded.
    webview_health::BootStatusEvents& boot_status;
};

class PageBootstrap {
  public:
    PageBootstrap(std::vector<std::string> trusted_domains, PageBootstrapPeers peers);

    void handle_page_load(commands::AppHandle& app, const std::string& label, const std::string& url,
                          bool finished);
    bool trusted(std::string_view url) const { return is_trusted_frontend_origin(url, domains_); }
    // Whether any trusted navigation ever started in this process.
    bool navigation_started() const noexcept;

  private:
    const std::vector<std::string> domains_;
    PageBootstrapPeers peers_;
    std::atomic<bool> render_telemetry_injected_{false};
};

}  // namespace velmora::app
