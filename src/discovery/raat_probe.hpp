#pragma once
// The RAAT capability probe of a Roon Ready device found by the description
// fetch: its control port (taken from the registry when an earlier probe
// settled it, else searched), then one volume read on it. Volume reads that
// keep failing are not sent again before their back-off has run out; the
// back-off table is the process's one, keyed by "ip:port".
//
// The probe blocks (it runs beside the fetch's other probes on a thread of
// the fetch); the port search's validations run on the runtime's blocking
// pool. Any thread may call; the table and the registry are each locked
// only for single look-ups and updates, never across a network wait.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/timings.hpp"
#include "discovery/raat_rediscovery.hpp"
#include "upnp/description_fetch.hpp"

namespace velmora::devices {
class RaatClient;
}
namespace velmora::renderers {
class RendererState;
}

namespace velmora::discovery {

struct RaatProbeBackoffTimings {
    core::Seconds first{10};   // after the first failure
    core::Seconds later{300};  // after every further one
};

class RaatProbeBackoff {
  public:
    explicit RaatProbeBackoff(
        std::function<core::SteadyTime()> now = [] { return std::chrono::steady_clock::now(); },
        RaatProbeBackoffTimings timings = {})
        : now_(std::move(now)), t_(timings) {}

    // The failure text while `key` waits out its back-off; none when a probe may run.
    std::optional<std::string> check(const std::string& key);
    // Counts a failed probe; the new count and the wait it earned.
    std::pair<std::uint32_t, core::Seconds> record_failure(const std::string& key);
    void record_success(const std::string& key);
    std::optional<std::uint32_t> failures(const std::string& key);

  private:
    struct Entry {
        core::SteadyTime last_failure;
        core::SteadyTime next_allowed;
        std::uint32_t failures = 0;
    };
    std::function<core::SteadyTime()> now_;
    RaatProbeBackoffTimings t_;
    std::mutex m_;
    std::map<std::string, Entry> table_;
};

// The RAAT answer the registry already holds for a device: its record by id,
// else the first by address, when it can be controlled and play and was
// probed (port, fixed volume).
std::optional<std::pair<std::optional<std::uint16_t>, bool>> lookup_resolved_raat_port(
    renderers::RendererState& state, std::string_view id, std::string_view ip);

class RaatCapabilityProbe {
  public:
    // `state` may be null: no registry check.
    RaatCapabilityProbe(core::Runtime& runtime, devices::RaatClient& raat, RaatProbeBackoff& backoff,
                        renderers::RendererState* state, RaatRediscoverySettings search = {})
        : runtime_(runtime), raat_(raat), backoff_(backoff), state_(state), search_(std::move(search)) {}

    upnp::RaatProbeResult probe_raat_get_volume(const std::string& ip, const std::string& name,
                                                const std::string& renderer_id, bool roon_ready);
    // One volume read unless the key is in back-off; the failure text
    // otherwise. Logs its outcome; the SOOD re-probe calls it too.
    core::Status volume_probe(const std::string& ip, std::uint16_t port);

  private:
    core::Runtime& runtime_;
    devices::RaatClient& raat_;
    RaatProbeBackoff& backoff_;
    renderers::RendererState* state_;
    RaatRediscoverySettings search_;
};

}  // namespace velmora::discovery
