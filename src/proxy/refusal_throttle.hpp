#pragma once
// Keeps refusal records (log line and diagnostic event) of the local server
// to one per peer address per interval, so a client sending forged requests
// by the thousand cannot rotate the logs away. The refusals in between are
// counted and the count travels with the next record of that peer.
//
// Any thread (one mutex). Holds at most kMaxPeers entries; entries whose
// interval has passed are dropped when that bound is reached.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/timings.hpp"

namespace velmora::proxy {

struct RefusalThrottleTimings {
    core::Millis interval{1000};
};

class RefusalThrottle {
  public:
    static constexpr std::size_t kMaxPeers = 4096;

    explicit RefusalThrottle(const core::Clock& clock, RefusalThrottleTimings timings = {});

    // A record may be written now: the number of refusals of this peer that
    // were suppressed since its last record. nullopt: suppress this one.
    std::optional<std::uint64_t> admit(std::string_view peer);

  private:
    struct Entry {
        core::SteadyTime last;
        std::uint64_t suppressed = 0;
    };
    const core::Clock& clock_;
    RefusalThrottleTimings timings_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> peers_;
};

}  // namespace velmora::proxy
