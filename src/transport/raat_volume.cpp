/*
 * Adapts the RAAT control client to the volume commands, passing its errors on and running a port
 * search to its end on the calling thread.
 */
#include "transport/raat_volume.hpp"

#include <algorithm>

#include "devices/raat_client.hpp"
#include "devices/run_here.hpp"

namespace velmora::transport {

core::Result<std::uint32_t> DeviceRaatVolume::get_volume(const std::string& ip, std::uint16_t port) {
    auto v = raat_.raat_get_volume(ip, port);
    if (!v) return std::unexpected(v.error());
    return *v;
}

// The cap comes before the narrowing: 300 is sent as 100, whereas a bare cast to eight bits would
// send 44.
core::Status DeviceRaatVolume::set_volume(const std::string& ip, std::uint16_t port, std::uint32_t volume) {
    return raat_.raat_set_volume(ip, port, static_cast<std::uint8_t>(std::min<std::uint32_t>(volume, 100)));
}

std::optional<std::uint16_t> DeviceRaatVolume::rediscover_port(const std::string& ip) {
    return devices::run_here(discovery::rediscover_raat_port(runtime_, raat_, ip, settings_));
}

}  // namespace velmora::transport
