/*
 * Builds endpoints through DeviceUrl, so a bare host and port pass the same strict reading as a
 * URL.
 */
#include "renderers/device_endpoint.hpp"

#include "renderers/device_url.hpp"

namespace velmora::renderers {

std::optional<DeviceEndpoint> DeviceEndpoint::at(std::string_view host, std::uint16_t port) {
    if (port == 0) return std::nullopt;
    const auto url = DeviceUrl::at(host, port, "/");
    if (!url) return std::nullopt;
    return of(*url);
}

std::optional<DeviceEndpoint> DeviceEndpoint::of(const DeviceUrl& url) {
    // A URL written with port 70000 reports port 0, so it ends here.
    if (url.port() == 0) return std::nullopt;
    return DeviceEndpoint(url.host(), url.port());
}

}  // namespace velmora::renderers
