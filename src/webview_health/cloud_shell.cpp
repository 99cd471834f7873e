/*
 * Chooses a front-end origin, adds the time to make the address unique, and moves the main window
 * to it. Requests from the proxy signal and from the timed fallback meet in
 * request_cloud_shell_launch, where the shared cloud_shell_launched flag lets one through. The
 * launch task awaits the launch record, navigates, and leaves the cache clearing to a coroutine of
 * its own. The spawned coroutines use this object's members after the caller has returned, so the
 * object must outlive them.
 */
#include "webview_health/cloud_shell.hpp"

#include <fmt/format.h>

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "core/boot_timing.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/webview/window_host.hpp"
#include "remote/identity.hpp"
#include "webview_health/boot_state.hpp"
#include "webview_health/one_signal.hpp"

namespace velmora::webview_health {
namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "velmora_connector_core::webview";
constexpr const char* kMainWindow = "main";

// Takes off all trailing slashes, so that an origin ending in "//" gets exactly one back in
// cloud_shell_url. Text made of slashes alone becomes empty.
std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

std::string_view trimmed(std::string_view s) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}
}  // namespace

CloudShellSettings CloudShellSettings::from_environment() {
    CloudShellSettings s;
    // A variable set to an empty string still fills verify_override; cloud_shell_base_url then
    // finds nothing left of it and goes on to the environment.
    if (const char* v = std::getenv("VELMORA_VERIFY_CLOUD_SHELL")) s.verify_override = v;
    s.deployment_environment = remote::deployment_environment();
    return s;
}

// Blanks are trimmed before slashes, so "host/ " becomes "host"; the other order would leave the
// slash. An environment other than staging or sandbox gets the production origin.
std::string cloud_shell_base_url(const CloudShellSettings& settings) {
    if (settings.verify_override) {
        const auto origin = without_trailing_slashes(trimmed(*settings.verify_override));
        if (!origin.empty()) return std::string(origin);
    }
    if (settings.deployment_environment == "staging") return settings.staging_origin;
    if (settings.deployment_environment == "sandbox") return settings.sandbox_origin;
    return settings.production_origin;
}

// At 1700000000 s an origin ending in "/app/" gives "/app/?b=1700000000", while one ending in
// "index.html" gets no slash and gives "index.html?b=1700000000". A clock before 1970 counts as 0.
// Two calls within the same second give the same address.
std::string cloud_shell_url(std::string_view origin, core::SystemTime now) {
    origin = without_trailing_slashes(origin);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const long long seconds = secs < 0 ? 0 : static_cast<long long>(secs);
    return fmt::format("{}{}?b={}", origin, origin.ends_with(".html") ? "" : "/", seconds);
}

CloudShell::CloudShell(core::Runtime& runtime, BootFlags& flags, CloudShellSettings settings,
                       std::function<asio::awaitable<void>(const std::string&)> record_launch,
                       CloudShellTimings timings, core::Clock clock)
    : runtime_(runtime),
      flags_(flags),
      settings_(std::move(settings)),
      record_launch_(std::move(record_launch)),
      t_(timings),
      clock_(std::move(clock)) {}

void CloudShell::request_cloud_shell_launch(std::string reason) {
    // Whichever of the proxy-ready signal and the fallback comes first launches.
    if (flags_.cloud_shell_launched.exchange(true)) return;
    // The reason is moved into the coroutine, which runs after this call may have returned; a
    // reference to the caller's text could dangle.
    asio::co_spawn(runtime_.io(), cloud_shell_launch_task(std::move(reason)), asio::detached);
}

asio::awaitable<void> CloudShell::cloud_shell_fallback_task() {
    asio::steady_timer timer(co_await asio::this_coro::executor, t_.fallback_delay);
    co_await timer.async_wait(asio::use_awaitable);
    // Read without setting it: request_cloud_shell_launch does the deciding swap, so a request
    // that arrives between this test and that swap still leads to one launch.
    if (flags_.cloud_shell_launched.load()) co_return;
    VLOG_WARN(kTarget, "[WebView] cloud shell launch fallback — transport-ready not signalled within {}s",
              t_.fallback_delay.count());
    request_cloud_shell_launch("fallback-timeout");
}

std::string CloudShell::current_url() const {
    return cloud_shell_url(cloud_shell_base_url(settings_), clock_.now());
}

asio::awaitable<void> CloudShell::cloud_shell_launch_task(std::string reason) {
    if (!host_ || !host_->has_window(kMainWindow)) {
        VLOG_WARN(kTarget, "[WebView] shell launch skipped — main window missing (reason={})", reason);
        // Gives the claim back, so that a later request can launch. Left raised, it would turn
        // away requests for the rest of the run.
        flags_.cloud_shell_launched.store(false);
        co_return;
    }
    const std::string address = current_url();
    VLOG_INFO(kTarget, "[WebView] cloud shell ready (reason={}) url={}", reason, address);
    // Awaited before the navigation, so that the record is finished when the new page begins to
    // load.
    if (record_launch_) co_await record_launch_(address);
    launch_cloud_shell(kMainWindow, address);
}

void CloudShell::launch_cloud_shell(std::string_view label, const std::string& address) {
    VLOG_INFO(kTarget, "[WebView] launch url={}", address);
    core::write_diagnostic_event("info", "render", "webview launch target", core::Json{{"url", address}});
    // Marked before the address is checked or the navigation tried, so it times the attempt and
    // not the arrival of the page.
    core::mark_milestone_webview_launch();
    if (auto parsed = boost::urls::parse_absolute_uri(address); !parsed) {
        VLOG_ERROR(kTarget, "[WebView] invalid launch URL ({}): {}", address, parsed.error().message());
    } else if (!host_) {
        VLOG_ERROR(kTarget, "[WebView] navigate failed: {}", "window host unavailable");
    } else if (auto st = host_->navigate(label, address); !st) {
        VLOG_ERROR(kTarget, "[WebView] navigate failed: {}", st.error().text());
    }
    // Started without waiting, because the fresh query already keeps the navigation from depending
    // on the old cache. It also runs when the navigation was refused.
    asio::co_spawn(runtime_.io(), clear_http_cache_task(), asio::detached);
}

asio::awaitable<void> CloudShell::clear_http_cache_task() {
    if (auto error = co_await clear_http_cache_with_timeout())
        VLOG_WARN(kTarget,
                  "[WebView] HTTP cache clear skipped or failed ({}) — cache-bust URL already loaded",
                  *error);
}

// Returns nothing when the wait ended in time, else the reason as text. The caller only logs that
// text, since the navigation has already been asked for.
asio::awaitable<std::optional<std::string>> CloudShell::clear_http_cache_with_timeout() {
    if (!host_) co_return std::string("window host unavailable");
    // Shared with the callback, which can still run after the wait has timed out and this
    // coroutine has ended; its copy keeps the signal alive for the late send.
    auto signal = std::make_shared<OneSignal>(co_await asio::this_coro::executor);
    auto st = host_->clear_website_data(platform::webview::kWebsiteDiskCache, [signal](core::Status done) {
        if (!done) VLOG_WARN(kTarget, "[WebView] WebView2 ClearBrowsingData failed: {}", done.error().text());
        signal->send(true);
    });
    if (!st) co_return st.error().text();
    // A timeout ends only the waiting; nothing here cancels the clearing.
    if (!co_await signal->wait_for(t_.cache_clear_wait))
        co_return std::string("WebView2 cache clear timed out");
    VLOG_INFO(kTarget, "[WebView] HTTP cache cleared (WebView2 disk cache; cookies/auth preserved)");
    co_return std::nullopt;
}

}  // namespace velmora::webview_health
