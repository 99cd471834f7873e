#pragma once
// Private to the discovery subsystem: the recovery behind
// warm_local_network_access. Single-flight (a request during a run waits for
// it and answers Coalesced); refused during the back-off that follows a run
// that found nothing, doubled per failed run up to a cap.
//
// Runs on the discovery strand: `in_flight_`, `level_` and `waiters_` are
// strand only; `deadline_` is behind its own lock, since the back-off left
// is asked from any thread.
#include <cstdint>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "discovery/discovery_shared.hpp"
#include "discovery/discovery_tasks.hpp"

namespace velmora::discovery {

class DirectProbe;
class SsdpPass;

class DiscoveryRecovery {
  public:
    DiscoveryRecovery(const DiscoveryShared& ctx, DiscoveryHealth& health, SsdpPass& ssdp,
                      DirectProbe& direct)
        : ctx_(ctx), health_(health), ssdp_(ssdp), direct_(direct) {}

    std::optional<core::Millis> backoff_remaining(core::SteadyTime now);
    asio::awaitable<RecoveryOutcome> warm_local_network_access();

  private:
    // The admitted run: a stale instance reclaimed, then three Aggressive
    // passes; true when one found a location or the registry holds a renderer.
    asio::awaitable<bool> rediscovery_burst();
    void finish_recovery(bool resolved, core::SteadyTime now);

    DiscoveryShared ctx_;
    DiscoveryHealth& health_;
    SsdpPass& ssdp_;
    DirectProbe& direct_;
    bool in_flight_ = false;   // strand only
    std::uint32_t level_ = 0;  // strand only
    core::Guarded<std::optional<core::SteadyTime>> deadline_;
    asio::steady_timer waiters_{ctx_.tasks.strand(), asio::steady_timer::time_point::max()};  // strand only
};

}  // namespace velmora::discovery
