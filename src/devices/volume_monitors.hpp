#pragma once
// The bodies of the BluOS and RAAT volume poll monitors, run through the
// registry of poll_monitors.hpp. Each reads its renderer's volume at
// intervals and tells the page ("volume-changed" {rendererId, volume})
// when the value differs from the one it last reported; the first value
// read is always reported.
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/event_sink.hpp"
#include "core/timings.hpp"
#include "devices/poll_monitors.hpp"

namespace velmora::devices {

class BluesoundClient;
class RaatClient;

struct VolumePollTimings {
    core::Millis bluos_period{2000};
    core::Millis raat_interval{5000};
    core::Millis raat_backoff_cap{30000};
    core::Millis raat_pause_step{500};
    std::uint32_t raat_max_failures = 15;
};

// The wait after `failures` consecutive failed RAAT reads:
// interval × 2^min(failures, 4), at most the cap (10 s, 20 s, then 30 s).
core::Millis raat_poll_backoff(std::uint32_t failures, core::Millis interval, core::Millis cap) noexcept;

// Polls a BluOS player's /Status; failures are only logged, it never ends
// by itself (but when its claim is refused).
boost::asio::awaitable<void> bluesound_poll_monitor(PollClaim claim, const BluesoundClient& client,
                                                    std::string ip, core::EventSink& page,
                                                    VolumePollTimings timings);

// Unix milliseconds until which RAAT polls hold off after a volume change
// (0: none).
using RaatPollPause = std::function<std::uint64_t()>;

// Polls a RAAT device's volume (the blocking read runs on the runtime's
// blocking pool); backs off on failures and stops after the fifteenth in a row.
boost::asio::awaitable<void> raat_poll_monitor(PollClaim claim, core::Runtime& runtime, RaatClient& raat,
                                               std::string ip, std::uint16_t port, core::EventSink& page,
                                               RaatPollPause pause_until_ms, VolumePollTimings timings);

}  // namespace velmora::devices
