#pragma once
// Private to the discovery subsystem: the direct description probe. Every
// host of the default route's /24 is asked on the usual description URLs,
// for renderers that answer no search; a new one found is registered. Owns
// the back-off that spaces the probes while nothing answers.
//
// Runs on the discovery strand; `backoff_` is strand only (the discovery
// loop and the recovery).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/direct_probe_backoff.hpp"
#include "discovery/discovery_shared.hpp"

namespace velmora::discovery {

class DirectProbe {
  public:
    explicit DirectProbe(const DiscoveryShared& ctx)
        : ctx_(ctx),
          backoff_(ctx.deps.clock, ctx.timings.maintenance_period, ctx.timings.direct_probe_backoff_cap) {}

    // The number of renderers it registered.
    asio::awaitable<std::size_t> probe(const std::shared_ptr<upnp::RejectionLog>& rej);
    // The probe as a task of its own.
    void start(std::shared_ptr<upnp::RejectionLog> rej);
    DirectProbeBackoff& backoff() noexcept { return backoff_; }

  private:
    asio::awaitable<void> task(std::shared_ptr<upnp::RejectionLog> rej);
    // `unreachable`: set when the host's address did not resolve (no such host).
    asio::awaitable<std::optional<Renderer>> fetch_description_with_deadline(
        std::uint32_t host, std::uint16_t port, const std::string& path,
        const std::shared_ptr<upnp::RejectionLog>& rej, core::Millis connect_wait, bool& unreachable);
    std::size_t register_found(std::vector<std::optional<Renderer>>& found);

    DiscoveryShared ctx_;
    DirectProbeBackoff backoff_;
};

}  // namespace velmora::discovery
