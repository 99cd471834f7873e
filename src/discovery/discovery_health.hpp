#pragma once
// Discovery health: the run of SSDP passes that collected no LOCATION, the
// one-time degraded report to the page, and the per-pass summary of rejected
// descriptions. One per discovery subsystem; passes of the loop and of the
// recovery share it. Any thread.
#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/guarded.hpp"
#include "upnp/description_fetch.hpp"

namespace velmora::discovery {

class DiscoveryEventSink;

inline constexpr std::uint32_t kEmptyPassThreshold = 5;
inline constexpr std::string_view kDegradedMessage =
    "Velmora is not finding devices on your network. Try restarting Velmora — a previous copy may still be "
    "running after an update.";

class DiscoveryHealth {
  public:
    explicit DiscoveryHealth(DiscoveryEventSink& sink) : sink_(sink) {}

    // (threshold reached, empty passes in a row) after a pass that collected
    // `locations` unique LOCATIONs; a non-empty pass resets the run.
    std::pair<bool, std::uint32_t> record_ssdp_pass_locations(std::size_t locations);
    void reset_empty_pass_counter();
    // Reports the degraded state once per run of empty passes.
    void record_cycle(bool fire, std::uint32_t streak);

  private:
    DiscoveryEventSink& sink_;
    std::atomic<std::uint32_t> empty_passes_{0};
    core::Guarded<bool> degraded_reported_{false};
};

// "[discovery] renderer_rejected_summary cycle=… total=… kind=count …" and
// its diagnostic event; nothing when nothing was rejected.
void renderer_rejected_summary(const upnp::RejectionCounts& log, std::string_view cycle);

}  // namespace velmora::discovery
