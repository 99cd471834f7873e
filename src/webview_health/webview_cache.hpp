#pragma once
// The hard remedy for a front end that does not boot: the web view's caches
// emptied through the web context's data manager (disk and memory caches,
// the offline application cache, service workers and their cache storage);
// cookies, local storage and databases are kept, and no process is ended.
// Also the deferred clear a boot-watchdog relaunch leaves as a marker file,
// consumed by the next process's cloud-shell launch before it navigates.
//
// Owned by the desktop program's application object; its operations are
// coroutines on the runtime that wait for the UI thread's completion with a
// bound, never on the UI thread itself.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/timings.hpp"

namespace velmora::platform::webview {
class WindowHost;
}

namespace velmora::webview_health {

inline constexpr const char* kWebviewBootTarget = "velmora_connector_core::webview_boot_watchdog";

struct WebviewCacheTimings {
    // The data manager's clear must have ended by then.
    core::Millis clear_wait{8000};
};

struct WebviewCachePaths {
    // The web view's data folder; nullopt when it cannot be resolved.
    std::function<std::optional<std::filesystem::path>()> user_data_dir;
    // The deferred cache-clear marker; nullopt when unresolvable.
    std::function<std::optional<std::filesystem::path>()> pending_marker;
};

// The website data kinds the remedy clears.
std::uint32_t webview_cache_kinds() noexcept;

class WebviewCache {
  public:
    WebviewCache(std::function<platform::webview::WindowHost*()> window_host, WebviewCachePaths paths,
                 WebviewCacheTimings t = {});

    // Success, or the error text. Errors: "app_local_data_dir unavailable",
    // "window host unavailable", the data manager's error, "web view cache
    // clear timed out after 8s".
    boost::asio::awaitable<core::Status> clear_webview_disk_cache();
    // Consumes the marker when there is one: clears, logs the outcome and
    // removes the marker whatever the outcome. No result.
    boost::asio::awaitable<void> apply_pending_webview_cache_clear();

  private:
    std::function<platform::webview::WindowHost*()> window_host_;
    WebviewCachePaths paths_;
    WebviewCacheTimings t_;
};

}  // namespace velmora::webview_health
