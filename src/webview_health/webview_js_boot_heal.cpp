/*
 * Watches whether the page reports its bundle within the boot window and, if not, clears the web
 * view's caches and navigates the main window again. Arming starts one watch, which sleeps for the
 * whole window and then reads the shared bundle flag once to decide. A successful heal resets that
 * flag and arms a new watch for the reloaded page, so the attempt counter, kept across watches, is
 * what ends the cycle.
 */
#include "webview_health/webview_js_boot_heal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/webview/window_host.hpp"
#include "webview_health/webview_cache.hpp"

namespace velmora::webview_health {

namespace asio = boost::asio;

namespace {
constexpr const char* kMainWindow = "main";
}

void report_js_boot_heal_stage(std::string_view stage, std::uint8_t attempt, std::string_view detail,
                               bool js_boot_ok) {
    VLOG_WARN(kBootHealTarget, "[WebViewBootHeal] stage={} attempt={} detail={}", stage, attempt, detail);
    core::write_diagnostic_event(
        "warn", "render", "[WebViewBootHeal] stage=" + std::string(stage),
        core::Json{{"attempt", attempt}, {"detail", detail}, {"js_boot_ok", js_boot_ok}, {"stage", stage}});
}

// The runtime, the bundle flag and the cache are held by reference and must outlive this object
// and its watch.
JsBootHeal::JsBootHeal(core::Runtime& runtime, std::atomic<bool>& bundle_sha_reported, WebviewCache& cache,
                       std::function<platform::webview::WindowHost*()> window_host,
                       std::function<std::string()> start_address, JsBootHealTimings t)
    : runtime_(runtime),
      bundle_sha_reported_(bundle_sha_reported),
      cache_(cache),
      window_host_(std::move(window_host)),
      start_address_(std::move(start_address)),
      t_(t) {}

void JsBootHeal::arm_js_boot_heal() {
    if (armed_.exchange(true)) return;
    asio::co_spawn(runtime_.io(), js_boot_heal_watch(), asio::detached);
}

asio::awaitable<void> JsBootHeal::js_boot_heal_watch() {
    asio::steady_timer timer(co_await asio::this_coro::executor, t_.js_boot_window);
    co_await timer.async_wait(asio::use_awaitable);
    // An early report is noticed only when the window ends. This exit leaves armed_ set, so later
    // calls to arm start no new watch.
    if (bundle_sha_reported_.load()) {
        VLOG_INFO(kBootHealTarget, "[WebViewBootHeal] JS boot OK \u2014 bundle SHA reported");
        co_return;
    }
    // fetch_add returns the old count, so the first silent window is attempt 1. With a limit of 1
    // it heals, and attempt 2 is reported as exhausted.
    const std::uint8_t attempt = static_cast<std::uint8_t>(attempts_.fetch_add(1) + 1);
    auto report = [&](std::string_view stage, std::string_view detail) {
        report_js_boot_heal_stage(stage, attempt, detail, bundle_sha_reported_.load());
    };
    report("js_boot_timeout", "web_bundle_sha not reported within boot window");
    if (attempt > t_.heal_limit) {
        report("auto_heal_exhausted", "manual Repair remains available in Settings");
        co_return;
    }
    report("cache_clear_start", "clearing WebView disk cache only");
    auto* host = window_host_ ? window_host_() : nullptr;
    // Without a main window there is nothing to reload, so the caches are left alone.
    if (!host || !host->has_window(kMainWindow)) co_return;
    if (auto st = co_await cache_.clear_webview_disk_cache(); !st) {
        report("cache_clear_failed", st.error().text());
        co_return;
    }
    // Both flags are reset before the navigation. Resetting the bundle flag afterwards could wipe
    // out a quick report from the new page, and with armed_ still set the arming below would
    // return at once.
    bundle_sha_reported_.exchange(false);
    armed_.exchange(false);
    const std::string address = start_address_ ? start_address_() : std::string();
    // The address needs a scheme and may have a query but no fragment. The parse is only a check;
    // the original text is what gets navigated to.
    if (auto parsed = boost::urls::parse_absolute_uri(address); !parsed) {
        report("cache_clear_failed", parsed.error().message());
        co_return;
    }
    if (auto st = host->navigate(kMainWindow, address); !st) {
        report("cache_clear_failed", st.error().text());
        co_return;
    }
    // The reloaded page gets a boot window of its own.
    arm_js_boot_heal();
    report("cache_clear_reload", "reloading after cache clear");
}

}  // namespace velmora::webview_health
