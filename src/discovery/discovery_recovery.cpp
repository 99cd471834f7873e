#include <algorithm>

#include <boost/asio/as_tuple.hpp>

#include "core/log.hpp"
#include "discovery/discovery_health.hpp"
#include "discovery/discovery_impl.hpp"

namespace velmora::discovery {

std::optional<core::Millis> Discovery::Impl::backoff_remaining(core::SteadyTime now) {
    auto g = recovery_deadline.lock_or_error();
    if (!g) return std::nullopt;
    const std::optional<core::SteadyTime>& deadline = **g;
    if (!deadline || *deadline <= now) return std::nullopt;
    return std::chrono::duration_cast<core::Millis>(*deadline - now);
}

void Discovery::Impl::finish_recovery(bool resolved, core::SteadyTime now) {
    recovery_in_flight = false;
    if (resolved) {
        recovery_level = 0;
        if (auto g = recovery_deadline.lock_or_error()) (*g)->reset();
        VLOG_INFO(kLoopTarget, "[Discovery] recovery resolved — backoff cleared");
    } else {
        if (recovery_level < UINT32_MAX) ++recovery_level;
        const auto backoff =
            std::min<core::Seconds>(timings.recovery_backoff_base * (1u << std::min(recovery_level, 4u)),
                                    timings.recovery_backoff_cap);
        if (auto g = recovery_deadline.lock_or_error()) **g = now + backoff;
        VLOG_WARN(kLoopTarget, "[Discovery] recovery unresolved — backing off {}s (level={})",
                  backoff.count(), std::min(recovery_level, 6u));
    }
    recovery_waiters.cancel();
}

asio::awaitable<RecoveryOutcome> Discovery::Impl::warm_local_network_access() {
    RecoveryOutcome outcome;
    if (auto left = backoff_remaining(deps.clock.steady())) {
        VLOG_DEBUG(kLoopTarget, "[Discovery] recovery request suppressed — backoff {}s remaining",
                   std::max<std::int64_t>(1, std::chrono::duration_cast<core::Seconds>(*left).count()));
        outcome = RecoveryOutcome::SkippedBackoff;
    } else if (recovery_in_flight) {
        VLOG_DEBUG(kLoopTarget, "[Discovery] recovery request coalesced — awaiting in-flight run");
        co_await recovery_waiters.async_wait(asio::as_tuple(asio::use_awaitable));
        outcome = RecoveryOutcome::Coalesced;
    } else {
        recovery_in_flight = true;
        VLOG_INFO(kLoopTarget, "[Discovery] recovery admitted — single-flight run starting");
        VLOG_INFO(kLoopTarget,
                  "[Discovery] recovery requested — reclaiming stale instance + rediscovery burst");
        health.reset_empty_pass_counter();
        direct_probe.backoff().reset();
        deps.reclaim.reclaim_stale_instance();
        co_await prime_discovery_sockets();
        SsdpPass::LocationList own;
        bool found = false;
        for (int n = 1; n <= 3; ++n) {
            VLOG_INFO(kLoopTarget, "[Discovery] recovery scan {}/3", n);
            auto r = co_await ssdp.run(true, &own);
            if (!r)
                VLOG_WARN(kLoopTarget, "[Discovery] recovery scan error: {}", r.error().text());
            else if (r->locations > 0 || r->has_renderers)
                found = true;
            if (registry.has_discovered_renderers()) found = true;
            if (n < 3) co_await tasks.sleep(timings.recovery_scan_gap);
        }
        VLOG_INFO(kLoopTarget, "[Discovery] recovery burst complete");
        finish_recovery(found, deps.clock.steady());
        outcome = found ? RecoveryOutcome::Resolved : RecoveryOutcome::CompletedUnresolved;
    }
    VLOG_DEBUG(kLoopTarget, "[Discovery] recovery admission outcome: {}", recovery_outcome_name(outcome));
    co_return outcome;
}

}  // namespace velmora::discovery
