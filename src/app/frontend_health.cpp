/*
 * Joins the front end's freshness check, reload, boot heal, cache clearing and reports into one
 * object, and supplies the window and playback facts they ask for. The parts reach back through
 * callbacks that capture `this`, so the window is looked up when it is needed and not at
 * construction. The page handle sits in an atomic pointer that stays null until attach, and its
 * readers check for that. Activity answers from the playback object or from the locked application
 * state.
 */
#include "app/frontend_health.hpp"

#include <cstdlib>

#include "app/desktop_playback.hpp"
#include "app/test_overrides.hpp"
#include "commands/app_handle.hpp"
#include "commands/registry.hpp"
#include "core/log.hpp"
#include "diagnostics/field_report.hpp"
#include "renderers/renderer_state.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/window_host.hpp"

namespace velmora::app {

namespace {
constexpr const char* kTarget = "velmora::app";

webview_health::JsBootHealTimings heal_timings() {
    webview_health::JsBootHealTimings t;
    override_millis_for_tests("VELMORA_TEST_JS_BOOT_WINDOW_MS", t.js_boot_window);
    return t;
}
}  // namespace

// Members are built in the order the header declares them, whatever the order here. peers_ and
// activity_ must stay ahead of freshness_, freshness_ ahead of triggers_, and cache_ ahead of
// heal_, or a part would be handed something not yet built. `peers` is moved from first, so later
// initialisers read peers_.
FrontendHealth::FrontendHealth(core::Runtime& runtime, remote::ReleaseManifestChecks& manifests,
                               commands::CommandBindings& bindings, std::atomic<bool>& bundle_sha_reported,
                               FrontendHealthPeers peers)
    : peers_(std::move(peers)),
      freshness_(activity_, peers_.auto_reload_enabled, {}),
      triggers_(
          runtime, freshness_, manifests,
          webview_health::StaleReloadPeers{.window_host = [this] { return window_host(); },
                                           .emit =
                                               [this](std::string_view event, const core::Json& payload) {
                                                   if (auto* app = app_.load()) app->emit(event, payload);
                                               },
                                           .note_reload_cause = peers_.note_reload_cause,
                                           .start_address = peers_.start_address,
                                           .launch = peers_.launch}),
      identity_(bundle_sha_reported, freshness_, [this] { triggers_.spawn_identity_freshness_task(); }),
      env_(runtime, webview_health::system_env_sources(peers_.local_data_dir),
           [this] { return window_host(); }),
      cache_([this] { return window_host(); },
             webview_health::WebviewCachePaths{.user_data_dir = peers_.local_data_dir,
                                               .pending_marker = peers_.pending_cache_clear_marker}),
      heal_(
          runtime, bundle_sha_reported, cache_, [this] { return window_host(); }, peers_.start_address,
          heal_timings()) {
    // Set only now because the two depend on each other: triggers_ takes freshness_ at
    // construction, while the reload needs triggers_ to exist.
    freshness_.set_reload([this](std::string name) { triggers_.start_reload(std::move(name)); });
    if (auto st = bindings.bind(
            "webview_report_bundle_sha",
            [this](const commands::CallArgs& a, commands::CallContext&) -> commands::CommandResult {
                identity_.webview_report_bundle_sha(a.get<std::string>("url"), a.get<std::string>("sha"),
                                                    a.opt<std::string>("bundleHash"));
                return nullptr;
            });
        !st)
        VLOG_WARN(kTarget, "[Setup] {}", st.error().message);
}

void FrontendHealth::attach(commands::AppHandle& app) {
    commands::AppHandle* none = nullptr;
    // Stores the handle only while the pointer is still null, so later calls change nothing.
    // `none` has to be a variable because a failed exchange overwrites it. Only the address is
    // kept, so the handle must outlive its use here.
    app_.compare_exchange_strong(none, &app);
}

void FrontendHealth::start_frontend_freshness_tasks(commands::AppHandle& app) {
    attach(app);
    triggers_.start_frontend_freshness_tasks();
}

void FrontendHealth::arm_js_boot_heal(commands::AppHandle& app) {
    // Both setup entry points attach first, so they may be called in either order.
    attach(app);
    heal_.arm_js_boot_heal();
}

platform::webview::WindowHost* FrontendHealth::window_host() {
    auto* app = app_.load();
    return app ? shell::window_host(*app) : nullptr;
}

std::optional<std::vector<core::SteadyTime>> FrontendHealth::Activity::setnext_verification_starts() {
    auto playback = owner_.peers_.playback();
    // An empty list says that no verification is under way, since there is no playback to run one.
    if (!playback) return std::vector<core::SteadyTime>{};
    return playback->engine().setnext_verifications().verification_starts();
}

std::optional<webview_health::PlaybackActivity::AppStateView> FrontendHealth::Activity::app_state_view() {
    auto* app = owner_.app_.load();
    auto state = app ? app->state<shell::AppStateLock>(commands::kAppStateName) : nullptr;
    // A state that does not exist yet gives a default view, while a lock that fails gives nullopt.
    // The caller can thus tell "nothing running" from "could not find out".
    if (!state) return AppStateView{};
    auto guard = state->lock_or_error();
    if (!guard) return std::nullopt;
    AppStateView view;
    view.drift_monitor_running = (*guard)->drift_monitor_cancel != nullptr;
    // The renderer tables are locked while the application state is still held. Code that needs
    // both locks must take them in this order to avoid a deadlock. If the second lock fails, the
    // view is still returned, without an active renderer.
    if (auto registry = (*guard)->renderer_state)
        if (auto tables = registry->lock_or_error()) view.active_renderer_id = (*tables)->active_renderer_id;
    return view;
}

bool FrontendHealth::Activity::field_report_is_playing(const std::string& renderer_id) {
    auto* app = owner_.app_.load();
    auto state = app ? app->state<shell::AppStateLock>(commands::kAppStateName) : nullptr;
    if (!state) return false;
    std::shared_ptr<diagnostics::FieldReportRegistry> reports;
    // The guard ends with this statement. The copied shared pointer keeps the registry alive, so
    // the question below is asked without holding the application state's lock.
    if (auto guard = state->lock_or_error()) reports = (*guard)->field_reports;
    return reports && reports->listening_clock_running(renderer_id);
}

webview_health::PlaybackActivity::ExclusiveFlags FrontendHealth::Activity::exclusive_state() {
    auto playback = owner_.peers_.playback();
    if (!playback) return {};
    const auto s = playback->exclusive().snapshot();
    return {.is_playing = s.is_playing, .is_buffering = s.is_buffering};
}

}  // namespace velmora::app
