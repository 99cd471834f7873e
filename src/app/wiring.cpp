/*
 * Fills the process-wide hooks through which the shell, proxy and lock code reach each other, and
 * starts the local HTTP server for both programs. The desktop side only registers callbacks and a
 * boot task, and its server starts later on a separate thread. The service side starts the server
 * on the calling thread and returns the port. Both set the proxy hooks before their server starts.
 */
#include "app/wiring.hpp"

#include <unistd.h>

#include <array>
#include <memory>
#include <optional>

#include "commands/app_handle.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/version.hpp"
#include "engine/db/local_library.hpp"
#include "engine/db/lock_liveness.hpp"
#include "proxy/server.hpp"
#include "shell/app_state.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/instance_guard.hpp"
#include "shell/main_window_events.hpp"
#include "shell/setup_tasks.hpp"
#include "upnp/control_url.hpp"

namespace velmora::app {
namespace {

constexpr const char* kTarget = "velmora::app";

core::Json instance_info(const char* role) {
    core::Json info = core::Json::object();
    // No instance hand-off record is written by this build.
    info["handoff"] = false;
    info["ok"] = true;
    info["pid"] = static_cast<std::uint32_t>(::getpid());
    info["role"] = role;
    info["version"] = std::string(core::kVelmoraVersion);
    return info;
}

// The instance hook keeps role as a bare pointer and reads it each time it runs, so the text must
// live as long as the hooks; both callers pass string literals.
void set_proxy_hooks_for(const char* role) {
    proxy::ProxyHooks hooks;
    hooks.reclaim_canonical_port = [](std::uint32_t own_pid) -> std::optional<std::uint32_t> {
        auto r = shell::reclaim_canonical_port(static_cast<pid_t>(own_pid));
        // Only a holder that outlived the reclaim is reported, by its pid. All other outcomes
        // become nullopt, so the proxy cannot tell them apart.
        if (r.outcome == shell::GuardOutcome::StaleStillAlive) return static_cast<std::uint32_t>(r.holder);
        return std::nullopt;
    };
    hooks.instance_info_json = [role] { return instance_info(role); };
    proxy::set_proxy_hooks(std::move(hooks));
}

void start_desktop_server(const shell::SetupContext& ctx) {
    auto state = ctx.state;
    std::shared_ptr<proxy::TunnelUrlSlot> tunnel;
    // The guard is a temporary that ends with this statement, so the lock is not held through the
    // server start below. The copied pointer keeps the slot alive and shared with the application
    // state.
    if (state) tunnel = state->lock_take_over()->tunnel_url;
    std::uint16_t port =
        proxy::start_local_http_server(ctx.stream_signing_secret, ctx.proxy_sessions,
                                       tunnel ? tunnel : std::make_shared<proxy::TunnelUrlSlot>());
    // Returning here leaves proxy_port in the application state as it was.
    if (port == 0) {
        VLOG_WARN(kTarget, "[Proxy] local HTTP server not started at boot");
        return;
    }
    if (state) {
        if (auto g = state->lock_or_error()) (*g)->proxy_port = port;
    }
}

}  // namespace

void wire_desktop() {
    set_proxy_hooks_for("gui");
    auto& hooks = shell::setup_hooks();
    // The empty deleter is needed because the pointer only borrows the handle: the default one
    // would delete the application handle when the last copy went away.
    hooks.set_proxy_event_handle = [](commands::AppHandle& app) {
        // The application handle lives until the process ends.
        proxy::set_proxy_event_handle(
            std::shared_ptr<commands::AppHandle>(&app, [](commands::AppHandle*) {}));
    };
    // Closing the main window removes this process's own catalog lock files.
    shell::update_main_window_hooks([](shell::MainWindowHooks& h) {
        h.release_own_locks = [] {
            engine::db::release_own_locks_on_shutdown(engine::db::local_core_db_path());
        };
    });
    shell::app_state_factories().control_url_resolver_map = [] {
        return std::make_shared<upnp::ControlUrlResolverMap>();
    };
    // The boot task starts the local HTTP server and records its port in the
    // application state.
    // It runs on its own thread: the canonical-port hand-over may wait for
    // another process, and the setup step must not block the window.
    auto status = shell::register_setup_task(shell::kTaskServiceStart, [](const shell::SetupContext& ctx) {
        // The context is captured by copy, since the thread can outlast the reference passed to
        // the task. Without detach(), the destructor of the returned jthread would join at once
        // and make the setup step wait for the server after all.
        core::spawn_named_thread("proxy-boot", [ctx](std::stop_token) {
            start_desktop_server(ctx);
        }).detach();
    });
    if (!status) VLOG_WARN(kTarget, "[Setup] {}", status.error().message);
}

void release_service_locks() {
    engine::db::release_own_locks_on_shutdown(engine::db::local_core_db_path());
}

unsigned start_service_http_server() {
    set_proxy_hooks_for("service");
    shell::set_service_process_flag(true);
    std::array<std::uint8_t, 32> secret{};
    // Must come before the server start, which is handed the secret as it stands at that moment.
    core::random_bytes(secret);
    return proxy::start_local_http_server(secret, std::make_shared<proxy::ProxySessions>(),
                                          std::make_shared<proxy::TunnelUrlSlot>());
}

}  // namespace velmora::app
