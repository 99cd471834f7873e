#pragma once
// Upstream warm-up of a gapless next track, under the server's upstream
// settings (time-outs, redirect cap, test CA file).
#include <chrono>
#include <string>
#include <string_view>

#include "proxy/server.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::proxy {

// Runs on the runtime's blocking pool; the registry must outlive it.
void start_upstream_warmup(core::Runtime& runtime, ProxySessions& registry, std::string session_id,
                           UpstreamSettings settings);

}  // namespace velmora::proxy
