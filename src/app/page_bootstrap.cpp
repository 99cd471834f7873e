/*
 * Turns each page-load event into boot bookkeeping and, for finished loads, into scripts run in
 * the page. The event's URL is first judged against the configured domains; that result and the
 * finished flag choose the steps. Start events feed the navigation flag and the reload accounting,
 * while finished ones bring the telemetry, the overlays, the paint probe and the bundle report.
 * State that must survive from one event to the next sits in atomics or in the peer objects.
 */
#include "app/page_bootstrap.hpp"

#include <boost/url/parse.hpp>

#include "commands/app_handle.hpp"
#include "core/diagnostic_log.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "shell/window_host.hpp"
#include "webview_health/boot_paint.hpp"
#include "webview_health/boot_state.hpp"
#include "webview_health/boot_status.hpp"
#include "webview_health/webview_reload.hpp"

namespace velmora::app {
namespace {
constexpr const char* kWebviewTarget = "velmora_connector_core::webview";

// Reports through diagnostic_log_js and swallows its own errors, so it can't break the page it
// watches. The flag on window makes a second run in the same document do nothing. Navigation
// timing goes out at once; the environment record waits for the service worker lookup where there
// is one. console.error and console.warn are wrapped for ten seconds, still calling the originals,
// and then put back. At most 20 messages of up to 400 characters each are kept, so a page that
// logs in a loop sends one bounded record.
constexpr std::string_view kRenderTelemetry = R"JS((function () {
  try {
    var w = window;
    if (w.__VELMORA_RENDER_TELEMETRY__) return;
    w.__VELMORA_RENDER_TELEMETRY__ = true;
    var api = w.__VELMORA__ && w.__VELMORA__.core;
    if (!api || typeof api.invoke !== "function") return;
    var invoke = api.invoke;
    function log(level, message, data) {
      try {
        var p = invoke.call(api, "diagnostic_log_js",
          { level: level, category: "render", message: message, data: data === undefined ? null : data });
        if (p && typeof p.catch === "function") p.catch(function () {});
      } catch (e) {}
    }
    function errText(e) {
      try { return e && e.message ? String(e.message) : String(e); } catch (x) { return ""; }
    }

    var nav = null;
    try { nav = (performance.getEntriesByType("navigation") || [])[0] || null; } catch (e) {}
    var navData = { url: String((w.location && w.location.href) || "") };
    if (nav) {
      navData.responseStatus = nav.responseStatus || null;
      navData.transferSize = nav.transferSize || 0;
      navData.domContentLoadedMs = nav.domContentLoadedEventEnd || null;
      navData.loadEventEndMs = nav.loadEventEnd || null;
      if (nav.responseStatus === 0 && nav.transferSize === 0 && nav.duration === 0)
        navData.navHint = "navigation timing incomplete (possible error or cache)";
    }
    log("info", "webview first navigation finished", navData);

    var firstPaint = null, firstContentfulPaint = null;
    try {
      (performance.getEntriesByType("paint") || []).forEach(function (e) {
        if (e.name === "first-paint") firstPaint = e.startTime;
        if (e.name === "first-contentful-paint") firstContentfulPaint = e.startTime;
      });
    } catch (e) {}
    var jsInitialized = false;
    try {
      jsInitialized = !!((typeof w.__VELMORA_WEB_BUNDLE_SHA__ !== "undefined" && w.__VELMORA_WEB_BUNDLE_SHA__) ||
        (typeof w.__GIT_SHA__ !== "undefined" && w.__GIT_SHA__) ||
        document.querySelector("#root") || document.querySelector(".velmora-main"));
    } catch (e) {}
    var storage = { localStorageAvailable: false, indexedDBAvailable: false, serviceWorker: "unsupported" };
    try {
      w.localStorage.setItem("__velmora_render_probe__", "1");
      w.localStorage.removeItem("__velmora_render_probe__");
      storage.localStorageAvailable = true;
    } catch (e) { storage.localStorageError = errText(e); }
    try { storage.indexedDBAvailable = !!w.indexedDB; } catch (e) { storage.indexedDBError = errText(e); }
    var env = {
      jsInitialized: jsInitialized, firstPaintMs: firstPaint, firstContentfulPaintMs: firstContentfulPaint,
      readyState: document.readyState, title: document.title || null, storage: storage
    };
    var sw = w.navigator && w.navigator.serviceWorker;
    if (sw && typeof sw.getRegistrations === "function") {
      sw.getRegistrations().then(function (regs) {
        storage.serviceWorker = regs && regs.length ? "registered:" + regs.length : "none";
        log("info", "webview web environment", env);
      }, function (e) {
        storage.serviceWorker = "error";
        storage.serviceWorkerError = errText(e);
        log("info", "webview web environment", env);
      });
    } else {
      log("info", "webview web environment", env);
    }

    var events = [];
    function argText(a) {
      if (typeof a === "string") return a;
      if (a && typeof a === "object" && a.message) return String(a.message);
      try { return String(a); } catch (e) { return ""; }
    }
    function record(level, args) {
      if (events.length >= 20) return;
      var msg = Array.prototype.map.call(args, argText).join(" ");
      events.push({ level: level, msg: msg.slice(0, 400), t: Date.now() });
    }
    var origError = console.error, origWarn = console.warn;
    console.error = function () { record("error", arguments); return origError.apply(this, arguments); };
    console.warn = function () { record("warn", arguments); return origWarn.apply(this, arguments); };
    w.addEventListener("error", function (ev) {
      record("error", [(ev && (ev.message || ev.error)) || "window error"]);
    });
    w.addEventListener("unhandledrejection", function (ev) {
      record("error", [(ev && ev.reason) || "unhandled rejection"]);
    });
    setTimeout(function () {
      try {
        console.error = origError;
        console.warn = origWarn;
        if (events.length) log("warn", "webview console errors (first 10s)", { count: events.length, events: events });
        else log("info", "webview console errors (first 10s)", { count: 0 });
      } catch (e) {}
    }, 10000);
  } catch (e) {}
})();
)JS";

// Takes the first non-empty value of the three names, in that order, as the sha. With none set it
// still reports, with an empty sha and a null bundleHash, so the page's URL arrives either way.
constexpr std::string_view kBundleReport = R"JS((function () {
  try {
    var w = window;
    var sha = "";
    var names = ["__VELMORA_WEB_BUNDLE_SHA__", "__GIT_SHA__", "__GIT_HASH__"];
    for (var i = 0; i < names.length; i++) {
      if (typeof w[names[i]] !== "undefined" && w[names[i]]) { sha = String(w[names[i]]); break; }
    }
    var bundleHash = typeof w.__VELMORA_BUNDLE_HASH__ !== "undefined" && w.__VELMORA_BUNDLE_HASH__
      ? String(w.__VELMORA_BUNDLE_HASH__) : "";
    var api = w.__VELMORA__ && w.__VELMORA__.core;
    if (!api || typeof api.invoke !== "function") return;
    var p = api.invoke("webview_report_bundle_sha",
      { url: String((w.location && w.location.href) || ""), sha: sha, bundleHash: bundleHash || null });
    if (p && typeof p.catch === "function") p.catch(function () {});
  } catch (e) {}
})();
)JS";
}  // namespace

// With the domain "example.com" (11 characters), "a.example.com" (13) passes: it is longer than
// 12, ends in the domain, and the character at 13 - 11 - 1 = 1 is the dot. "badexample.com" (14)
// fails, since index 2 holds "d". The dot test is what keeps a longer name with the same ending
// out. A URL that doesn't parse, or has no authority, is refused.
bool is_trusted_frontend_origin(std::string_view url, const std::vector<std::string>& domains) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || parsed->scheme() != "https" || !parsed->has_authority()) return false;
    std::string host(parsed->encoded_host());
    // Only the host is lowered here, so the configured domains must already be in lower case to
    // match.
    for (auto& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& d : domains) {
        // Every string ends with the empty string, so an empty entry would let through any longer
        // host with a trailing dot, and would equal an empty host.
        if (d.empty()) continue;
        if (host == d ||
            (host.size() > d.size() + 1 && host.ends_with(d) && host[host.size() - d.size() - 1] == '.'))
            return true;
    }
    return false;
}

std::string_view render_telemetry_script() noexcept {
    return kRenderTelemetry;
}
std::string_view bundle_report_script() noexcept {
    return kBundleReport;
}

PageBootstrap::PageBootstrap(std::vector<std::string> trusted_domains, PageBootstrapPeers peers)
    : domains_(std::move(trusted_domains)), peers_(peers) {}

bool PageBootstrap::navigation_started() const noexcept {
    return peers_.flags.navigation_started.load();
}

// Expects separate events for the start and the finish of a load, told apart by finished. The
// window host may be null: the flag, the reload accounting and the native paint still get the
// event, and only the steps that run script in a window are left out.
void PageBootstrap::handle_page_load(commands::AppHandle& app, const std::string& label,
                                     const std::string& url, bool finished) {
    const bool is_trusted = trusted(url);
    auto* host = shell::window_host(app);
    // The exchange stands last so that the one injection isn't used up by a start event, another
    // origin or a missing host. Once it is taken, a failed eval is not tried again.
    if (is_trusted && finished && host && !render_telemetry_injected_.exchange(true))
        if (auto st = host->eval_script(label, std::string(kRenderTelemetry)); !st)
            VLOG_DEBUG("velmora_connector_core::render_telemetry",
                       "[RenderTelemetry] web telemetry eval failed");
    if (is_trusted && !finished) {
        // exchange gives back the old value, so only the first caller sees false and writes the
        // event; the reload accounting below still gets each of these starts.
        if (!peers_.flags.navigation_started.exchange(true))
            core::write_diagnostic_event("info", "render", "webview first navigation started",
                                         core::Json{{"url", url}});
        peers_.reload.note_navigation_started(url);
    }
    // Placed before the early return and outside the origin test, because the native paint record
    // wants start events and local pages too.
    peers_.paint.record_native_boot_paint(url, finished, is_trusted);
    if (!finished || !host) return;
    // A reloaded start page shows the phase the program is in.
    if (url.find("index.html") != std::string::npos && host->has_window("main")) {
        // The overlays go to the "main" window whatever label the event carried, and each is drawn
        // only if there is something to show. This comes before the origin test because a local
        // page isn't https and would not pass it.
        if (auto status = peers_.boot_status.current_boot_status())
            webview_health::BootStatusEvents::eval_boot_status_overlay(*host, "main", *status);
        if (auto notice = peers_.boot_status.service_repair_notice())
            webview_health::BootStatusEvents::eval_service_repair_overlay(*host, "main", *notice);
    }
    if (!is_trusted) return;
    // Repeated for each finished load, since a new document keeps nothing of the scripts run in
    // the one before it.
    peers_.paint.inject_boot_paint_probe(*host, label);
    if (auto st = host->eval_script(label, std::string(kBundleReport)); !st)
        VLOG_WARN(kWebviewTarget, "[WebView] bundle SHA report eval failed: {}", st.error().text());
}

}  // namespace velmora::app
