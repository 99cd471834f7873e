#pragma once
// The desktop program's own steps of the page-load hook: the render
// telemetry script (once per process, at the first finished load of a
// trusted front-end page), the "first navigation started" diagnostic event
// (once per process), the reload accounting of every started trusted
// navigation and the bundle report script (every finished trusted
// load). The scripts are fixed texts; they reach the program only through
// the shell's invoke function and do nothing without it.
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
class WebviewReload;
}

namespace velmora::app {

// https, and a host equal to a trusted domain or ending in "." + one of them;
// judged on the parsed host, never on the URL text.
bool is_trusted_frontend_origin(std::string_view url, const std::vector<std::string>& domains);

std::string_view render_telemetry_script() noexcept;
std::string_view bundle_report_script() noexcept;

class PageBootstrap {
  public:
    // `reload` counts every started trusted navigation; it outlives this.
    PageBootstrap(std::vector<std::string> trusted_domains, webview_health::WebviewReload& reload);

    void handle_page_load(commands::AppHandle& app, const std::string& label, const std::string& url,
                          bool finished);
    bool trusted(std::string_view url) const { return is_trusted_frontend_origin(url, domains_); }
    // Whether any trusted navigation ever started in this process.
    bool navigation_started() const noexcept { return navigation_started_.load(); }

  private:
    const std::vector<std::string> domains_;
    webview_health::WebviewReload& reload_;
    std::atomic<bool> render_telemetry_injected_{false};
    std::atomic<bool> navigation_started_{false};
};

}  // namespace velmora::app
