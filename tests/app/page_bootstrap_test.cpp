// The page-load hook's own scripts: which pages get them, how often, and what
// the scripts send, run in node against a page of our own making.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/page_bootstrap.hpp"
#include "commands/app_handle.hpp"
#include "core/idle_paint_gate.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "platform/fake_window_host.hpp"
#include "platform/webview/window_host.hpp"
#include "support/captured_log.hpp"
#include "support/node_page.hpp"
#include "webview_health/boot_notice_sink.hpp"
#include "webview_health/boot_paint.hpp"
#include "webview_health/boot_state.hpp"
#include "webview_health/boot_status.hpp"
#include "webview_health/webview_reload.hpp"

namespace velmora::app {
namespace {

const std::vector<std::string> kDomains{"app.velmora.example", "staging.velmora.example"};

TEST(PageBootstrap, OnlyHttpsPagesOnATrustedHostAreTrusted) {
    const std::pair<std::string_view, bool> cases[] = {
        {"https://app.velmora.example/", true},
        {"https://APP.velmora.example/x?y=1", true},
        {"https://eu.app.velmora.example/", true},
        {"http://app.velmora.example/", false},
        {"https://app.velmora.example.evil.example/", false},
        {"https://evilapp.velmora.example/", false},
        {"https://evil.example/app.velmora.example", false},
        {"https://evil.example/?u=https://app.velmora.example", false},
        {"https://user@evil.example/", false},
        {"velmora://localhost/index.html", false},
        {"not a url", false},
    };
    for (const auto& [url, trusted] : cases)
        EXPECT_EQ(is_trusted_frontend_origin(url, kDomains), trusted) << url;
}

class ScriptHost final : public test::FakeWindowHost {
  public:
    core::Status eval_script(std::string_view label, std::string script) override {
        std::lock_guard lk(mutex);
        scripts.emplace_back(std::string(label), std::move(script));
        return {};
    }
    std::vector<std::pair<std::string, std::string>> scripts;
};

class Page final : public commands::AppHandle {
  public:
    void emit(std::string_view event, const core::Json& payload) override {
        events.emplace_back(std::string(event), payload);
    }
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
    std::vector<std::pair<std::string, core::Json>> events;
};

// The hook and its peers, on a page whose window host records the scripts.
class PageHook : public ::testing::Test {
  protected:
    PageHook() { page.manage(std::string(platform::webview::kWindowHostStateName), host); }
    std::shared_ptr<ScriptHost> host = std::make_shared<ScriptHost>();
    Page page;
    core::Runtime rt{"page-hook-rt", 1, 1};
    core::IdlePaintGate gate{rt};
    webview_health::WebviewReload reload;
    webview_health::BootFlags flags;
    webview_health::BootPaint paint{flags, gate};
    webview_health::BootStatusEvents status;
    PageBootstrap hook{kDomains, PageBootstrapPeers{reload, flags, paint, status}};
};

TEST_F(PageHook, EachLoadEventGetsItsStepsInOrder) {
    const std::string start = "velmora://localhost/index.html";
    const std::string app = "https://app.velmora.example/";
    const std::string overlay =
        webview_health::boot_status_overlay_script(webview_health::BootStatus::LoadingSources);
    const std::string probe(webview_health::boot_paint_probe_script());
    const std::string telemetry(render_telemetry_script());
    const std::string bundle(bundle_report_script());

    // Before any status, the start page gets nothing.
    hook.handle_page_load(page, "main", start, true);
    EXPECT_TRUE(host->scripts.empty());
    status.emit_boot_status(page, host.get(), webview_health::BootStatus::LoadingSources);
    host->scripts.clear();

    struct Step {
        std::string url;
        bool finished;
        std::vector<std::string> scripts;
    };
    const Step steps[] = {
        {start, false, {}},
        {start, true, {overlay}},
        {app, false, {}},
        {app, true, {telemetry, probe, bundle}},
        {app, false, {}},
        {app, true, {probe, bundle}},
        {"https://evil.example/", true, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.url + (step.finished ? " finished" : " started"));
        host->scripts.clear();
        hook.handle_page_load(page, "main", step.url, step.finished);
        std::vector<std::string> got;
        for (const auto& [label, script] : host->scripts) {
            EXPECT_EQ(label, "main");
            got.push_back(script);
        }
        EXPECT_EQ(got, step.scripts);
        if (step.url == start) EXPECT_FALSE(flags.navigation_started.load());
    }
    EXPECT_TRUE(hook.navigation_started());
    EXPECT_TRUE(flags.page_load_finished.load());
    EXPECT_TRUE(flags.boot_paint_reported.load());
    // Each trusted start is one counted load; the start page's is not.
    const std::map<std::string, std::uint32_t> counts{{"initial_launch", 1}, {"shell_navigation", 1}};
    EXPECT_EQ(reload.webview_reload_cause_counts(), counts);
    const auto events = test::captured_diagnostic_log();
    const auto first = events.find("webview first navigation started");
    ASSERT_NE(first, std::string::npos) << events;
    EXPECT_EQ(events.find("webview first navigation started", first + 1), std::string::npos) << events;
}

// The start page's own inline script, as the program ships it.
std::string start_page_script() {
    std::ifstream in(std::filesystem::path(VELMORA_FRONTEND_DIR) / "index.html");
    std::stringstream text;
    text << in.rdbuf();
    const std::string page = text.str();
    const auto open = page.find("<script>\n");
    const auto close = page.find("</script>", open);
    EXPECT_NE(open, std::string::npos);
    if (open == std::string::npos || close == std::string::npos) return {};
    return page.substr(open + 9, close - open - 9);
}

// The page misses a notice sent before it listens: a start page whose load
// finishes after the service repair notice still shows the repair panel.
TEST_F(PageHook, AStartPageLoadedAfterTheServiceRepairNoticeShowsTheRepairPanel) {
    const std::string start = "velmora://localhost/index.html";
    webview_health::BootNoticeSink sink(page, status, host.get());

    // Other events pass on and ask for nothing.
    const core::Json phase{{"phase", "starting"}, {"message", "Starting…"}};
    sink.emit("boot-status", phase);
    sink.emit("service-repair", core::Json{{"service_repair_required", true}});
    hook.handle_page_load(page, "main", start, true);
    EXPECT_TRUE(host->scripts.empty());

    const core::Json notice{{"message", "Service install incomplete — Repair required"},
                            {"phase", "service_repair"},
                            {"service_repair_required", true}};
    // The notice goes to the page as sent, and to a page already loaded.
    sink.emit("boot-status", notice);
    ASSERT_EQ(page.events.size(), 3u);
    EXPECT_EQ(page.events[2], (std::pair<std::string, core::Json>{"boot-status", notice}));
    ASSERT_EQ(host->scripts.size(), 1u);
    // A start page loaded afterwards gets it again.
    hook.handle_page_load(page, "main", start, true);
    ASSERT_EQ(host->scripts.size(), 2u);
    EXPECT_EQ(host->scripts[1], host->scripts[0]);
    EXPECT_EQ(host->scripts[1].first, "main");

    // What the script does on the real start page.
    const std::string out = test::run_node_script(R"JS(
globalThis.window = globalThis;
const els = new Map();
const el = (id) => {
  if (!els.has(id)) {
    const set = new Set();
    els.set(id, { textContent: "", addEventListener() {},
                  classList: { add: (c) => set.add(c), has: (c) => set.has(c) } });
  }
  return els.get(id);
};
window.document = { getElementById: el };
window.setTimeout = () => {};
)JS" + start_page_script() + "\n" + host->scripts[1].second +
                                                  R"JS(
process.stdout.write("\nNODE-RESULT " + JSON.stringify({
  panel: el("service-repair-panel").classList.has("visible"),
  message: el("boot-status-message").textContent }));
)JS");
    auto got = core::parse_json(out);
    ASSERT_TRUE(got) << out;
    EXPECT_EQ(*got,
              (core::Json{{"panel", true}, {"message", "Service install incomplete — Repair required"}}));
}

// Whether the start page's markup hides the element with this id.
bool hidden_in_markup(const std::string& id) {
    std::ifstream in(std::filesystem::path(VELMORA_FRONTEND_DIR) / "index.html");
    std::stringstream text;
    text << in.rdbuf();
    const std::string page = text.str();
    const auto at = page.find("id=\"" + id + "\"");
    if (at == std::string::npos) return false;
    const std::string tag = page.substr(page.rfind('<', at), page.find('>', at) - page.rfind('<', at));
    return tag.find(" hidden") != std::string::npos;
}

// The start page offers the installer download only where the platform has
// one (on Linux updates come as the maker's package), also when the bridge
// cannot say which platform it is; a saved log archive is named where it went.
TEST(StartPage, OffersTheInstallerOnlyWhereThereIsOneAndSaysWhereTheLogsWent) {
    const bool markup = hidden_in_markup("btn-download-installer");
    for (const auto& [platform, hidden] :
         {std::pair{"linux", true}, std::pair{"windows", false}, std::pair{"", true}}) {
        const std::string out =
            test::run_node_script(std::string(R"JS(
globalThis.window = globalThis;
const els = new Map();
const el = (id) => {
  if (!els.has(id))
    els.set(id, { textContent: "", hidden: id === "btn-download-installer" && )JS") +
                                  (markup ? "true" : "false") + R"JS(, handlers: {},
                  addEventListener(type, f) { this.handlers[type] = f; },
                  classList: { add() {}, has: () => false } });
  return els.get(id);
};
window.document = { getElementById: el };
window.setTimeout = () => {};
window.__VELMORA__ = { core: { invoke(cmd) {
  if (cmd === "get_connector_info")
    return ")JS" + std::string(platform) +
                                  R"JS(" ? Promise.resolve({ platform: ")JS" + platform +
                                  R"JS(", arch: "x86_64" }) : Promise.reject("bridge down");
  if (cmd === "export_logs_zip") return Promise.resolve("/home/ada/velmora-diag-11.0.280-20261229-020000.zip");
  return Promise.resolve(null);
} } };
)JS" + start_page_script() + R"JS(
el("btn-save-logs").handlers.click();
setImmediate(() => setImmediate(() => process.stdout.write("\nNODE-RESULT " + JSON.stringify({
  hidden: el("btn-download-installer").hidden, status: el("boot-action-status").textContent }))));
)JS");
        auto got = core::parse_json(out);
        ASSERT_TRUE(got) << out;
        EXPECT_EQ(
            *got,
            (core::Json{{"hidden", hidden},
                        {"status", "Logs saved to /home/ada/velmora-diag-11.0.280-20261229-020000.zip."}}))
            << platform;
    }
}

// Runs `script` in node on a page with the shell's invoke and prints every
// command the page invoked, as JSON.
core::Json run_in_page(std::string_view page_setup, std::string_view script, std::string_view after = "") {
    std::string source = R"JS(
globalThis.window = globalThis;
const calls = [];
const timers = [];
window.__VELMORA__ = { core: { invoke(cmd, args) { calls.push({ cmd, args }); return Promise.resolve(null); } } };
window.location = { href: "https://app.velmora.example/start" };
window.document = { readyState: "complete", title: "", querySelector: () => null };
window.performance = { getEntriesByType: () => [] };
const store = new Map();
window.localStorage = { setItem: (k, v) => store.set(k, v), removeItem: (k) => store.delete(k) };
window.addEventListener = () => {};
window.setTimeout = (f, ms) => timers.push({ f, ms });
process.on("exit", () => process.stdout.write("\nNODE-RESULT " + JSON.stringify(calls)));
)JS";
    // The script runs twice, as a reload-free second application would.
    source.append(page_setup)
        .append("\n")
        .append(script)
        .append("\n")
        .append(script)
        .append("\n")
        .append(after);
    const auto out = test::run_node_script(source);
    auto parsed = core::parse_json(out);
    EXPECT_TRUE(parsed) << out;
    return parsed ? *parsed : core::Json::array();
}

TEST(PageBootstrap, TheTelemetryScriptReportsOncePerPageAndItsFirstTenSecondsOfConsoleErrors) {
    auto calls = run_in_page(R"JS(
window.performance = { getEntriesByType: (t) => t === "navigation"
    ? [{ responseStatus: 0, transferSize: 0, duration: 0, domContentLoadedEventEnd: 12, loadEventEnd: 0 }]
    : t === "paint" ? [{ name: "first-paint", startTime: 5.5 }] : [] };
window.document.querySelector = (s) => (s === "#root" ? {} : null);
window.document.title = "Velmora";
window.localStorage = { setItem() { throw new Error("quota"); }, removeItem() {} };
console.error = () => {};
)JS",
                             render_telemetry_script(),
                             R"JS(
console.error("boom", { message: "inner" }, 3);
console.error("x".repeat(500));
timers.filter((t) => t.ms === 10000).forEach((t) => t.f());
)JS");
    ASSERT_EQ(calls.size(), 3u) << calls.dump();
    for (const auto& c : calls) {
        EXPECT_EQ(c["cmd"], "diagnostic_log_js");
        EXPECT_EQ(c["args"]["category"], "render");
    }
    const auto& nav = calls[0]["args"];
    EXPECT_EQ(nav["message"], "webview first navigation finished");
    EXPECT_EQ(nav["data"]["url"], "https://app.velmora.example/start");
    EXPECT_EQ(nav["data"]["navHint"], "navigation timing incomplete (possible error or cache)");
    EXPECT_TRUE(nav["data"]["responseStatus"].is_null());
    EXPECT_EQ(nav["data"]["domContentLoadedMs"], 12);
    EXPECT_TRUE(nav["data"]["loadEventEndMs"].is_null());
    const auto& env = calls[1]["args"]["data"];
    EXPECT_EQ(calls[1]["args"]["message"], "webview web environment");
    EXPECT_EQ(env["jsInitialized"], true);
    EXPECT_EQ(env["firstPaintMs"], 5.5);
    EXPECT_TRUE(env["firstContentfulPaintMs"].is_null());
    EXPECT_EQ(env["title"], "Velmora");
    EXPECT_EQ(env["storage"]["localStorageAvailable"], false);
    EXPECT_EQ(env["storage"]["localStorageError"], "quota");
    EXPECT_EQ(env["storage"]["serviceWorker"], "unsupported");
    const auto& console = calls[2]["args"];
    EXPECT_EQ(console["level"], "warn");
    EXPECT_EQ(console["message"], "webview console errors (first 10s)");
    EXPECT_EQ(console["data"]["count"], 2);
    EXPECT_EQ(console["data"]["events"][0]["msg"], "boom inner 3");
    EXPECT_EQ(console["data"]["events"][1]["msg"].get<std::string>().size(), 400u);
}

TEST(PageBootstrap, TheBundleReportSendsTheFirstShaThePageDeclares) {
    struct Case {
        std::string setup;
        std::string sha;
        core::Json bundle_hash;
    } cases[] = {
        {"window.__GIT_SHA__ = 'abc'; window.__GIT_HASH__ = 'def';", "abc", nullptr},
        {"window.__VELMORA_WEB_BUNDLE_SHA__ = 0; window.__GIT_HASH__ = 'def'; window.__VELMORA_BUNDLE_HASH__ "
         "= 'h1';",
         "def", "h1"},
        {"", "", nullptr},
    };
    for (const auto& c : cases) {
        auto calls = run_in_page(c.setup, bundle_report_script());
        ASSERT_EQ(calls.size(), 2u) << calls.dump();  // no run-once guard
        EXPECT_EQ(calls[0]["cmd"], "webview_report_bundle_sha");
        EXPECT_EQ(calls[0]["args"]["url"], "https://app.velmora.example/start");
        EXPECT_EQ(calls[0]["args"]["sha"], c.sha) << c.setup;
        EXPECT_EQ(calls[0]["args"]["bundleHash"], c.bundle_hash) << c.setup;
    }
    // Without the shell's script API nothing is sent and nothing throws.
    EXPECT_TRUE(run_in_page("delete window.__VELMORA__;", bundle_report_script()).empty());
}

}  // namespace
}  // namespace velmora::app
