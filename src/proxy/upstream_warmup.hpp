#pragma once
// Upstream warm-up of a gapless next track and the upstream request
// settings shared with the relay (time-outs, redirect cap, test CA file).
#include <chrono>
#include <string>
#include <string_view>

#include "proxy/server.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::proxy {

struct UpstreamTimings {
    std::chrono::milliseconds connect_timeout{10000};
    // A relay that receives less than low_speed_bytes/s for low_speed_time ends.
    long low_speed_bytes = 1;
    std::chrono::seconds low_speed_time{30};
    std::chrono::milliseconds warmup_timeout{15000};
    int max_redirects = 10;
};
struct UpstreamSettings {
    UpstreamTimings timings;
    std::string ca_file;  // extra trusted CA bundle (tests); verification stays on
};
void set_upstream_settings(UpstreamSettings settings);
UpstreamSettings upstream_settings();

// Runs on the runtime's blocking pool; the registry must outlive it.
void start_upstream_warmup(core::Runtime& runtime, ProxySessions& registry, std::string session_id);

}  // namespace velmora::proxy
