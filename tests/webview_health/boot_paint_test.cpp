// The boot paint: the native sighting, the page's report, and the probe
// script as a page runs it (in node, with timers the test fires).
#include "webview_health/boot_paint.hpp"

#include <gtest/gtest.h>

#include "core/boot_timing.hpp"
#include "core/idle_paint_gate.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "support/captured_log.hpp"
#include "support/node_page.hpp"
#include "webview_health/boot_state.hpp"

namespace velmora::webview_health {
namespace {

// Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
std::size_t count(const std::string& all, const std::string& what) {
    std::size_t n = 0;
    for (auto at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
    return n;
}

TEST(BootPaint, OnlyAFinishedTrustedLoadIsANativeBootPaintAndEachOneIsRecorded) {
    core::Runtime rt("paint-test", 1, 1);
    core::IdlePaintGate gate(rt);
    BootFlags flags;
    BootPaint paint(flags, gate);
    // The captured log is shared by the process, so the test compares with this copy and later
    // reads only what was added behind it.
    const auto before = velmora::test::captured_diagnostic_log();
    // Each of these two calls has one of its two conditions false, and either alone is enough to
    // leave both flags unset and the log untouched.
    paint.record_native_boot_paint("https://app.velmora.example/", false, true);
    paint.record_native_boot_paint("velmora://localhost/index.html", true, false);
    EXPECT_FALSE(flags.page_load_finished.load());
    EXPECT_FALSE(flags.boot_paint_reported.load());
    EXPECT_EQ(velmora::test::captured_diagnostic_log(), before);

    // The differing queries tell the two sightings apart; the second is looked up by its own URL
    // below to show that it was recorded although the flags were already set.
    paint.record_native_boot_paint("https://app.velmora.example/?b=1", true, true);
    paint.record_native_boot_paint("https://app.velmora.example/?b=2", true, true);
    EXPECT_TRUE(flags.page_load_finished.load());
    EXPECT_TRUE(flags.boot_paint_reported.load());
    EXPECT_TRUE(core::milestone_marked(core::BootMilestone::WebviewPaint));
    const auto events = velmora::test::captured_diagnostic_log().substr(before.size());
    EXPECT_EQ(count(events, "\"msg\":\"[WebViewBoot] boot paint OK (native page_load_finished)\""), 2u);
    EXPECT_NE(
        events.find(
            R"("data":{"signal":"native_page_load_finished","url":"https://app.velmora.example/?b=2"})"),
        std::string::npos);
    // Two sightings but one milestone line: the milestone is marked once per process. The whole
    // text log is searched here, not just this test's part.
    EXPECT_EQ(count(velmora::test::captured_text_log(), "[boot_phases] milestone=webview_paint"), 1u);
}

TEST(BootPaint, ThePageReportStopsTheWatchdogWithoutANativeSighting) {
    core::Runtime rt("paint-test", 1, 1);
    core::IdlePaintGate gate(rt);
    BootFlags flags;
    BootPaint paint(flags, gate);
    const auto before = velmora::test::captured_diagnostic_log().size();
    // A report without data must still log the key, as null. The object of the second call ends up
    // nested, because the entry's own payload is called data as well.
    paint.webview_report_boot_paint("paint_or_content", std::nullopt);
    paint.webview_report_boot_paint("paint_or_content", core::Json{{"pass", "t100"}});
    EXPECT_TRUE(flags.boot_paint_reported.load());
    // A report from the page says nothing about the native load, so this flag has to stay false.
    EXPECT_FALSE(flags.page_load_finished.load());
    const auto events = velmora::test::captured_diagnostic_log().substr(before);
    EXPECT_NE(events.find(R"("data":{"data":null,"reason":"paint_or_content","signal":"js_probe"})"),
              std::string::npos);
    EXPECT_NE(
        events.find(R"("data":{"data":{"pass":"t100"},"reason":"paint_or_content","signal":"js_probe"})"),
        std::string::npos);
    EXPECT_NE(velmora::test::captured_text_log().find(
                  "[WebViewBoot] boot paint reported (js) reason=paint_or_content data=null"),
              std::string::npos);
}

// The probe in a page of `setup`; `after` runs once the probe ran twice
// (a second injection into the same document). Prints the reports.
core::Json run_probe(std::string_view setup, std::string_view after = "") {
    std::string source = R"JS(
globalThis.window = globalThis;
const calls = [];
const timers = [];
window.__VELMORA__ = { core: { invoke(cmd, args) { calls.push({ cmd, args }); return Promise.resolve(null); } } };
const els = {};
window.document = { title: "", getElementById: (id) => els[id] || null };
window.performance = { getEntriesByType: () => [] };
window.setTimeout = (f, ms) => timers.push({ f, ms });
function fire(ms) { timers.filter((t) => t.ms === ms).forEach((t) => t.f()); }
)JS";
    // Comes after the stubs, so that a row can replace or delete them, and before the probe, which
    // reads them as it starts.
    source.append(setup).append("\n");
    // The second run must find the guard left by the first and do nothing; without it, the
    // recorded calls and timers would show up twice.
    source.append(boot_paint_probe_script()).append("\n").append(boot_paint_probe_script()).append("\n");
    source.append(after).append(
        "\nprocess.stdout.write(\"\\nNODE-RESULT \" + JSON.stringify({ calls, timers: timers.map((t) => "
        "t.ms) }));\n");
    auto parsed = core::parse_json(velmora::test::run_node_script(source));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : core::Json::object();
}

TEST(BootPaintProbe, ReportsWhatFoundThePaintOncePerDocument) {
    struct Row {
        const char* what;
        std::string setup;
        std::string after;
        // The data arguments expected, in the order the probe sends them.
        std::vector<core::Json> reports;
        // The delays requested, whether or not the row fires them.
        std::vector<int> timers;
    };
    // In a report, rootChildren is null without a root element and otherwise tells whether it has
    // children; the title is trimmed, and null when blank. In the second row the root is empty and
    // the title only spaces at 100 ms, so that pass stays silent; the child added afterwards makes
    // the pass at 500 ms report. In the third row a title alone counts as content, and as neither
    // timer cancels the other, both report.
    const Row rows[] = {
        {"painted before the probe",
         R"(window.performance = { getEntriesByType: (t) => t === "paint" ? [{ name: "first-contentful-paint" }] : [] };)",
         "",
         {core::Json{{"pass", "immediate"},
                     {"hasFcp", true},
                     {"rootChildren", nullptr},
                     {"hasSplash", false},
                     {"title", nullptr}}},
         {}},
        {"content after 150 ms: only t500",
         R"(document.title = "   "; els.root = { children: [] };)",
         R"(fire(100); els.root.children = [{}]; els["velmora-splash"] = {}; fire(500);)",
         {core::Json{{"pass", "t500"},
                     {"hasFcp", false},
                     {"rootChildren", true},
                     {"hasSplash", true},
                     {"title", nullptr}}},
         {100, 500}},
        {"content at 50 ms: both timers report",
         R"(els.root = { children: [] };)",
         R"(document.title = "  Velmora "; fire(100); fire(500);)",
         {core::Json{{"pass", "t100"},
                     {"hasFcp", false},
                     {"rootChildren", false},
                     {"hasSplash", false},
                     {"title", "Velmora"}},
          core::Json{{"pass", "t500"},
                     {"hasFcp", false},
                     {"rootChildren", false},
                     {"hasSplash", false},
                     {"title", "Velmora"}}},
         {100, 500}},
        {"no shell API: guard set, nothing else",
         R"(delete window.__VELMORA__;)",
         R"(if (!window.__VELMORA_BOOT_PAINT_PROBE__) throw new Error("guard not set");)",
         {},
         {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto out = run_probe(r.setup, r.after);
        std::vector<core::Json> reports;
        // Command and reason are the same for each pass; only the data tells which pass saw the
        // paint.
        for (const auto& c : out["calls"]) {
            EXPECT_EQ(c["cmd"], "webview_report_boot_paint");
            EXPECT_EQ(c["args"]["reason"], "paint_or_content");
            reports.push_back(c["args"]["data"]);
        }
        EXPECT_EQ(reports, r.reports);
        // Compares the full list: empty after an immediate sighting means no timer was set at all,
        // and 100, 500 without a repeat means the second injection added none.
        EXPECT_EQ(out["timers"].get<std::vector<int>>(), r.timers);
    }
}

}  // namespace
}  // namespace velmora::webview_health
