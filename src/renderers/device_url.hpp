#pragma once
// A device endpoint URL that passed the endpoint rule: it reads strictly as an
// http URL (see read_strict_http_url) and names the host of the description
// it came from. Only the checks below build one, so a request function that
// takes a DeviceUrl cannot be handed an unchecked string. Immutable value;
// any thread.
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
