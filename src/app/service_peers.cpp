/*
 * Lets code that is not a coroutine use the firewall and daemon coroutines by spawning them on the
 * runtime's io_context. The startup calls and the event relay detach their task, so no result
 * comes back to the caller, while the two firewall questions block on a future until the coroutine
 * ends. Detached tasks go on using the referenced members after the call returns, so those objects
 * must outlive them.
 */
#include "app/service_peers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "daemon/firewall_rules.hpp"
#include "daemon/instance_liveness.hpp"
#include "daemon/pipe_client.hpp"
#include "daemon/service_watch.hpp"
#include "platform/webview/choice_dialog.hpp"
#include "platform/webview/main_loop_step.hpp"

namespace velmora::app {

namespace asio = boost::asio;

void ServiceProxyPeers::ensure_rules_at_startup() {
    asio::co_spawn(runtime_.io(), firewall_.ensure_firewall_rules_at_startup(), asio::detached);
}

void ServiceProxyPeers::probe_daemon_liveness() {
    // The probe logs and records what it found; the listener starts meanwhile.
    asio::co_spawn(
        runtime_.io(),
        [this]() -> asio::awaitable<void> { (void)co_await liveness_.probe_daemon_liveness(); },
        asio::detached);
}

// Every outcome other than Applied gives false. get() rethrows what the coroutine threw, and it
// would wait forever on a thread the coroutine itself needs in order to run.
bool ServiceProxyPeers::firewall_self_heal_applied() {
    return asio::co_spawn(runtime_.io(), firewall_.elevated_firewall_self_heal(), asio::use_future).get() ==
           daemon::SelfHealOutcome::Applied;
}

std::optional<std::string> ServiceProxyPeers::first_firewall_finding() {
    auto findings = asio::co_spawn(runtime_.io(), firewall_.audit_firewall_rules(), asio::use_future).get();
    if (findings.empty()) return std::nullopt;
    return findings.front().detail;
}

// A recorded pid is not enough: one left behind by a dead service fails the second test and gives
// false.
bool DaemonEventRelay::service_running() {
    auto pid = watch_.read_service_lock_pid();
    return pid && watch_.is_pid_alive(*pid);
}

void DaemonEventRelay::relay_event(std::string event, core::Json payload) {
    asio::co_spawn(runtime_.io(),
                   client_.relay_transport_event_to_daemon(std::move(event), std::move(payload)),
                   asio::detached);
}

void GtkRepairPrompt::run_on_main(std::function<void()> step) {
    platform::webview::post_to_main_loop(std::move(step));
}

void GtkRepairPrompt::ask(std::string title, std::string message, std::string accept_label,
                          std::string decline_label, std::function<void(bool)> answer) {
    platform::webview::ask_choice(std::move(title), std::move(message), std::move(accept_label),
                                  std::move(decline_label), std::move(answer));
}

}  // namespace velmora::app
