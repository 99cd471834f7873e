#pragma once
// A device endpoint URL that passed the endpoint rule. What it promises:
// - it reads strictly as an http URL (see read_strict_http_url), and text()
//   is rebuilt from the parts read, so every reader sees the same host;
// - its host is the one it was checked against (the description's, the
//   record's address, or its own for a LOCATION, which discovery also
//   checks against the datagram's sender where it comes in);
// - nothing else builds one: a request function that takes a DeviceUrl
//   (device_request, the description fetch) cannot be handed an unchecked
//   string, so a URL is checked once where it enters and travels as this
//   type; a record writes out its text().
// It does not promise that the host may be contacted: device_request
// (device_request.hpp), the one way to send to a device, applies the peer
// rules to the host and to the address connected to. Immutable value; any
// thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::renderers {

class DeviceUrl {
  public:
    // `url` when it reads strictly and its host is exactly `host`.
    static std::optional<DeviceUrl> on_host(std::string_view url, std::string_view host);
    // A description's LOCATION: read strictly; its host is the device's.
    static std::optional<DeviceUrl> location(std::string_view url);
    // http://<host>:<port><target> for an address the program holds (a
    // record's, a probe's), checked as on_host checks.
    static std::optional<DeviceUrl> at(std::string_view host, std::uint16_t port, std::string_view target);

    // The same host and port with another path and query, checked again.
    std::optional<DeviceUrl> with_target(std::string_view target) const;

    // The URL rebuilt from the parts read: what is sent.
    const std::string& text() const noexcept { return text_; }
    // As written: dotted IPv4, bracketed IPv6 or a name.
    const std::string& host() const noexcept { return host_; }
    // The written port; 80 when none is written, 0 when past 65535.
    std::uint16_t port() const noexcept { return port_; }
    // Path and query ("/" at least).
    std::string_view target() const noexcept { return std::string_view(text_).substr(target_at_); }

    bool operator==(const DeviceUrl&) const = default;

  private:
    DeviceUrl(std::string text, std::string host, std::uint16_t port, std::size_t target_at)
        : text_(std::move(text)), host_(std::move(host)), port_(port), target_at_(target_at) {}

    std::string text_;
    std::string host_;
    std::uint16_t port_ = 80;
    std::size_t target_at_ = 0;
};

}  // namespace velmora::renderers
