/*
 * Turns two signals, a finished native page load and the probe script's answer, into the same
 * result: the boot-paint flag is raised, the paint gate marked, and a log line and a diagnostic
 * event written. Neither path waits for the other, and either one alone is enough.
 */
#include "webview_health/boot_paint.hpp"

#include "core/diagnostic_log.hpp"
#include "core/idle_paint_gate.hpp"
#include "core/log.hpp"
#include "platform/webview/window_host.hpp"
#include "webview_health/boot_state.hpp"

namespace velmora::webview_health {
namespace {
constexpr const char* kTarget = "velmora_connector_core::webview_boot_watchdog";

// The window flag makes a second evaluation in the same page return at once. A paint entry, a
// child under the root element or a non-empty title counts as visible. If the immediate check
// finds none, checks follow at 100 and 500 ms; the later one is not cancelled, so both may report.
// A page that shows nothing sends no report, and errors are swallowed so that the probe cannot
// disturb the page.
constexpr std::string_view kProbe = R"JS((function () {
  try {
    if (window.__VELMORA_BOOT_PAINT_PROBE__) return;
    window.__VELMORA_BOOT_PAINT_PROBE__ = true;
    var api = window.__VELMORA__ && window.__VELMORA__.core;
    if (!api || typeof api.invoke !== "function") return;
    var invoke = api.invoke;
    function report(reason, extra) {
      try {
        var p = invoke.call(api, "webview_report_boot_paint", { reason: reason, data: extra || null });
        if (p && typeof p.catch === "function") p.catch(function () {});
      } catch (e) {}
    }
    function check(pass) {
      try {
        var entries = (performance.getEntriesByType && performance.getEntriesByType("paint")) || [];
        var hasFcp = false;
        for (var i = 0; i < entries.length; i++) if (entries[i].name === "first-contentful-paint") hasFcp = true;
        var root = document.getElementById("root");
        var splash = document.getElementById("velmora-splash");
        var rootKids = root ? !!(root && root.children && root.children.length > 0) : null;
        var title = String(document.title || "").trim();
        if (hasFcp || rootKids === true || title !== "") {
          report("paint_or_content", {
            pass: pass, hasFcp: hasFcp, rootChildren: rootKids, hasSplash: !!splash, title: title || null
          });
          return true;
        }
      } catch (e) {}
      return false;
    }
    if (!check("immediate")) {
      setTimeout(function () { check("t100"); }, 100);
      setTimeout(function () { check("t500"); }, 500);
    }
  } catch (e) {}
})();
)JS";
}  // namespace

std::string_view boot_paint_probe_script() noexcept {
    return kProbe;
}

void BootPaint::record_native_boot_paint(std::string_view url, bool finished, bool trusted) {
    // A started load or an untrusted page leaves the flags and the gate as they were.
    if (!finished || !trusted) return;
    // The old value is not looked at, so each further trusted load is logged again.
    flags_.page_load_finished.exchange(true);
    flags_.boot_paint_reported.exchange(true);
    paint_gate_.mark_webview_paint();
    VLOG_INFO(kTarget, "[WebViewBoot] boot paint OK (native page_load_finished) url={}", url);
    core::write_diagnostic_event("info", "system", "[WebViewBoot] boot paint OK (native page_load_finished)",
                                 core::Json{{"signal", "native_page_load_finished"}, {"url", url}});
}

void BootPaint::inject_boot_paint_probe(platform::webview::WindowHost& host, std::string_view label) {
    // A failed evaluation is only logged and changes no flag.
    if (auto st = host.eval_script(label, std::string(kProbe)); !st)
        VLOG_WARN(kTarget, "[WebViewBoot] boot paint probe eval failed: {}", st.error().text());
}

void BootPaint::webview_report_boot_paint(std::string_view reason, const std::optional<core::Json>& data) {
    // Leaves page_load_finished alone, since that one belongs to the native hook. The reason goes
    // only to the logs and does not decide anything here.
    flags_.boot_paint_reported.exchange(true);
    paint_gate_.mark_webview_paint();
    // Guards both dereferences below: absent data and a JSON null are logged alike as null.
    const bool has = data && !data->is_null();
    VLOG_INFO(kTarget, "[WebViewBoot] boot paint reported (js) reason={} data={}", reason,
              has ? core::dump_compact(*data) : std::string("null"));
    core::write_diagnostic_event(
        "info", "render", "[WebViewBoot] boot paint reported (js)",
        core::Json{{"signal", "js_probe"}, {"reason", reason}, {"data", has ? *data : core::Json(nullptr)}});
}

}  // namespace velmora::webview_health
