#pragma once
// Transport path telemetry: which tier carried a transport command, which
// commands failed on the bridge tier and when the cloud relay stood in. Each
// beacon is one "[Transport]" log line and one diagnostic event; failure and
// relay beacons are let through once per reason, command and window (300 s
// for the polled get_transport_info and get_volume, 60 s otherwise).
//
// One per program, owned by the application object; any thread may record.
// The window table has one lock; the check and the insertion happen under it.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace velmora::proxy {

struct TransportBeaconTimings {
    std::chrono::seconds polled_window{300};
    std::chrono::seconds default_window{60};
};

class TransportBeacons {
  public:
    explicit TransportBeacons(const core::Clock& clock, TransportBeaconTimings t = {})
        : clock_(clock), t_(t) {}

    void record_transport_path_used(std::uint8_t tier, std::string_view command);
    void record_transport_command_failed(std::uint8_t tier, std::string_view command, std::string_view error);
    void record_relay_last_resort(std::string_view reason, std::string_view command);
    bool should_record_transport_beacon(std::string_view reason, std::string_view command);

  private:
    const core::Clock& clock_;
    TransportBeaconTimings t_;
    std::mutex mutex_;
    std::map<std::string, core::SteadyTime, std::less<>> last_;  // key: reason ":" command
};

}  // namespace velmora::proxy
