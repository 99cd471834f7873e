/*
 * Empties the web view's caches through the window host and turns the host's callback into a
 * coroutine result. A clear resolves the data folder, fetches the host, asks for the clear and
 * waits for the reply with a bound. The deferred clear wraps the same steps between a check for a
 * marker file and its removal, and its errors end in the log. Paths and host are asked for anew at
 * each use, so none is kept between calls.
 */
#include "webview_health/webview_cache.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/webview/window_host.hpp"
#include "webview_health/ui_reply.hpp"

namespace velmora::webview_health {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::uint32_t webview_cache_kinds() noexcept {
    using namespace platform::webview;
    return kWebsiteDiskCache | kWebsiteMemoryCache | kWebsiteOfflineAppCache | kWebsiteServiceWorkers |
           kWebsiteDomCache;
}

WebviewCache::WebviewCache(std::function<platform::webview::WindowHost*()> window_host,
                           WebviewCachePaths paths, WebviewCacheTimings t)
    : window_host_(std::move(window_host)), paths_(std::move(paths)), t_(t) {}

asio::awaitable<core::Status> WebviewCache::clear_webview_disk_cache() {
    auto dir = paths_.user_data_dir ? paths_.user_data_dir() : std::nullopt;
    if (!dir) co_return core::fail("app_local_data_dir unavailable");
    std::error_code ec;
    // The error_code overload does not throw. A folder that cannot be examined counts as absent,
    // and absence is a success.
    if (!fs::exists(*dir, ec)) co_return core::Status{};  // nothing to clear
    auto* host = window_host_ ? window_host_() : nullptr;
    if (!host) co_return core::fail("window host unavailable");
    auto reply = UiReply<core::Status>::make(co_await asio::this_coro::executor);
    // A refused request comes back at once as st, while a failure during the clear arrives through
    // the callback. The lambda copies the reply handle because this coroutine may have timed out
    // and ended before the callback runs.
    if (auto st = host->clear_website_data(webview_cache_kinds(),
                                           [reply](core::Status s) { reply->send(std::move(s)); });
        !st)
        co_return st;
    auto outcome = co_await reply->wait(t_.clear_wait);
    // Two layers: an empty outcome means the wait ran out, a filled one holds the clear's own
    // status. A clear_wait of 8000 ms is printed as 8s.
    if (!outcome)
        co_return core::fail(fmt::format("web view cache clear timed out after {}s",
                                         std::chrono::duration<double>(t_.clear_wait).count()));
    if (*outcome)
        VLOG_INFO(kWebviewBootTarget, "[WebViewBoot] cleared web view caches for profile {}",
                  core::utf8_lossy(dir->string()));
    co_return std::move(*outcome);
}

asio::awaitable<void> WebviewCache::apply_pending_webview_cache_clear() {
    auto marker = paths_.pending_marker ? paths_.pending_marker() : std::nullopt;
    std::error_code ec;
    if (!marker || !fs::exists(*marker, ec)) co_return;
    auto dir = paths_.user_data_dir ? paths_.user_data_dir() : std::nullopt;
    // Only the log lines use this name; without a folder the clear below fails by itself and the
    // marker still goes.
    const std::string profile = dir ? core::utf8_lossy(dir->string()) : "unknown";
    VLOG_INFO(kWebviewBootTarget, "[WebViewBoot] applying deferred WebView2 cache clear profile={}", profile);
    if (auto st = co_await clear_webview_disk_cache(); !st)
        VLOG_WARN(kWebviewBootTarget, "[WebViewBoot] deferred WebView2 cache clear failed profile={}: {}",
                  profile, st.error().text());
    else
        VLOG_INFO(kWebviewBootTarget, "[WebViewBoot] deferred WebView2 cache clear succeeded profile={}",
                  profile);
    // Removed whatever the outcome, so a failing clear is not repeated at every start.
    std::string error;
    if (auto again = paths_.pending_marker ? paths_.pending_marker() : std::nullopt; !again) {
        error = "app_local_data_dir unavailable";
    } else if (fs::exists(*again, ec) && !fs::remove(*again, ec) && ec) {
        error = fmt::format("remove_file({}): {}", again->string(), ec.message());
    }
    if (!error.empty())
        VLOG_WARN(kWebviewBootTarget, "[WebViewBoot] pending cache clear marker removal failed: {}", error);
}

}  // namespace velmora::webview_health
