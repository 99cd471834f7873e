#pragma once
// The keep-alive's HTTP probes of a device, sent through device_request (so
// under the peer rules). Blocking: run them on the blocking pool.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/timings.hpp"
#include "renderers/device_url.hpp"

namespace velmora::discovery {

// A UPnP renderer's LOCATION answers 2xx, 401 or 403.
core::Status probe_location(const renderers::DeviceUrl& location, core::Millis timeout);
// Something answers HTTP at ip:port, whatever its status.
bool http_port_alive(const std::string& ip, std::uint16_t port, core::Millis timeout);

}  // namespace velmora::discovery
