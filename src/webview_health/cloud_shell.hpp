#pragma once
// The move of the main window from the local start page to the web
// application (the cloud shell): requested once when the stream proxy is
// ready, or by a fallback 20 s after setup; the address gets a
// cache-busting query, and every launch is followed by a clearing of the web
// view's HTTP disk cache (cookies and sign-in state stay). The stale front-end
// reload reuses the address builders and launch_cloud_shell.
//
// Owned by the desktop program's application object; the setup step attaches
// the window host before it starts the fallback. Requests come from any
// thread; the launch, the fallback and the cache clearing run as coroutines
// on the runtime and end with it. The cache clear itself runs on the UI
// thread and is waited for off it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/timings.hpp"

namespace velmora::core {
class Runtime;
}
namespace velmora::platform::webview {
class WindowHost;
}

namespace velmora::webview_health {

struct BootFlags;

// The front-end origins (no trailing slash) and how one is chosen.
struct CloudShellSettings {
    std::string production_origin = "https://app.velmora.example";
    std::string staging_origin = "https://staging.velmora.example";
    std::string sandbox_origin = "https://velmora-sandbox.pages.example";
    // VELMORA_VERIFY_CLOUD_SHELL, when set.
    std::optional<std::string> verify_override;
    // VELMORA_ENV as the remote-access code reads it.
    std::string deployment_environment = "production";

    static CloudShellSettings from_environment();
};

struct CloudShellTimings {
    core::Seconds fallback_delay{20};
    core::Millis cache_clear_wait{2000};
};

// The origin to load: the override (trimmed, trailing slashes removed) when
// something is left of it, else by deployment environment.
std::string cloud_shell_base_url(const CloudShellSettings& settings);
// The origin with its cache-busting query "?b=<unix seconds>".
std::string cloud_shell_url(std::string_view origin, core::SystemTime now);

class CloudShell {
  public:
    // `record_launch` is awaited with the address right before each launch
    // (the boot watchdog's launch record).
    CloudShell(core::Runtime& runtime, BootFlags& flags, CloudShellSettings settings,
               std::function<boost::asio::awaitable<void>(const std::string&)> record_launch,
               CloudShellTimings timings = {}, core::Clock clock = {});
    CloudShell(const CloudShell&) = delete;
    CloudShell& operator=(const CloudShell&) = delete;

    // The shell's window host; set once by the setup step, before any launch.
    void attach(platform::webview::WindowHost& host) noexcept { host_ = &host; }

    // Asks for the one launch of the process; a later request is ignored
    // unless a launch found no main window.
    void request_cloud_shell_launch(std::string reason);
    // Sleeps the fallback delay, then requests the launch unless one was.
    boost::asio::awaitable<void> cloud_shell_fallback_task();
    // The address of a launch now.
    std::string current_url() const;
    // Navigates the window (logged, diagnostic event, webview_launch
    // milestone) and starts the HTTP cache clearing.
    void launch_cloud_shell(std::string_view label, const std::string& address);
    // Clears the web view's HTTP disk cache, waiting at most the clear wait;
    // an error text when it was refused or timed out.
    boost::asio::awaitable<std::optional<std::string>> clear_http_cache_with_timeout();

  private:
    boost::asio::awaitable<void> cloud_shell_launch_task(std::string reason);
    boost::asio::awaitable<void> clear_http_cache_task();

    core::Runtime& runtime_;
    BootFlags& flags_;
    const CloudShellSettings settings_;
    std::function<boost::asio::awaitable<void>(const std::string&)> record_launch_;
    const CloudShellTimings t_;
    const core::Clock clock_;
    platform::webview::WindowHost* host_ = nullptr;
};

}  // namespace velmora::webview_health
