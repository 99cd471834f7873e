#include "relay/relay_supervisor.hpp"

#include <limits>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "relay/async_wake.hpp"
#include "relay/relay_protocol.hpp"
#include "relay/relay_session.hpp"

namespace velmora::relay {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string session_outcome(const core::Error& end) {
    for (std::string_view code : {kEndUnauthorized, kEndAuthReconnect, kEndSuperseded})
        if (end.code == code) return end.code;
    return "error";
}

namespace {
// True when the wake came first.
asio::awaitable<bool> wake_or_timer(AsyncWake& wake, std::chrono::milliseconds delay) {
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    // Built outside the co_await: g++ 12 destroys temporaries of a co_await
    // operand twice.
    auto either = wake.changed() || t.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await std::move(either);
    co_return first.index() == 0;
}
}  // namespace

asio::awaitable<void> RelaySupervisor::run(AsyncWake& wake) {
    std::uint32_t consecutive_failures = 0;
    for (;;) {
        // Readiness gate: the wait is logged when its reason changes, not at every recheck.
        std::optional<core::Error> deferred;
        for (;;) {
            auto ready = peers_.credentials_ready();
            if (ready) break;
            // The wait's log line is said again only when its reason changes.
            const core::Error& reason = ready.error();
            if (deferred != reason) {
                deferred = reason;
                VLOG_INFO(kBridgeLogTarget, "[BATON] connect deferred — {}", deferred->text());
            }
            if (co_await wake_or_timer(wake, timings_.gate_recheck))
                VLOG_INFO(kBridgeLogTarget, "[BATON] auth lifecycle signal while waiting for credentials");
        }
        VLOG_INFO(kBridgeLogTarget, "[BATON] auth store ready — connect permitted");
        const std::uint32_t attempt = consecutive_failures == std::numeric_limits<std::uint32_t>::max()
                                          ? consecutive_failures
                                          : consecutive_failures + 1;
        VLOG_INFO(kBridgeLogTarget, "[BATON] connect attempt #{} machine_id={} auth=ready", attempt,
                  peers_.machine_id());
        const core::Error end = co_await peers_.run_session(wake);
        const std::string outcome = session_outcome(end);
        VLOG_WARN(kBridgeLogTarget, "[BATON] connect attempt #{} outcome={} detail={}", attempt, outcome,
                  end.text());
        if (outcome == kEndUnauthorized) peers_.remove_auth_token();
        if (outcome == kEndSuperseded) {
            consecutive_failures = 0;
            VLOG_INFO(kBridgeLogTarget,
                      "[BATON] bridge superseded by newer session — holding reconnect until auth lifecycle "
                      "signal");
            co_await wake.changed();
            VLOG_INFO(kBridgeLogTarget,
                      "[BATON] auth lifecycle signal after superseded — reconnect permitted");
            continue;
        }
        if (outcome == kEndAuthReconnect)
            consecutive_failures = 0;
        else if (consecutive_failures < std::numeric_limits<std::uint32_t>::max())
            ++consecutive_failures;
        const std::size_t index = consecutive_failures == 0 ? 0 : consecutive_failures - 1;
        const auto delay = timings_.delays[std::min<std::size_t>(index, timings_.delays.size() - 1)];
        VLOG_INFO(kBridgeLogTarget, "[BATON] next connect attempt in {}s (consecutive_failures={})",
                  std::chrono::duration_cast<std::chrono::seconds>(delay).count(), index + 1);
        if (co_await wake_or_timer(wake, delay))
            VLOG_INFO(kBridgeLogTarget, "[BATON] auth lifecycle signal — retry immediately");
    }
}

}  // namespace velmora::relay
