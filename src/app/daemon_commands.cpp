#include "app/daemon_commands.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/account.hpp"
#include "commands/bind_or_warn.hpp"
#include "commands/records_status.hpp"
#include "commands/registry.hpp"
#include "core/log.hpp"
#include "daemon/firewall_rules.hpp"
#include "daemon/pipe_client.hpp"
#include "daemon/service_control.hpp"
#include "daemon/service_files.hpp"
#include "remote/tunnel_supervisor.hpp"
#include "shell/app_state_lock.hpp"

namespace velmora::app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using commands::CallArgs;
using commands::CallContext;
using commands::CommandResult;

namespace {
constexpr const char* kTarget = "velmora_connector_core::commands";

commands::DaemonStatus to_record(const daemon::DaemonStatus& s) {
    commands::DaemonStatus r;
    r.installed = s.installed;
    r.running = s.running;
    r.pid = s.pid;
    return r;
}

CommandResult null_or_error(const core::Status& st) {
    if (!st) return std::unexpected(st.error());
    return nullptr;
}

// Whether the page's state holds the program's own tunnel URL.
bool in_app_tunnel_url(CallContext& c) {
    auto state = c.app_state<shell::AppStateLock>();
    if (!state) return false;
    std::shared_ptr<shell::TunnelUrlSlot> slot;
    {
        auto guard = state->lock_take_over();
        if (guard.was_poisoned()) VLOG_WARN(kTarget, "[verify_daemon] AppState mutex poisoned, recovering");
        slot = guard->tunnel_url;
    }
    if (!slot) return false;
    auto url = slot->lock_or_error();
    return url && url->get().has_value();
}

asio::awaitable<bool> service_tunnel_active(const daemon::DaemonClient& client,
                                            std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (client.send_daemon_request("status") || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) {
        VLOG_DEBUG(kTarget, "[verify_daemon] IPC query timed out");
        co_return false;
    }
    auto& reply = std::get<0>(outcome);
    if (!reply) {
        VLOG_DEBUG(kTarget, "[verify_daemon] IPC query failed: {}", reply.error().text());
        co_return false;
    }
    auto it = reply->is_object() ? reply->find("tunnel_active") : reply->end();
    co_return it != reply->end() && it->is_boolean() && it->get<bool>();
}
}  // namespace

void bind_daemon_commands(commands::CommandBindings& b, daemon::ServiceControl& control,
                          const daemon::DaemonClient& client, auth::Account& account,
                          remote::TunnelSupervisor& in_app_tunnel, DaemonCommandTimings timings) {
    bind_or_warn(
        b, "verify_daemon_installation",
        [&control, &client, timings](const CallArgs&, CallContext& c) -> asio::awaitable<CommandResult> {
            const auto status = control.daemon_status();
            const bool in_app = in_app_tunnel_url(c);
            const bool service_tunnel =
                status.running && co_await service_tunnel_active(client, timings.status_query);
            const bool registered = in_app || service_tunnel;
            core::OrderedJson out;
            out["daemon_running"] = status.running;
            if (status.installed && !status.running && !registered)
                out["error"] = "Background service is installed but not running";
            else
                out["error"] = nullptr;
            out["in_app_tunnel"] = !status.running && in_app;
            out["plist_exists"] = status.installed;
            out["tunnel_url_registered"] = registered;
            out["update_available"] = false;
            out["update_version"] = nullptr;
            co_return out;
        });
    bind_or_warn(b, "repair_background_service",
                 [&control](const CallArgs&, CallContext&) -> asio::awaitable<CommandResult> {
                     co_return null_or_error(co_await daemon::start_or_install_background_service(control));
                 });
    bind_or_warn(b, "get_daemon_status",
                 [&control](const CallArgs&, CallContext&) -> asio::awaitable<CommandResult> {
                     co_return to_record(control.daemon_status()).to_json();
                 });
    // Synchronous: the status comes from the lock and marker files alone.
    if (auto st =
            b.bind("get_sign_in_service_state",
                   [&control](const CallArgs&, CallContext&) -> CommandResult {
                       const auto s = control.daemon_status();
                       return commands::SignInServiceState::from_status(s.installed, s.running).to_json();
                   });
        !st)
        VLOG_WARN(kTarget, "[Setup] {}", st.error().message);
    bind_or_warn(b, "stop_daemon",
                 [&control](const CallArgs&, CallContext&) -> asio::awaitable<CommandResult> {
                     auto st = co_await control.force_stop_daemon();
                     // A killed service cannot end its tunnel client.
                     remote::sweep_stale_tunnel_children(daemon::service_tunnel_pid_file());
                     co_return null_or_error(st);
                 });
    bind_or_warn(b, "start_daemon",
                 [&control](const CallArgs&, CallContext&) -> asio::awaitable<CommandResult> {
                     co_return null_or_error(co_await control.start_daemon());
                 });
    bind_or_warn(b, "full_uninstall",
                 [&control](const CallArgs&, CallContext&) -> asio::awaitable<CommandResult> {
                     auto st = co_await control.full_uninstall_background_service();
                     if (!st) co_return std::unexpected(st.error());
                     co_return core::OrderedJson("uninstalled");
                 });
    bind_or_warn(b, "uninstall_daemon",
                 [&control](const CallArgs&, CallContext&) -> asio::awaitable<CommandResult> {
                     co_return null_or_error(co_await control.uninstall_background_service());
                 });
    bind_or_warn(b, "install_daemon",
                 [&control, &client, &in_app_tunnel, timings](
                     const CallArgs&, CallContext&) -> asio::awaitable<CommandResult> {
                     auto st = co_await control.install_background_service();
                     if (!st) co_return std::unexpected(st.error());
                     // Two tunnels would announce two addresses: the service's wins.
                     if (control.daemon_status().running)
                         co_await hand_tunnel_to_service(in_app_tunnel, client, timings.handover);
                     co_return nullptr;
                 });
    bind_or_warn(b, "clear_credentials",
                 [&account](const CallArgs&, CallContext&) -> asio::awaitable<CommandResult> {
                     co_return null_or_error(account.writer().clear_credentials("gui"));
                 });
}

void bind_firewall_command(commands::CommandBindings& b, daemon::FirewallRules& firewall) {
    bind_or_warn(b, "repair_windows_firewall_access",
                 [&firewall](const CallArgs&, CallContext&) -> asio::awaitable<CommandResult> {
                     co_return null_or_error(co_await firewall.repair_firewall_access());
                 });
}

}  // namespace velmora::app
