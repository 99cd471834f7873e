/*
 * Admits, runs and rates a recovery. warm_local_network_access refuses a request during the
 * back-off, lets it wait if a run is in flight, or starts rediscovery_burst itself.
 * finish_recovery then turns the result into a cleared or longer back-off and wakes the waiters.
 */
#include "discovery/discovery_recovery.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>

#include "core/log.hpp"
#include "discovery/direct_probe.hpp"
#include "discovery/discovery_health.hpp"
#include "discovery/renderer_registration.hpp"
#include "discovery/socket_priming.hpp"
#include "discovery/ssdp_pass.hpp"

namespace velmora::discovery {

// Empty means that a run may start: no deadline, one that has passed, or a lock that could not be
// taken.
std::optional<core::Millis> DiscoveryRecovery::backoff_remaining(core::SteadyTime now) {
    auto g = deadline_.lock_or_error();
    if (!g) return std::nullopt;
    const std::optional<core::SteadyTime>& deadline = **g;
    if (!deadline || *deadline <= now) return std::nullopt;
    return std::chrono::duration_cast<core::Millis>(*deadline - now);
}

void DiscoveryRecovery::finish_recovery(bool resolved, core::SteadyTime now) {
    in_flight_ = false;
    if (resolved) {
        level_ = 0;
        if (auto g = deadline_.lock_or_error()) (*g)->reset();
        VLOG_INFO(detail::kLoopTarget, "[Discovery] recovery resolved — backoff cleared");
    } else {
        // The guard stops the level from wrapping to 0, which would shorten the back-off again.
        if (level_ < UINT32_MAX) ++level_;
        // The level has already been raised, so the first failure waits twice the base, then 4, 8
        // and 16 times. The shift stops at 4 and the cap applies on top.
        const auto backoff =
            std::min<core::Seconds>(ctx_.timings.recovery_backoff_base * (1u << std::min(level_, 4u)),
                                    ctx_.timings.recovery_backoff_cap);
        if (auto g = deadline_.lock_or_error()) **g = now + backoff;
        VLOG_WARN(detail::kLoopTarget, "[Discovery] recovery unresolved — backing off {}s (level={})",
                  backoff.count(), std::min(level_, 6u));
    }
    // The timer's expiry is the maximum time point, so this cancel is what ends the waits.
    // in_flight_ and the deadline are already settled when the waiters resume.
    waiters_.cancel();
}

asio::awaitable<bool> DiscoveryRecovery::rediscovery_burst() {
    // The empty-pass run and the direct probe's back-off start afresh, so earlier failures do not
    // weigh on the scans below.
    health_.reset_empty_pass_counter();
    direct_.backoff().reset();
    ctx_.deps.reclaim.reclaim_stale_instance();
    co_await prime_discovery_sockets(ctx_.deps.lan);
    SsdpPass::LocationList own;
    bool found = false;
    for (int n = 1; n <= 3; ++n) {
        VLOG_INFO(detail::kLoopTarget, "[Discovery] recovery scan {}/3", n);
        auto r = co_await ssdp_.run(true, &own);
        if (!r)
            VLOG_WARN(detail::kLoopTarget, "[Discovery] recovery scan error: {}", r.error().text());
        else if (r->locations > 0 || r->has_renderers)
            found = true;
        // Checked even after a scan error, so a failed scan can still end in a resolved recovery.
        // All three scans run whatever the earlier ones found.
        if (ctx_.registry.has_discovered_renderers()) found = true;
        if (n < 3) co_await ctx_.tasks.sleep(ctx_.timings.recovery_scan_gap);
    }
    VLOG_INFO(detail::kLoopTarget, "[Discovery] recovery burst complete");
    co_return found;
}

asio::awaitable<RecoveryOutcome> DiscoveryRecovery::warm_local_network_access() {
    RecoveryOutcome outcome;
    if (auto left = backoff_remaining(ctx_.deps.clock.steady())) {
        VLOG_DEBUG(detail::kLoopTarget, "[Discovery] recovery request suppressed — backoff {}s remaining",
                   std::max<std::int64_t>(1, std::chrono::duration_cast<core::Seconds>(*left).count()));
        outcome = RecoveryOutcome::SkippedBackoff;
    } else if (in_flight_) {
        VLOG_DEBUG(detail::kLoopTarget, "[Discovery] recovery request coalesced — awaiting in-flight run");
        // as_tuple delivers the cancellation as a value instead of an exception.
        co_await waiters_.async_wait(asio::as_tuple(asio::use_awaitable));
        outcome = RecoveryOutcome::Coalesced;
    } else {
        // There is no co_await between the test of in_flight_ and this line, so on the strand two
        // requests cannot both be admitted.
        in_flight_ = true;
        VLOG_INFO(detail::kLoopTarget, "[Discovery] recovery admitted — single-flight run starting");
        VLOG_INFO(detail::kLoopTarget,
                  "[Discovery] recovery requested — reclaiming stale instance + rediscovery burst");
        const bool found = co_await rediscovery_burst();
        // The clock is read again here, so the back-off counts from the end of the burst and not
        // from its start.
        finish_recovery(found, ctx_.deps.clock.steady());
        outcome = found ? RecoveryOutcome::Resolved : RecoveryOutcome::CompletedUnresolved;
    }
    VLOG_DEBUG(detail::kLoopTarget, "[Discovery] recovery admission outcome: {}",
               recovery_outcome_name(outcome));
    co_return outcome;
}

}  // namespace velmora::discovery
