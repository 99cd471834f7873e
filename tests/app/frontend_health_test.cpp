// The program's front-end health as the page reaches it: the bundle report
// and the auto-reload opt-in through the dispatcher, the check they start
// against a local release-manifest server, and the playback the busy test
// reads from the application state.
#include "app/frontend_health.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/page_call.hpp"
#include "commands/registry.hpp"
#include "core/runtime.hpp"
#include "diagnostics/field_report.hpp"
#include "multizone/drift_monitor.hpp"
#include "remote/release_manifest.hpp"
#include "renderers/renderer_state.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/dispatcher.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;

// A page handle that drops what is emitted to it. The tests here observe the front-end health
// through command answers, flags, the manifest server's requests and the busy reason instead, and
// use this handle to carry the managed application state.
class Page final : public commands::AppHandle {
  public:
    void emit(std::string_view, const core::Json&) override {}
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
};

// Wires the health object to a dispatcher and to a local manifest server. Members initialise in
// declaration order and later ones use earlier ones, so moving a member can make an initialiser
// read something not yet built.
struct FrontendHealthRig {
    core::Runtime runtime{"frontend-rt", 2, 2};
    velmora::test::HttpServer manifests_server;
    // The lambda runs at once, during construction, and asks the server for its URL; the server
    // therefore has to be declared above.
    remote::ReleaseManifestChecks manifests{runtime, [this] {
                                                remote::ReleaseManifestSettings s;
                                                s.base_url = manifests_server.url("");
                                                return s;
                                            }()};
    commands::CommandBindings bindings;
    shell::Dispatcher dispatcher{runtime, bindings};
    std::atomic<bool> bundle_reported{false};
    Page page;
    // No other code in the rig binds commands, so handing over the bindings here is what makes
    // them reachable by name. The playback peer yields a null pointer, so no local playback can be
    // the busy reason, and the opt-in is read live from the flag on the bindings.
    FrontendHealth health{
        runtime, manifests, bindings, bundle_reported,
        FrontendHealthPeers{.playback = [] { return std::shared_ptr<DesktopPlayback>(); },
                            .auto_reload_enabled = [this] { return bindings.frontend_auto_reload_flag(); }}};
    commands::Answer call(std::string name, core::Json args) {
        auto fut = test::page_call(dispatcher, page, std::move(name), std::move(args));
        EXPECT_EQ(fut.wait_for(60s), std::future_status::ready);
        return fut.get();
    }
};

TEST(FrontendHealthCommands, TheBundleReportAndTheOptInReachTheirBodiesThroughTheDispatcher) {
    FrontendHealthRig r;
    // The sha is missing, so the call is refused and the reported flag stays false.
    auto refused = r.call("webview_report_bundle_sha", {{"url", "https://app.velmora.example/"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(r.bundle_reported.load());

    auto ok = r.call("webview_report_bundle_sha", {{"url", "https://app.velmora.example/"},
                                                   {"sha", "4f2a9c1"},
                                                   {"bundleHash", "assets/index-Ab12.js"}});
    ASSERT_TRUE(ok.ok) << ok.text();
    EXPECT_EQ(ok.value, nullptr);
    EXPECT_TRUE(r.bundle_reported.load());
    // Only the file name is kept: "assets/index-Ab12.js" becomes "index-Ab12.js".
    EXPECT_EQ(r.health.freshness().current_loaded_bundle_hash(), "index-Ab12.js");
    // The reported bundle starts one check against the release manifest.
    ASSERT_TRUE(velmora::test::eventually([&] { return r.manifests_server.requests().size() == 1; }));
    // Index 0 exists because exactly one request was just seen. That count also means the refused
    // report had not caused a check of its own.
    EXPECT_EQ(r.manifests_server.requests()[0].query, "channel=production");

    // The string "true" is not accepted for a boolean, and the refusal leaves the opt-in off.
    EXPECT_FALSE(r.call("frontend_freshness_note_auto_reload_flag", {{"enabled", "true"}}).ok);
    EXPECT_FALSE(r.bindings.frontend_auto_reload_flag());
    EXPECT_TRUE(r.call("frontend_freshness_note_auto_reload_flag", {{"enabled", true}}).ok);
    EXPECT_TRUE(r.bindings.frontend_auto_reload_flag());
}

// Walks the busy reason through its stages on one rig: none without a handle, none with a renderer
// merely selected, then transport_playing, then multizone_drift. Each stage builds on the state
// the previous one left.
TEST(FrontendHealthCommands, ThePlayingRendererOfTheApplicationStateHoldsTheReloadBack) {
    FrontendHealthRig r;
    EXPECT_EQ(r.health.freshness().playback_busy_reason(), std::nullopt);  // no page handle yet
    shell::AppState s;
    s.renderer_state = std::make_shared<renderers::RendererState>();
    // The clock stands still at 1000 ms, so the recorded times do not depend on how long the test
    // runs.
    s.field_reports = std::make_shared<diagnostics::FieldReportRegistry>(
        r.runtime, diagnostics::FieldReportSettings{},
        diagnostics::FieldReportPeers{.now_ms = [] { return std::uint64_t{1000}; }});
    // A pointer of its own, because s is moved into the lock below and the test still has to feed
    // reports into the same registry.
    auto reports = s.field_reports;
    {
        // The inner scope releases the renderer state's lock before anything else may want it.
        auto t = s.renderer_state->lock_or_terminate();
        t->active_renderer_id = "uuid:den";
    }
    auto state = std::make_shared<shell::AppStateLock>(std::move(s));
    // The state is registered under its well-known name before attach, so it can be found through
    // the handle from then on.
    r.page.manage(std::string(commands::kAppStateName), state);
    r.health.attach(r.page);
    // An active renderer without a recorded transport state does not count as playing.
    EXPECT_EQ(r.health.freshness().playback_busy_reason(), std::nullopt);
    renderers::Renderer den;
    den.id = "uuid:den";
    reports->record_outcome(den, true, "");
    // The id matches active_renderer_id set above; that match ties this state to the renderer
    // being checked.
    reports->record_transport_state("uuid:den", "PLAYING");
    EXPECT_EQ(r.health.freshness().playback_busy_reason(), "transport_playing");
    // The lock is a temporary that ends with this statement, so the next check can take it. The
    // renderer is still PLAYING at that point, which shows that a running drift monitor is
    // reported ahead of the transport.
    state->lock_or_terminate()->drift_monitor_cancel =
        std::make_shared<multizone::DriftSender>(std::make_shared<multizone::DriftSignal>(r.runtime.io()));
    EXPECT_EQ(r.health.freshness().playback_busy_reason(), "multizone_drift");
}

}  // namespace
}  // namespace velmora::app
