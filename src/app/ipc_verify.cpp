/*
 * Builds a script in testing builds that drives the page's transport commands, and hands it to the
 * window host for evaluation. Environment variables become an IpcVerifySettings, its values are
 * written as JSON literals into a fixed template, and the optional flags are put in front as
 * window globals. In the page, the script checks the transport and the sign-in, waits out the
 * wedge window, then plays, polls, pauses and plays again. It keeps its deadline and finished
 * phases in sessionStorage, so a page reloaded after the window has passed goes straight to the
 * play phase.
 */
#include "app/ipc_verify.hpp"

#ifdef VELMORA_TESTING_BUILD
#include <array>
#include <cstdlib>

#include "commands/app_handle.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "shell/window_host.hpp"

namespace velmora::app {
namespace {
constexpr const char* kWebviewTarget = "velmora_connector_core::webview";

// Values are inserted as JSON literals; the rest is fixed text.
constexpr std::string_view kHarness = R"JS((async function () {
  var w = window;
  var shell = w.__VELMORA__ && w.__VELMORA__.core;
  if (!shell || typeof shell.invoke !== "function") {
    console.error("[verify] FATAL: shell script API unavailable");
    return;
  }
  var RENDERER = @RENDERER@;
  var CALIBRATION = @CALIBRATION@;
  var WEDGE_WINDOW_MS = @WEDGE_WINDOW_MS@;
  var INVOKE_TIMEOUT_MS = 45000, WEDGE_TICK_MS = 2000, PREFIX = "__VELMORA_VERIFY_";

  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  function text(e) { return e && e.message ? String(e.message) : String(e); }
  function store(key, value) { try { w.sessionStorage.setItem(PREFIX + key, String(value)); } catch (e) {} }
  function load(key) { try { return w.sessionStorage.getItem(PREFIX + key); } catch (e) { return null; } }
  function call(cmd, args) {
    var timer;
    var limit = new Promise(function (_, reject) {
      timer = setTimeout(function () {
        reject(new Error("ipc invoke timeout: " + cmd + " after " + INVOKE_TIMEOUT_MS + "ms"));
      }, INVOKE_TIMEOUT_MS);
    });
    var answer = Promise.resolve().then(function () { return w.__VELMORA__.core.invoke(cmd, args); });
    return Promise.race([answer, limit]).finally(function () { clearTimeout(timer); });
  }
  function beacon(step, ok, detail, extra) {
    var message = "[verify] " + step + ": " + (ok ? "PASS" : "FAIL") + " " + detail;
    console.log(message);
    var data = { step: step, ok: ok, detail: detail };
    if (extra) Object.keys(extra).forEach(function (k) { data[k] = extra[k]; });
    try {
      var p = w.__VELMORA__.core.invoke("diagnostic_log_js",
        { level: ok ? "info" : "error", category: "verify_ipc", message: message, data: data });
      if (p && typeof p.catch === "function") p.catch(function () {});
    } catch (e) {}
    return ok;
  }
  function ready() {
    return !!(w.__VELMORA_LOCAL_TRANSPORT_SPINE_PATCHED__ || w.__VELMORA_LOCAL_TRANSPORT_SINK_PATCHED__);
  }
  async function waitReady() {
    var end = Date.now() + 120000;
    while (!ready() && Date.now() < end) await sleep(500);
    return ready();
  }
  function portOf(cfg) { return cfg && (cfg.port || cfg.proxy_port); }
  async function playStep(step, title) {
    try {
      var r = await call("play_local_file", {
        filePath: CALIBRATION, rendererId: RENDERER.id, title: title, artist: "Velmora", album: "Verify",
        durationSecs: 30, artworkId: null, sampleRate: 44100, bitDepth: 16, channelCount: 2, fileSize: null
      });
      return beacon(step, !!(r && r.success), JSON.stringify(r));
    } catch (e) {
      return beacon(step, false, text(e));
    }
  }
  async function playPhase() {
    try {
      var cfg = await call("get_ipc_transport_config", {});
      if (portOf(cfg)) {
        w.__VELMORA_TRANSPORT_PORT__ = portOf(cfg);
        w.__VELMORA_TRANSPORT_TOKEN__ = cfg.token;
      }
    } catch (e) {}
    var ok2 = await playStep("2_play_uri", "IPC Verify Calibration");
    var ok4 = false, end = Date.now() + 45000;
    while (!ok4 && Date.now() < end) {
      try {
        var info = await call("get_transport_info", { rendererId: RENDERER.id });
        var t = (typeof info === "string" ? info : JSON.stringify(info)).toUpperCase();
        ok4 = t.indexOf("PLAYING") >= 0 || t.indexOf("TRANSITIONING") >= 0;
      } catch (e) {}
      if (!ok4) await sleep(2000);
    }
    beacon("4_transport_playing", ok4, ok4 ? "PLAYING/TRANSITIONING seen" : "timeout");
    var ok5 = false;
    try {
      await call("pause", { rendererId: RENDERER.id });
      ok5 = beacon("5_pause_tier1", true, "pause invoke completed");
    } catch (e) {
      beacon("5_pause_tier1", false, text(e));
    }
    var ok6 = await playStep("6_advance_play_uri", "IPC Verify Advance");
    store("PLAY_DONE", "1");
    console.log("[verify] DONE play_phase ok2=" + ok2 + " ok4=" + ok4 + " ok5=" + ok5 + " ok6=" + ok6);
    return ok2 && ok4 && ok5 && ok6;
  }

  try {
    console.log("[verify] harness on " + String((w.location && w.location.href) || ""));
    if (w.__VELMORA_SCALAR_ACK_PROBE__) {
      if (!(await waitReady())) {
        beacon("scalar_ack_probe", false, "local transport spine patch never applied");
        return;
      }
      try {
        var ack = await call("write_auth_json", { refreshToken: "verify-dummy-refresh-token",
          userId: "scalar-ack-probe", email: "scalar-ack-probe@velmora.example" });
        beacon("scalar_ack_probe",
          !!(ack && ack.ack === true && ack.handoff === "seed_credentials" && ack.written === false),
          JSON.stringify(ack));
      } catch (e) {
        beacon("scalar_ack_probe", false, text(e));
      }
      return;
    }
    var playDone = load("PLAY_DONE") === "1";
    var storedDeadline = Number(load("WEDGE_DEADLINE_MS") || 0);
    if (!playDone && load("WEDGE_DONE") === "1") {
      beacon("3_resume_play", true, "sessionStorage wedge_done — skipping to play phase");
      console.log("[verify] DONE all=" + (await playPhase()));
      return;
    }
    if (!playDone && storedDeadline > 0 && Date.now() >= storedDeadline) {
      beacon("3_resume_play", true, "stored deadline elapsed — skipping to play phase");
      console.log("[verify] DONE all=" + (await playPhase()));
      return;
    }
    if (!(await waitReady())) {
      beacon("1_local_transport_spine", false, "local transport spine patch never applied");
      return;
    }
    var cfg;
    try {
      cfg = await call("get_ipc_transport_config", {});
    } catch (e) {
      beacon("1_local_transport_spine", false, text(e));
      return;
    }
    var enabled = !!(cfg && cfg.local_transport_enabled), token = !!(cfg && cfg.token), patched = ready();
    beacon("1_local_transport_spine", enabled && token && patched,
      "local_transport_enabled=" + enabled + " port=" + portOf(cfg) + " token=" + token + " spine_patched=" +
      patched + " app_boot_unix_ms=" + (cfg && cfg.app_boot_unix_ms), { transport_port: portOf(cfg) });

    if (w.__VELMORA_VERIFY_SKIP_AUTH_SEED__) {
      beacon("3_auth_seed", true, "skipped — preflight ensure_fresh gate passed at harness run start");
    } else {
      try {
        var snapshot = w.__VELMORA_VERIFY_AUTH_SNAPSHOT__;
        if (!snapshot || !snapshot.refresh_token || !snapshot.user_id)
          throw new Error("harness auth snapshot missing — sign in to Velmora on this Mac before running verify");
        var fresh = await call("ensure_fresh_token", {});
        if (fresh && fresh.access_token) beacon("3_auth_seed", true, "skipped ensure_fresh ok (snapshot fp frozen at run start)");
        else beacon("3_auth_seed", false, "auth not ready — ensure_fresh failed; sign in fresh on this Mac (will not re-seed dead snapshot)");
      } catch (e) {
        beacon("3_auth_seed", false, text(e));
      }
    }

    var boot = cfg && Number(cfg.app_boot_unix_ms);
    var deadline = boot > 0 ? boot + WEDGE_WINDOW_MS : Date.now() + WEDGE_WINDOW_MS;
    store("WEDGE_DEADLINE_MS", deadline);
    beacon("3b_wedge_wait", true, "remain_ms=" + Math.max(0, deadline - Date.now()) + " deadline_ms=" + deadline);
    while (Date.now() < deadline) {
      var remain = deadline - Date.now();
      beacon("3b_wedge_tick", true, "remain_ms=" + remain);
      await sleep(Math.min(WEDGE_TICK_MS, remain));
    }
    beacon("3c_wedge_elapsed", true, "deadline_ms=" + deadline);
    store("WEDGE_DONE", "1");
    console.log("[verify] DONE all=" + (await playPhase()));
  } catch (e) {
    console.error("[verify] FATAL: " + text(e));
  }
})();)JS";

// Unset and empty variables both come out as empty text, so callers can compare with "1" directly.
// The null test is needed because a std::string must not be built from a null pointer.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The result is pasted into the script as a JavaScript expression, quotes included, so a path
// holding a quote or a backslash arrives escaped: a"b becomes "a\"b". If the value cannot be
// written, the script still gets a valid expression; for the renderer that means RENDERER.id is
// undefined in the page.
std::string literal(const core::Json& value) {
    try {
        return core::dump_compact(value);
    } catch (...) {
        VLOG_DEBUG(kWebviewTarget,
                   "[WebView] IPC verify harness value not serialisable — injecting an empty text");
        // These are the two quote characters of an empty JavaScript string. Returning no
        // characters would leave "var CALIBRATION = ;", a syntax error that keeps the whole script
        // from running.
        return "\"\"";
    }
}
}  // namespace

// The environment is read anew on each call, and inject_ipc_verify_harness calls this for each
// injection. Nothing is refused here: an unset text setting is empty, and the failure shows up
// later in the step that uses it.
IpcVerifySettings IpcVerifySettings::from_environment() {
    IpcVerifySettings s;
    s.renderer_id = env_text("VELMORA_VERIFY_RENDERER_ID");
    s.renderer_ip = env_text("VELMORA_VERIFY_RENDERER_IP");
    s.renderer_name = env_text("VELMORA_VERIFY_RENDERER_NAME");
    s.calibration_file = env_text("VELMORA_VERIFY_CALIBRATION_FILE");
    // Read without env_text so that an unset variable stays nullopt, while one that is set but
    // empty is kept as empty text.
    if (const char* snap = std::getenv("VELMORA_VERIFY_AUTH_SNAPSHOT")) s.auth_snapshot = std::string(snap);
    // Only the exact text "1" turns a switch on; "true" or "yes" leaves it off.
    s.skip_auth_seed = env_text("VELMORA_VERIFY_SKIP_AUTH_SEED") == "1";
    s.scalar_ack_probe = env_text("VELMORA_SCALAR_ACK_PROBE") == "1";
    // Text that does not parse, or a negative number, keeps the default of 65000 ms. Zero is
    // accepted: the script's deadline is then the boot time itself, so its wait loop ends at once.
    if (auto ms = core::parse_int<long long>(env_text("VELMORA_VERIFY_WEDGE_WINDOW_MS")); ms && *ms >= 0)
        s.wedge_window_ms = *ms;
    return s;
}

// inject_ipc_verify_harness does not ask this itself, so its caller has to.
bool ipc_verify_enabled() {
    return env_text("VELMORA_IPC_VERIFY") == "1";
}

// Flags that are off are not written at all; the script reads the missing globals as undefined and
// so as false. The function only builds text and touches neither the environment nor the window.
std::string ipc_verify_harness_script(const IpcVerifySettings& s) {
    std::string flags;
    // The text equals its lossy conversion only if nothing had to be replaced, so a snapshot with
    // broken UTF-8 is left out instead of being injected altered. The same happens when it is not
    // valid JSON. The global then stays unset, and step 3_auth_seed fails with "snapshot missing"
    // unless that step is skipped.
    if (s.auth_snapshot && core::utf8_lossy(*s.auth_snapshot) == *s.auth_snapshot)
        if (auto parsed = core::parse_json(*s.auth_snapshot))
            flags += "window.__VELMORA_VERIFY_AUTH_SNAPSHOT__ = " + literal(*parsed) + ";\n";
    if (s.skip_auth_seed) flags += "window.__VELMORA_VERIFY_SKIP_AUTH_SEED__ = true;\n";
    if (s.scalar_ack_probe) flags += "window.__VELMORA_SCALAR_ACK_PROBE__ = true;\n";
    // Each mark stands where the template expects a whole expression, so the template has no
    // quotes around it. The window is a plain decimal number and needs no literal(): 65000 gives
    // "var WEDGE_WINDOW_MS = 65000;".
    const std::array<std::pair<std::string_view, std::string>, 3> marks{{
        {"@RENDERER@",
         literal(core::Json{{"id", s.renderer_id}, {"ip", s.renderer_ip}, {"name", s.renderer_name}})},
        {"@CALIBRATION@", literal(core::Json(s.calibration_file))},
        {"@WEDGE_WINDOW_MS@", std::to_string(s.wedge_window_ms)},
    }};
    // Only the fixed template is filled. The flags are joined on afterwards, so a snapshot that
    // happens to contain "@RENDERER@" is not changed by the substitution.
    const std::string body = core::fill_template(kHarness, marks);
    // Flags and body share one timer callback, with the flags first, so the globals are set before
    // the async function reads them.
    return "setTimeout(function(){\n" + flags + body + "\n}, 5000);";
}

// Without a window host this returns silently. A failed evaluation is logged and not reported to
// the caller, and the PASS or FAIL of the single steps comes from the script in the page, not from
// here.
void inject_ipc_verify_harness(commands::AppHandle& app, const std::string& label) {
    auto* host = shell::window_host(app);
    if (!host) return;
    VLOG_INFO(kWebviewTarget, "[WebView] injecting IPC verify harness (VELMORA_IPC_VERIFY=1)");
    if (auto st = host->eval_script(label, ipc_verify_harness_script(IpcVerifySettings::from_environment()));
        !st)
        VLOG_WARN(kWebviewTarget, "[WebView] IPC verify harness inject failed: {}", st.error().text());
}

}  // namespace velmora::app
#endif
