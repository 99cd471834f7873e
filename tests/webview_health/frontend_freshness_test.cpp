// The front-end freshness check against a local release-manifest server:
// the decision ladder with a test clock, the stale reload's order of steps,
// one reload under concurrent triggers, and the focus trigger.
#include "webview_health/frontend_freshness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "platform/fake_window_host.hpp"
#include "remote/release_manifest.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "webview_health/bundle_identity.hpp"
#include "webview_health/freshness_triggers.hpp"

namespace velmora::webview_health {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs the freshness check against a local server that serves a release manifest, with a steady
// clock that the test moves by hand. A check probes the page, fetches the manifest, compares its
// bundle name with the loaded one and passes through the reasons to hold back. If none applies, it
// starts the stale reload, whose steps are recorded in one list by the host and the peer
// callbacks. The reload may still be running when the check returns, so its results are polled,
// while the decisions are read from JSON lines in the captured log.
std::string manifest_with(const std::string& bundle_hash) {
    return core::Json{
        {"version", "2026.12.1"},
        {"channel", "production"},
        {"status", "live"},
        {"description", nullptr},
        {"released_at", "2026-12-01T10:00:00Z"},
        {"released_by", "ci"},
        {"frontend", {{"bundle_hash", bundle_hash}, {"pages_deployment_id", "pd"}, {"git_sha", "f"}}},
        {"tessolan", {{"worker_version_id", "w"}, {"git_sha", "t"}}},
        {"connector",
         {{"version", "11.0.280"},
          {"mac_arm64_url", "a"},
          {"mac_intel_url", "b"},
          {"windows_url", "c"},
          {"git_sha", "c"}}},
        {"ios", core::Json::object()}}
        .dump();
}

// Playback as the busy test reads it, set by the test.
struct FakePlayback final : PlaybackActivity {
    // The test changes these fields while checks read them on the runtime's threads, so both sides
    // take this lock.
    std::mutex m;
    std::vector<core::SteadyTime> setnext;
    bool drift = false;
    std::optional<std::string> active;
    bool renderer_playing = false;
    ExclusiveFlags exclusive;
    std::optional<std::vector<core::SteadyTime>> setnext_verification_starts() override {
        std::lock_guard lk(m);
        return setnext;
    }
    std::optional<AppStateView> app_state_view() override {
        std::lock_guard lk(m);
        return AppStateView{drift, active};
    }
    // The name is ignored: whichever renderer is active gets the same answer.
    bool field_report_is_playing(const std::string&) override {
        std::lock_guard lk(m);
        return renderer_playing;
    }
    ExclusiveFlags exclusive_state() override {
        std::lock_guard lk(m);
        return exclusive;
    }
};

// Records every script and navigation in order, with the peers' steps.
struct RecordingHost final : test::FakeWindowHost {
    // Must be set before a script is evaluated, because calling an empty std::function throws. The
    // rig's constructor does this.
    std::function<void(std::string)> note;
    core::Status eval_script(std::string_view, std::string script) override {
        // Scripts are recognised by comparing their full text with what the production functions
        // return, so the recorded step names stay short.
        note(script == updating_overlay_script()    ? "overlay"
             : script == auto_reload_probe_script() ? "probe"
                                                    : "script");
        return {};
    }
};

struct Rig {
    // Members are built in the order they are declared. The manifest checks need the runtime and
    // the server's address, and the triggers need both the freshness object and the manifest
    // checks, so those must stay in this sequence.
    core::Runtime rt{"fresh-test", 2, 2};
    test::HttpServer server;
    std::mutex m;
    std::string bundle = "index-bbb.js";
    int manifest_status = 200;
    // Starting at 1,000,000 ms leaves room to place playback stamps some seconds in the past
    // without going below zero.
    std::atomic<std::int64_t> now_ms{1'000'000};
    std::atomic<bool> auto_reload{false};
    FakePlayback playback;
    RecordingHost host;
    std::vector<std::string> steps;
    std::atomic<int> launches{0};
    remote::ReleaseManifestChecks manifests;
    FrontendFreshness freshness;
    FreshnessTriggers triggers;

    static remote::ReleaseManifestSettings settings(const test::HttpServer& s) {
        remote::ReleaseManifestSettings r;
        r.base_url = s.url("");
        return r;
    }
    // Only the steady clock is replaced; the other members of the clock keep their defaults.
    core::Clock clock() {
        core::Clock c;
        c.steady = [this] { return core::SteadyTime(std::chrono::milliseconds(now_ms.load())); };
        return c;
    }
    void step(std::string s) {
        std::lock_guard lk(m);
        steps.push_back(std::move(s));
    }
    // Each callback writes to the same list as the host's scripts, so a test can check the order
    // across all of them. Nothing really navigates: the launch is only recorded and counted.
    StaleReloadPeers peers() {
        return StaleReloadPeers{
            .window_host = [this]() -> platform::webview::WindowHost* { return &host; },
            .emit = [this](std::string_view event,
                           const core::Json& p) { step(std::string(event) + " " + p.dump()); },
            .note_reload_cause = [this](const std::string& d) { step("cause frontend_stale " + d); },
            .start_address = [] { return std::string("https://app.velmora.example/?b=1"); },
            .launch =
                [this](const std::string& a) {
                    step("launch " + a);
                    // Counted after the step is recorded, so a test that sees the count rise will
                    // also find the launch in the list.
                    launches.fetch_add(1);
                }};
    }

    // The pause between overlay and navigation runs in real time, so it is kept to 20 ms here.
    explicit Rig(FreshnessTriggerTimings tt = {.overlay_to_navigation = 20ms})
        : manifests(rt, settings(server)),
          freshness(
              playback, [this] { return auto_reload.load(); }, {}, {}, clock()),
          triggers(rt, freshness, manifests, peers(), tt, clock()) {
        host.note = [this](std::string s) { step(std::move(s)); };
        // The freshness object decides on a reload and the triggers carry it out, but the triggers
        // are built later and take the freshness object, so this link can only be made once both
        // exist.
        freshness.set_reload([this](std::string name) { triggers.start_reload(std::move(name)); });
        server.route("GET", "/current", [this](const test::HttpServerRequest&) {
            // The handler answers on another thread than the one that calls set_manifest.
            std::lock_guard lk(m);
            return manifest_status == 200 ? test::HttpServerResponse::json(200, manifest_with(bundle))
                                          : test::HttpServerResponse::text(manifest_status, "down");
        });
    }
    void set_manifest(std::string b, int status = 200) {
        std::lock_guard lk(m);
        bundle = std::move(b);
        manifest_status = status;
    }
    void advance(std::chrono::milliseconds d) { now_ms.fetch_add(d.count()); }
    // Blocks until the check has ended and rethrows what it threw. The caller must not hold the
    // rig's or the playback's mutex, since the check takes both on other threads.
    void check(std::string trigger = "interval") {
        asio::co_spawn(rt.io(), triggers.fetch_and_check_freshness(std::move(trigger)), asio::use_future)
            .get();
    }
    std::vector<std::string> steps_now() {
        std::lock_guard lk(m);
        return steps;
    }
};

// The freshness lines written since `from`, parsed.
std::vector<core::Json> freshness_lines(std::size_t from) {
    // The captured log also holds lines from earlier tests, so the caller passes its length from
    // before its own checks.
    std::vector<core::Json> out;
    std::istringstream in(test::captured_text_log().substr(from));
    for (std::string l; std::getline(in, l);) {
        // The JSON is cut from the first brace to the end of the line. This relies on "action"
        // being the first member, which holds because the keys are sorted.
        auto at = l.find("{\"action\"");
        if (at == std::string::npos || l.find("frontend_freshness_check") == std::string::npos) continue;
        if (auto j = core::parse_json(l.substr(at))) out.push_back(*j);
    }
    return out;
}

TEST(FrontendFreshness, BundleNamesAreComparedInTheirEntryFileForm) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // Surrounding whitespace and repeated "assets/" at either end are removed. What is left must
    // be "index-", at least one ASCII letter, digit, underscore or hyphen, and ".js"; a dot inside
    // the name, as in "index-a.b.js", rejects it.
    for (const auto& c : std::vector<Case>{{" \t assets/index-Ab_9-x.js \n", "index-Ab_9-x.js"},
                                           {"index-abc.js", "index-abc.js"},
                                           {"assets/assets/index-a.jsassets/", "index-a.js"},
                                           {"index-.js", std::nullopt},
                                           {"index-a.b.js", std::nullopt},
                                           {"index-\xc3\xa9.js", std::nullopt},
                                           {"main-abc.js", std::nullopt},
                                           {"index-abc.css", std::nullopt},
                                           {"", std::nullopt}})
        EXPECT_EQ(normalize_bundle_hash(c.in), c.out) << c.in;
}

TEST(FrontendFreshness, EachOutcomeOfTheLadderInOrder) {
    // Thirteen checks give fourteen lines, since the check past the playback cap logs both the cap
    // and the reload. Each step removes just the reason that stopped the check before it, so the
    // order of the steps is the order of the ladder.
    Rig r;
    const auto from = test::captured_text_log().size();
    auto& p = r.playback;

    r.set_manifest("index-aaa.js", 500);
    r.check();                                // manifest_fetch_failed
    r.set_manifest(" assets/index-aaa.js ");  //
    r.check();                                // loaded_bundle_hash_unknown
    // The stored name and the manifest's padded one differ as text but have the same entry-file
    // form, so the next check finds them equal.
    r.freshness.store_loaded_bundle_hash("assets/index-aaa.js");
    r.check();                       // converged
    r.set_manifest("main.js");       //
    r.check();                       // manifest_bundle_hash_invalid
    r.set_manifest("index-bbb.js");  //
    r.check();                       // auto_reload_disabled
    r.auto_reload = true;            //
    r.check();                       // awaiting_confirmation, streak 1
    // The clock reads 1,299,999 ms, one short of 300 s after the first stale checks at 1,000,000
    // ms. The next millisecond ends the debounce.
    r.advance(299'999ms);            //
    r.check();                       // action_debounce
    r.advance(1ms);                  // 300 s
    {
        // The lock is released at the end of this block, before the check that reads these fields;
        // holding it across the check would deadlock.
        std::lock_guard lk(p.m);
        p.active = "uuid:renderer-1";
        p.renderer_playing = true;
    }
    r.check();  // playback_active, transport_playing
    {
        std::lock_guard lk(p.m);
        p.renderer_playing = false;
        // The age of 6.999 s is cut to 6 whole seconds and still holds the reload back. At exactly
        // 7 s, set in the next block, this gate opens and the exclusive one answers instead.
        p.setnext = {core::SteadyTime(std::chrono::milliseconds(r.now_ms.load())) - 6s - 999ms};
    }
    r.check();  // playback_active, setnext_boundary (6 whole seconds)
    {
        std::lock_guard lk(p.m);
        p.setnext = {core::SteadyTime(std::chrono::milliseconds(r.now_ms.load())) - 7s};
        p.exclusive = {.is_playing = true, .is_buffering = false};
    }
    r.check();         // playback_active, local_exclusive_playing
    // The clock now reads 3,700,000 ms: 2700 s after the first stale checks but only 2400 s after
    // playback first deferred the reload. The cap therefore counts from the time the bundle was
    // found stale.
    r.advance(2400s);  // 2700 s exactly: playback still holds
    r.check();
    r.advance(1ms);  // past the cap: logged, then the reload
    r.check();
    // The next check must see the finished reload, or it would meet a reload in progress and not
    // the session cap.
    ASSERT_TRUE(test::eventually([&] {
        auto l = freshness_lines(from);
        return !l.empty() && l.back()["action"] == "reloaded";
    }));
    r.check();  // session_reload_cap

    auto lines = freshness_lines(from);
    std::vector<std::string> got;
    for (const auto& l : lines) {
        std::string s = l["action"].get<std::string>() + "/" + l["detail"].get<std::string>();
        // The gate and the streak are present only in some lines, so they are added to the text
        // when found.
        if (l.contains("transport_gate")) s += "/" + l["transport_gate"].get<std::string>();
        if (l.contains("confirm_streak")) s += "/" + std::to_string(l["confirm_streak"].get<int>());
        got.push_back(s);
    }
    EXPECT_EQ(
        got,
        (std::vector<std::string>{
            "none/manifest_fetch_failed", "none/loaded_bundle_hash_unknown", "none/converged",
            "none/manifest_bundle_hash_invalid", "none/auto_reload_disabled", "none/awaiting_confirmation/1",
            "deferred/action_debounce", "deferred/playback_active/transport_playing",
            "deferred/playback_active/setnext_boundary", "deferred/playback_active/local_exclusive_playing",
            "deferred/playback_active/local_exclusive_playing", "deferred/playback_defer_cap_logged",
            "reloaded/frontend_stale", "none/session_reload_cap"}));
    ASSERT_EQ(lines.size(), got.size());
    EXPECT_EQ(lines[0]["error_kind"], "unexpected HTTP status: 500");
    EXPECT_EQ(lines[1]["stale"], false);
    EXPECT_EQ(lines[1]["loaded_bundle_hash"], nullptr);
    // The manifest's name is logged as it was received, spaces included, while the loaded name is
    // logged in its normalized form.
    EXPECT_EQ(lines[2]["manifest_bundle_hash"], " assets/index-aaa.js ");
    EXPECT_EQ(lines[2]["loaded_bundle_hash"], "index-aaa.js");
    EXPECT_EQ(lines[4]["stale"], true);
    EXPECT_EQ(lines[4]["auto_reload_enabled"], false);
    EXPECT_EQ(lines[12]["manifest_bundle_hash"], "index-bbb.js");
    EXPECT_EQ(lines[12]["session_reload_count"], 1);
    // Members in ascending key order, the timestamp in UTC with milliseconds.
    const std::string text = lines[5].dump();
    EXPECT_LT(text.find("\"action\""), text.find("\"auto_reload_enabled\""));
    EXPECT_TRUE(lines[5]["timestamp"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(r.launches.load(), 1);
}

TEST(FrontendFreshness, TheReloadCoversThePageAndTellsTheFrontEndBeforeItNavigates) {
    Rig r;
    r.auto_reload = true;
    r.freshness.store_loaded_bundle_hash("index-aaa.js");
    // The first check only starts the confirmation streak. After 301 s the debounce is over, and
    // the second check confirms the stale bundle and starts the reload.
    r.check();
    r.advance(301s);
    r.check();
    ASSERT_TRUE(test::eventually([&] { return r.launches.load() == 1; }));
    std::vector<std::string> after_probe;
    // Probes come from the checks and not from the reload, so they are left out of the sequence.
    for (auto& s : r.steps_now())
        if (s != "probe") after_probe.push_back(s);
    EXPECT_EQ(
        after_probe,
        (std::vector<std::string>{
            "overlay", R"(shell:updating {"manifest_bundle_hash":"index-bbb.js","reason":"frontend_stale"})",
            "cause frontend_stale index-bbb.js", "launch https://app.velmora.example/?b=1"}));
    // Each triggered check first asked the page for its opt-in.
    EXPECT_EQ(r.steps_now().front(), "probe");
}

TEST(FrontendFreshness, ConcurrentTriggersStartExactlyOneReload) {
    // The long pause keeps the first reload under way while the other checks arrive, so they have
    // to be stopped by something other than a finished reload.
    Rig r{{.overlay_to_navigation = 200ms}};
    r.auto_reload = true;
    r.freshness.store_loaded_bundle_hash("index-aaa.js");
    r.check();
    r.advance(301s);
    std::vector<std::future<void>> checks;
    for (int i = 0; i < 16; ++i)
        checks.push_back(asio::co_spawn(
            r.rt.io(), r.triggers.fetch_and_check_freshness(i % 2 ? "focus" : "interval"), asio::use_future));
    // All sixteen checks must end before the counts are read, and an exception in one of them
    // surfaces here.
    for (auto& f : checks) f.get();
    ASSERT_TRUE(test::eventually([&] { return r.freshness.session_reload_count() == 1; }));
    r.check();
    EXPECT_EQ(r.launches.load(), 1);
    // Counting overlays also catches a second reload that began but never reached its launch.
    int overlays = 0;
    for (auto& s : r.steps_now()) overlays += s == "overlay";
    EXPECT_EQ(overlays, 1);
}

TEST(FrontendFreshness, AReloadWithoutAMainWindowFailsAndALaterCheckReloads) {
    Rig r;
    const auto from = test::captured_text_log().size();
    r.auto_reload = true;
    r.freshness.store_loaded_bundle_hash("index-aaa.js");
    r.host.window_present = false;
    r.check();
    r.advance(301s);
    r.check();
    ASSERT_TRUE(test::eventually([&] {
        auto l = freshness_lines(from);
        return !l.empty() && l.back()["detail"] == "reload_failed";
    }));
    auto failed = freshness_lines(from).back();
    EXPECT_EQ(failed["error"], "main window missing");
    // A failed reload does not use up the session's allowance.
    EXPECT_EQ(failed["session_reload_count"], 0);
    r.host.window_present = true;
    // The clock has not moved since the failure, so a retry needs neither a new debounce nor a new
    // streak.
    r.check();
    ASSERT_TRUE(test::eventually([&] { return r.launches.load() == 1; }));
}

TEST(FrontendFreshness, AFocusKeptThirtySecondsRunsOneFocusCheck) {
    Rig r{{.focus_poll = 1s, .focus_settle = 30s}};
    // The poll runs every second of real time; the settle time is read on the test clock.
    r.triggers.set_main_window_focused(true);
    r.advance(29s);
    EXPECT_FALSE(r.triggers.focus_settled());
    r.advance(1s);
    EXPECT_TRUE(r.triggers.focus_settled());
    // Started only after the focus has settled, so the first poll already finds a check to run.
    r.triggers.start_frontend_freshness_tasks();
    ASSERT_TRUE(test::eventually([&] { return r.server.requests().size() == 1; }));
    // The stamp is emptied after the check: the next one needs a new focus gain.
    ASSERT_TRUE(test::eventually([&] { return !r.triggers.focus_settled(); }));
    r.triggers.set_main_window_focused(false);
    r.triggers.set_main_window_focused(true);
    // Losing and regaining focus sets a new stamp at the current time, so zero seconds have
    // passed.
    EXPECT_FALSE(r.triggers.focus_settled());
}

TEST(BundleIdentity, TheReportRaisesTheFlagStoresTheNameAndChecksOnce) {
    Rig r;
    std::atomic<int> checks{0};
    std::atomic<bool> reported{false};
    BundleIdentity id(reported, r.freshness, [&] { checks.fetch_add(1); });
    const auto from = test::captured_text_log().size();
    // "UNKNOWN" does not raise the flag, and without a bundle name there is nothing to store and
    // no check.
    id.webview_report_bundle_sha("https://app.velmora.example/", "UNKNOWN", std::nullopt);
    EXPECT_FALSE(reported.load());
    EXPECT_EQ(checks.load(), 0);
    // The name alone is enough to store it and run a check; the empty SHA leaves the flag down.
    id.webview_report_bundle_sha("https://app.velmora.example/", "", "assets/index-abc.js");
    EXPECT_FALSE(reported.load());
    EXPECT_EQ(r.freshness.current_loaded_bundle_hash(), "index-abc.js");
    EXPECT_EQ(checks.load(), 1);
    // A real SHA raises the flag. "main.js" is not a valid entry file, so the earlier name is
    // kept, but a check still runs because a name was reported.
    id.webview_report_bundle_sha("https://app.velmora.example/", "f00d", "main.js");
    EXPECT_TRUE(reported.load());
    EXPECT_EQ(r.freshness.current_loaded_bundle_hash(), "index-abc.js");
    EXPECT_EQ(checks.load(), 2);
    const auto log = test::captured_text_log().substr(from);
    EXPECT_NE(log.find("[WebView] loaded url=https://app.velmora.example/ web_bundle_sha=UNKNOWN "
                       "web_bundle_hash=unknown"),
              std::string::npos);
    // The log shows the bundle name as reported, before normalization, and writes an empty SHA as
    // "unknown".
    EXPECT_NE(log.find("web_bundle_sha=unknown web_bundle_hash=assets/index-abc.js"), std::string::npos);
    EXPECT_NE(test::captured_diagnostic_log().find(R"("web_bundle_hash":null,"web_bundle_sha":"UNKNOWN")"),
              std::string::npos);
}

}  // namespace
}  // namespace velmora::webview_health
