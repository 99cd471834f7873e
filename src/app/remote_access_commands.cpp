/*
 * Serves the page's sign-in and remote access commands and decides who runs the tunnel: the
 * background service when it is running, otherwise this program's own client. Enabling tries the
 * service first and falls back to the in-app tunnel; disabling stops both. The public address
 * lives in a slot shared between the application state and the tunnel supervisor, with a lock of
 * its own. The start at boot follows the same rule of one owner.
 */
#include "app/remote_access_commands.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/tunnel_handover.hpp"
#include "auth/access_token_file.hpp"
#include "auth/credentials.hpp"
#include "commands/bind_or_warn.hpp"
#include "commands/registry.hpp"
#include "commands/wrapper.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/program_file.hpp"

#include "daemon/pipe_client.hpp"
#include "daemon/service_control.hpp"
#include "daemon/service_watch.hpp"
#include "discovery/socket_priming.hpp"
#include "platform/autostart/autostart.hpp"
#include "remote/tunnel_supervisor.hpp"
#include "shell/app_state.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/setup_tasks.hpp"

namespace velmora::app {

namespace asio = boost::asio;
using commands::CallArgs;
using commands::CallContext;
using commands::CommandResult;
using commands::kCommandsTarget;

namespace {
// The entry points at the file this process runs from, resolved at the time of the call, so a
// program that has moved needs the command again to renew it.
core::Status enable_run_at_login() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return core::fail(ec.message());
    return platform::write_autostart_entry(kRunAtLoginName, kRunAtLoginName, exe);
}

// A missing entry is an error here, and so is a path that can't be examined, as exists() then
// gives false. The callers weigh it differently: stop_headless_service passes it to the page,
// enabling ignores it and shutdown only logs it.
core::Status disable_run_at_login() {
    std::error_code ec;
    if (!std::filesystem::exists(platform::autostart_entry_path(kRunAtLoginName), ec))
        return core::fail(fmt::format("autostart entry {} not found", kRunAtLoginName));
    platform::remove_autostart_entry(kRunAtLoginName);
    return {};
}

// The application state's tunnel slot and proxy port; the state's lock is
// held only to copy them.
struct TunnelView {
    // Shared ownership keeps the slot usable after the state's lock is released; its content is
    // read under the slot's own lock.
    std::shared_ptr<shell::TunnelUrlSlot> slot;
    std::uint16_t port = 0;
};
core::Result<TunnelView> tunnel_view(CallContext& c) {
    auto state = c.app_state<shell::AppStateLock>();
    if (!state) return core::fail("app state not ready");
    auto g = state->lock_or_error();
    if (!g) return std::unexpected(g.error());
    // The state's guard ends with this return, so no caller holds it while locking the slot or
    // waiting on the service.
    return TunnelView{(*g)->tunnel_url, (*g)->proxy_port};
}

// Installs the service, then makes sure it runs; the status read after.
asio::awaitable<daemon::DaemonStatus> ensure_service_for_remote_access(daemon::ServiceControl& control) {
    // A failed install is logged but doesn't end the function, because the status read below may
    // still find a service that is already there. After a good install the service gets up to five
    // seconds to show its lockfile, and is started explicitly only if none appears.
    if (auto st = co_await control.install_background_service(); !st) {
        VLOG_ERROR(kCommandsTarget, "[auto_enable_remote_access] daemon install failed: {}",
                   st.error().text());
    } else if (!co_await control.watch().wait_for_service_lockfile(std::chrono::seconds(5))) {
        if (auto started = co_await control.start_daemon(); !started)
            VLOG_WARN(kCommandsTarget, "[auto_enable_remote_access] daemon start: {}",
                      started.error().text());
    }
    auto status = control.daemon_status();
    // A second start is tried only if neither the status nor the watch sees the service. Its
    // result is dropped, as the status read again after the two-second pause decides. With the
    // wait above, a service that never comes up holds the caller for about seven seconds or more.
    if (status.installed && !status.running && !control.watch().is_service_alive()) {
        (void)co_await control.start_daemon();
        asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::seconds(2));
        co_await settle.async_wait(asio::use_awaitable);
        status = control.daemon_status();
    }
    co_return status;
}

// A program whose package was removed while it ran leaves no public
// address behind it: it starts no tunnel client of its own.
core::Status program_still_installed() {
    if (!core::current_exe_gone()) return {};
    return core::fail("the program at " + core::current_exe().string() + " is gone (removed)");
}

// This program's own tunnel client on the proxy's port, unless it has no
// port yet or an address is already held.
CommandResult start_in_app_tunnel(remote::TunnelSupervisor& tunnel, CallContext& c) {
    auto view = tunnel_view(c);
    if (!view) return std::unexpected(view.error());
    bool has_url = false;
    {
        // The guard lives in this inner block so that the slot is unlocked again before
        // tunnel.start receives it.
        auto url = view->slot->lock_or_error();
        if (!url) return std::unexpected(url.error());
        has_url = (*url)->has_value();
    }
    // Nothing to start counts as success: port 0 or a held address answers null, while port 41000
    // with an empty slot goes on. The check for a removed program comes after this, so it can fail
    // only a call that would really start a client.
    if (view->port == 0 || has_url) return nullptr;
    if (auto st = program_still_installed(); !st) return std::unexpected(st.error());
    VLOG_INFO(kCommandsTarget, "[auto_enable_remote_access] spawning tunnel on port {}", view->port);
    if (auto st = tunnel.start(view->port, view->slot); !st) return std::unexpected(st.error());
    return nullptr;
}
}  // namespace

// The handlers keep references to the tunnel, service, lan and daemon peers, which must therefore
// outlive the bindings; handover is captured by value.
void bind_remote_access_commands(commands::CommandBindings& bindings, RemoteAccessPeers peers) {
    // Hands the refresh token to the page: the main window only.
    bind_or_warn(bindings, "read_auth_json", [](const CallArgs&, CallContext& c) -> CommandResult {
        // Another window gets the not-found text instead of a refusal, so the answer doesn't tell
        // it that the command exists.
        if (c.window_label() != "main") return core::fail(commands::not_found_text(c.command()));
        auto creds = auth::load_auth_credentials();
        if (!creds) {
            VLOG_INFO(kCommandsTarget, "[read_auth_json] no credentials available: {}", creds.error().text());
            return std::unexpected(creds.error());
        }
        // Only the token's length is logged, never its text, because the log can be exported.
        VLOG_INFO(kCommandsTarget,
                  "[read_auth_json] returning credentials (user_id={}, refresh_token_len={})", creds->user_id,
                  creds->refresh_token.size());
        return core::OrderedJson{
            {"email", creds->email}, {"refresh_token", creds->refresh_token}, {"user_id", creds->user_id}};
    });
    bind_or_warn(bindings, "set_auth_token", [](const CallArgs& a, CallContext&) -> CommandResult {
        auth::save_auth_token(a.get<std::string>("token"));
        return nullptr;
    });
    // The answer is fixed: both flags are false whatever the state of the run-at-login entry.
    bind_or_warn(bindings, "check_headless_service_status",
                 [](const CallArgs&, CallContext&) -> CommandResult {
                     return core::OrderedJson{{"plist_exists", false}, {"service_loaded", false}};
                 });
    bind_or_warn(bindings, "start_headless_service", [](const CallArgs&, CallContext&) -> CommandResult {
        if (auto st = enable_run_at_login(); !st) return std::unexpected(st.error());
        return nullptr;
    });
    bind_or_warn(bindings, "stop_headless_service", [](const CallArgs&, CallContext&) -> CommandResult {
        if (auto st = disable_run_at_login(); !st) return std::unexpected(st.error());
        return nullptr;
    });
    bind_or_warn(bindings, "get_tunnel_url", [](const CallArgs&, CallContext& c) -> CommandResult {
        auto view = tunnel_view(c);
        if (!view) return std::unexpected(view.error());
        auto url = view->slot->lock_or_error();
        if (!url) return std::unexpected(url.error());
        // The first star reaches the guard, the second the optional and the third the string. An
        // empty optional becomes null, so the page can tell no address from a failed read.
        return **url ? core::OrderedJson(***url) : core::OrderedJson(nullptr);
    });
    // Asks the service for its address, where get_tunnel_url reads this program's slot. A failed
    // request and a reply without a string both answer null, so the page sees no error when the
    // service isn't there.
    bind_or_warn(bindings, "query_daemon_tunnel_url",
                 [&daemon = peers.daemon](const CallArgs&, CallContext&) -> asio::awaitable<CommandResult> {
                     auto asking = daemon.send_daemon_request("tunnel_url");
                     auto reply = co_await std::move(asking);
                     if (!reply) {
                         VLOG_DEBUG(kCommandsTarget, "[query_daemon_tunnel_url] {}", reply.error().text());
                         co_return nullptr;
                     }
                     auto it = reply->find("tunnel_url");
                     if (it == reply->end() || !it->is_string()) co_return nullptr;
                     co_return core::OrderedJson(it->get<std::string>());
                 });
    bind_or_warn(
        bindings, "auto_enable_remote_access",
        [&tunnel = peers.tunnel, &control = peers.service, &lan = peers.lan, &daemon = peers.daemon,
         handover = peers.handover](const CallArgs&, CallContext& c) -> asio::awaitable<CommandResult> {
            VLOG_INFO(kCommandsTarget, "[auto_enable_remote_access] enabling remote access");
            // Renderers answer sooner once the network's SSDP path is awake; not awaited.
            asio::co_spawn(co_await asio::this_coro::executor, discovery::prime_discovery_sockets(lan),
                           asio::detached);
            // An older run-at-login entry goes whenever remote access is enabled.
            (void)disable_run_at_login();
            // Both flags must hold before the tunnel is left to the service; any other outcome
            // ends in the in-app tunnel.
            auto status = co_await ensure_service_for_remote_access(control);
            if (status.installed && status.running) {
                VLOG_INFO(kCommandsTarget,
                          "[auto_enable_remote_access] daemon running — tunnel owned by background service");
                // Awaited before answering, so the page gets its reply only after the handover
                // attempt has ended.
                co_await hand_tunnel_to_service(tunnel, daemon, handover);
                co_return nullptr;
            }
            if (status.installed)
                VLOG_WARN(kCommandsTarget,
                          "[auto_enable_remote_access] daemon installed but not running — spawning in-app "
                          "tunnel");
            // Reached without a warning when the service isn't installed, since the in-app tunnel
            // is then the expected way.
            co_return start_in_app_tunnel(tunnel, c);
        });
    bind_or_warn(bindings, "shutdown_remote_access",
                 [&tunnel = peers.tunnel, &control = peers.service](
                     const CallArgs&, CallContext& c) -> asio::awaitable<CommandResult> {
                     VLOG_INFO(kCommandsTarget, "[shutdown_remote_access] disabling remote access");
                     auto view = tunnel_view(c);
                     if (!view) co_return std::unexpected(view.error());
                     // Cleared before the wait on the service, so the page isn't given the old
                     // address meanwhile. The guard ends with this statement and isn't held across
                     // the wait; if the lock fails, the shutdown goes on.
                     if (auto url = view->slot->lock_or_error()) **url = std::nullopt;
                     // Gracefully first: a killed service would leave its tunnel client up.
                     if (!co_await stop_service_and_its_tunnel(control))
                         VLOG_WARN(kCommandsTarget, "[shutdown_remote_access] daemon stop: {}",
                                   "the service is still running");
                     // The page is told remote access is off: this program's own
                     // tunnel client really stops (the local server stays reachable).
                     tunnel.stop();
                     // A user without a run-at-login entry gets this warning too, as the missing
                     // entry is reported as an error; the command still succeeds.
                     if (auto st = disable_run_at_login(); !st)
                         VLOG_WARN(kCommandsTarget, "[shutdown_remote_access] uninstall launch agent: {}",
                                   st.error().text());
                     co_return nullptr;
                 });
}

// A running service already owns the tunnel, so this returns success without starting a second
// one. Unlike start_in_app_tunnel it checks neither the port nor the slot: the caller must pass a
// port that is already known. The added callback carries the address to the page, which here
// hasn't asked for it by a command.
core::Status start_boot_tunnel(remote::TunnelSupervisor& tunnel, bool service_running, std::uint16_t port,
                               std::shared_ptr<core::Guarded<std::optional<std::string>>> url_slot,
                               commands::AppHandle& page) {
    if (service_running) return {};
    if (auto st = program_still_installed(); !st) return st;
    return tunnel.start(port, std::move(url_slot), shell::make_tunnel_url_callback(page));
}

}  // namespace velmora::app
