#pragma once
// A device's TCP host and port that passed the endpoint rule: the host reads
// as a dotted IPv4, a bracketed IPv6 or a name (as DeviceUrl reads one), and
// the port is not 0. Nothing else builds one, so device_connect
// (device_connect.hpp), the one way to open a TCP connection to a device,
// cannot be handed unchecked text. It does not promise that the host may be
// contacted: device_connect applies the peer rules. Immutable value; any
// thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::renderers {

class DeviceUrl;

class DeviceEndpoint {
  public:
    // `host` (an address the program holds: a record's, a probe's) and `port`.
    static std::optional<DeviceEndpoint> at(std::string_view host, std::uint16_t port);
    // The host and port of a checked URL.
    static std::optional<DeviceEndpoint> of(const DeviceUrl& url);

    // As written: dotted IPv4, bracketed IPv6 or a name.
    const std::string& host() const noexcept { return host_; }
    std::uint16_t port() const noexcept { return port_; }
    // "<host>:<port>", as the log lines name a peer.
    std::string text() const { return host_ + ":" + std::to_string(port_); }

    bool operator==(const DeviceEndpoint&) const = default;

  private:
    DeviceEndpoint(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}
    std::string host_;
    std::uint16_t port_ = 0;
};

}  // namespace velmora::renderers
