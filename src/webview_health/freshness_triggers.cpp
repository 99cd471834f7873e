/*
 * Feeds release manifests to the freshness check from two timed loops and from page reports, and
 * carries out the reload that the check may order. The loops share fetch_and_check_freshness,
 * which probes the page, fetches off the runtime threads and passes on the manifest or the error.
 * The focus state is an atomic flag plus a guarded time, written by the window events and read by
 * the loops. A reload reports its end to the check as completed or abandoned. Spawned coroutines
 * hold a plain pointer to this object, so it must outlive them.
 */
#include "webview_health/freshness_triggers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_call.hpp"
#include "core/runtime.hpp"
#include "platform/webview/window_host.hpp"
#include "remote/release_manifest.hpp"
#include "webview_health/frontend_freshness.hpp"

namespace velmora::webview_health {

namespace asio = boost::asio;

namespace {
constexpr const char* kChannel = "production";
constexpr const char* kMainWindow = "main";

// A JavaScript string literal for `text`: JSON's string form is one.
std::string js(std::string_view text) {
    // Quotes and backslashes come out escaped, so the text cannot end the literal early.
    return core::Json(text).dump();
}
}  // namespace

// The page answers by invoking a command, and nothing here waits for it. A page without the bridge
// does nothing, and a storage read that throws counts as not enabled. The text is built on the
// first call and the reference stays valid until the program exits.
const std::string& auto_reload_probe_script() {
    static const std::string script =
        "(function () {\n"
        "  try {\n"
        "    var api = window.__VELMORA__ && window.__VELMORA__.core;\n"
        "    if (!api || typeof api.invoke !== \"function\") return;\n"
        "    var enabled = false;\n"
        "    try { enabled = window.localStorage.getItem(" +
        js("velmora_frontend_auto_reload") + ") === " + js("1") +
        "; } catch (e) { enabled = false; }\n"
        "    var p = api.invoke(" +
        js("frontend_freshness_note_auto_reload_flag") +
        ", { enabled: enabled });\n"
        "    if (p && typeof p.catch === \"function\") p.catch(function () {});\n"
        "  } catch (e) {}\n"
        "})();\n";
    return script;
}

// The id test keeps a second run from stacking another overlay. Errors in the page, such as a
// missing body, are caught there and leave the page uncovered.
const std::string& updating_overlay_script() {
    static const std::string script =
        "(function () {\n"
        "  try {\n"
        "    var d = document, id = " +
        js("velmora-shell-updating-overlay") +
        ";\n"
        "    if (d.getElementById(id)) return;\n"
        "    var o = d.createElement(\"div\");\n"
        "    o.id = id;\n"
        "    o.setAttribute(\"aria-live\", " +
        js("polite") +
        ");\n"
        "    o.style.cssText = " +
        js("position:fixed;inset:0;z-index:999999;background:rgba(8,8,10,0.92);display:flex;"
           "flex-direction:column;align-items:center;justify-content:center;color:#fff;"
           "font-family:system-ui,sans-serif;") +
        ";\n"
        "    var t = d.createElement(\"div\");\n"
        "    t.style.cssText = " +
        js("font-size:18px;font-weight:600;margin-bottom:8px;") +
        ";\n"
        "    t.textContent = " +
        js("Updating Velmora\u2026") +
        ";\n"
        "    var s = d.createElement(\"div\");\n"
        "    s.style.cssText = " +
        js("font-size:13px;opacity:0.85;") +
        ";\n"
        "    s.textContent = " +
        js("Your music keeps playing.") +
        ";\n"
        "    o.appendChild(t);\n"
        "    o.appendChild(s);\n"
        "    d.body.appendChild(o);\n"
        "  } catch (e) {}\n"
        "})();\n";
    return script;
}

FreshnessTriggers::FreshnessTriggers(core::Runtime& runtime, FrontendFreshness& freshness,
                                     remote::ReleaseManifestChecks& manifests, StaleReloadPeers peers,
                                     FreshnessTriggerTimings t, core::Clock clock)
    : runtime_(runtime),
      freshness_(freshness),
      manifests_(manifests),
      peers_(std::move(peers)),
      t_(t),
      clock_(std::move(clock)) {}

void FreshnessTriggers::start_frontend_freshness_tasks() {
    // A second start would run two of each loop and double the fetches.
    if (started_.exchange(true)) return;
    asio::co_spawn(runtime_.io(), freshness_interval_task(), asio::detached);
    asio::co_spawn(runtime_.io(), freshness_focus_task(), asio::detached);
}

// Each call with true restarts the settle time, even when no loss of focus came in between. A loss
// clears only the flag and keeps the old time.
void FreshnessTriggers::set_main_window_focused(bool focused) {
    main_window_focused_.store(focused);
    if (focused)
        if (auto lk = main_window_focused_at_.lock_or_error()) **lk = clock_.steady();
}

// False when no focus time is held. With the default 30 s, a focus gained at 100.0 s is unsettled
// at 129.9 s, which counts as 29 whole seconds, and settled at 130.0 s.
bool FreshnessTriggers::focus_settled() {
    std::optional<core::SteadyTime> at;
    if (auto lk = main_window_focused_at_.lock_or_error()) at = **lk;
    return at && std::chrono::duration_cast<std::chrono::seconds>(clock_.steady() - *at) >= t_.focus_settle;
}

// The timer lives in the coroutine's frame, so it stays valid for the whole wait and blocks no
// thread.
asio::awaitable<void> FreshnessTriggers::pause(core::Millis d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> FreshnessTriggers::freshness_interval_task() {
    for (;;) {
        // The wait comes first, so starting the tasks causes no immediate check. The check is
        // awaited, so this loop's own checks cannot overlap, and the next wait begins after the
        // fetch has ended.
        co_await pause(main_window_focused_.load() ? t_.interval_focused : t_.interval_unfocused);
        co_await fetch_and_check_freshness("interval");
    }
}

asio::awaitable<void> FreshnessTriggers::freshness_focus_task() {
    for (;;) {
        co_await pause(t_.focus_poll);
        // Both tests are needed: after a loss of focus the old time may look settled, and only the
        // flag shows that the window is no longer in front.
        if (!main_window_focused_.load() || !focus_settled()) continue;
        co_await fetch_and_check_freshness("focus");
        // Uses up this focus gain. Without it a window left in front would be checked again at
        // every 5 s poll.
        if (auto lk = main_window_focused_at_.lock_or_error()) **lk = std::nullopt;
    }
}

// The trigger is taken by value because the coroutine needs it after the fetch. The probe goes out
// first, to give the page the length of the fetch to answer; a missing window skips the probe but
// not the check.
asio::awaitable<void> FreshnessTriggers::fetch_and_check_freshness(std::string trigger) {
    if (auto* host = peers_.window_host ? peers_.window_host() : nullptr;
        host && host->has_window(kMainWindow))
        (void)host->eval_script(kMainWindow, auto_reload_probe_script());
    // The fetch blocks its thread, so it runs on the blocking pool and leaves the runtime free for
    // other coroutines.
    auto result = co_await core::on_blocking_pool(
        runtime_, [this] { return manifests_.fetch_release_manifest(kChannel); });
    if (auto* error = std::get_if<remote::ReleaseManifestError>(&result))
        freshness_.log_manifest_fetch_failed(*error, trigger);
    else
        freshness_.evaluate_freshness(std::get<remote::ReleaseManifest>(result), trigger);
}

// Sends no probe, unlike the timed checks, so the evaluation uses the opt-in as it is already
// known.
void FreshnessTriggers::spawn_identity_freshness_task() {
    asio::co_spawn(
        runtime_.io(),
        [this]() -> asio::awaitable<void> {
            auto result = co_await core::on_blocking_pool(
                runtime_, [this] { return manifests_.fetch_release_manifest(kChannel); });
            if (auto* m = std::get_if<remote::ReleaseManifest>(&result))
                freshness_.evaluate_freshness(*m, "identity_report");
        },
        asio::detached);
}

void FreshnessTriggers::start_reload(std::string manifest_bundle_hash) {
    asio::co_spawn(runtime_.io(), reload_stale_frontend(std::move(manifest_bundle_hash)), asio::detached);
}

// Owns the name, since the caller's string may be gone at the first suspension. The steps that can
// fail come before the event and the pause, so the front end is not told of an update that was
// given up here.
asio::awaitable<void> FreshnessTriggers::reload_stale_frontend(std::string name) {
    // Used by each early exit, so that the check learns that its ordered reload did not take
    // place. The name is copied into the log line, not moved, because the coroutine still owns it.
    auto failed = [&](std::string error) {
        freshness_.reload_abandoned();
        freshness_.log_check("none", "reload_failed",
                             core::Json{{"error", std::move(error)}, {"manifest_bundle_hash", name}});
    };
    auto* host = peers_.window_host ? peers_.window_host() : nullptr;
    if (!host || !host->has_window(kMainWindow)) {
        failed("main window missing");
        co_return;
    }
    // Tested before the overlay is shown; otherwise the page would stay covered with no navigation
    // to replace it.
    if (!peers_.start_address || !peers_.launch) {
        failed("cloud-shell launch unavailable");
        co_return;
    }
    if (auto st = host->eval_script(kMainWindow, updating_overlay_script()); !st) {
        failed(st.error().text());
        co_return;
    }
    if (peers_.emit)
        peers_.emit("shell:updating",
                    core::Json{{"reason", "frontend_stale"}, {"manifest_bundle_hash", name}});
    // Gives the overlay time to appear and listeners time to react before the page goes away.
    co_await pause(t_.overlay_to_navigation);
    // Must precede the launch, because the cause is meant for the page load that the launch brings
    // about.
    if (peers_.note_reload_cause) peers_.note_reload_cause(name);
    peers_.launch(peers_.start_address());
    // Counted before the log line, which reads the counter: the first completed reload is logged
    // with session_reload_count 1.
    freshness_.reload_completed();
    freshness_.log_check("reloaded", "frontend_stale", core::Json{{"manifest_bundle_hash", name}});
}

}  // namespace velmora::webview_health
