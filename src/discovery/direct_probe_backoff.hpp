#pragma once
// When the discovery loop's passes run the direct description probe, which
// connects to every host of the /24 on eleven ports. While nothing answers
// (a listener with local playback only, or no renderer on the network) an
// unbounded probe every pass would look like a port scan, so after the
// start-up passes each probe that finds nothing doubles the wait before
// the next one, up to a cap; a change of the machine's networks, a user's
// refresh or a found renderer brings it back to every pass.
//
// Touched by the discovery strand only (the loop and the recovery);
// reads time from the clock it is given.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/timings.hpp"
#include "discovery/network_interfaces.hpp"

namespace velmora::discovery {

// The networks the probe sweeps: the LAN addresses and the default route's.
struct ProbedNetworks {
    std::vector<LanAddress> lan;
    std::optional<std::uint32_t> default_route;
    bool operator==(const ProbedNetworks&) const = default;
};
ProbedNetworks probed_networks(LanInterfaces& lan);

// The (port, path) pairs the probe asks every host for, in order.
std::vector<std::pair<std::uint16_t, std::string>> direct_probe_candidates();
// One request per host of `local`'s /24 and candidate: every host (in
// ascending order) on the first candidate, then every host on the next;
// neither the machine's own address nor a registered renderer's is asked.
struct DirectProbeJob {
    std::uint32_t host;  // host byte order
    std::size_t candidate;
};
std::vector<DirectProbeJob> direct_probe_jobs(std::uint32_t local, const std::set<std::string>& known,
                                              std::size_t candidates);

class DirectProbeBackoff {
  public:
    // `period`: the loop's pass period (the probe's pace when not backed
    // off); `cap`: the longest wait between two probes; `what` names the
    // probe in the log lines, with its tag.
    DirectProbeBackoff(const core::Clock& clock, core::Millis period, core::Millis cap,
                       std::string what = "[Discovery] direct probe",
                       const char* log_target = kDiscoveryLogTarget)
        : clock_(clock),
          period_(period),
          cap_(cap),
          gap_(period),
          what_(std::move(what)),
          target_(log_target) {}
    static constexpr const char* kDiscoveryLogTarget = "velmora_connector_core::discovery_logic";

    // Before a maintenance pass: whether it runs the probe. A pass that is
    // not Aggressive (the registry holds a renderer) clears the back-off and
    // runs none; new networks clear it too.
    bool probe_due(bool aggressive, const ProbedNetworks& networks);
    // After a pass: `found` when the registry held a renderer at its end;
    // otherwise a pass that ran the probe lengthens the wait.
    void after_pass(bool found, bool probed);
    // A user's refresh: the next pass probes.
    void reset() noexcept;

    // The wait after the last probe before the next one.
    core::Millis current_gap() const noexcept { return gap_; }

  private:
    const core::Clock& clock_;
    core::Millis period_, cap_, gap_;
    std::string what_;
    const char* target_;
    std::optional<core::SteadyTime> next_due_;
    std::optional<ProbedNetworks> networks_;
};

}  // namespace velmora::discovery
