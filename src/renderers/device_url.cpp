/*
 * Builds DeviceUrl values: each factory ends in location, which reads the text strictly and finds
 * the port and the start of the target, and on_host adds the comparison with an expected host.
 */
#include "renderers/device_url.hpp"

#include <charconv>
#include <string>
#include <system_error>

#include "renderers/peer_policy.hpp"

namespace velmora::renderers {

std::optional<DeviceUrl> DeviceUrl::location(std::string_view url) {
    auto strict = read_strict_http_url(url);
    if (!strict) return std::nullopt;
    const std::size_t authority_end = strict->url.find('/', 7);  // past "http://"
    std::uint16_t port = 80;
    // The host keeps its IPv6 brackets, so this index lands past them and not on a colon inside
    // the address.
    const std::size_t colon = 7 + strict->host.size();
    if (colon < authority_end && strict->url[colon] == ':') {
        const char* first = strict->url.data() + colon + 1;
        const char* last = strict->url.data() + authority_end;
        std::uint16_t written = 0;
        const auto [end, ec] = std::from_chars(first, last, written);
        // A written 70000 overflows 16 bits and becomes 0, which DeviceEndpoint refuses.
        port = ec == std::errc() && end == last ? written : 0;
    }
    return DeviceUrl(std::move(strict->url), std::move(strict->host), port, authority_end);
}

std::optional<DeviceUrl> DeviceUrl::at(std::string_view host, std::uint16_t port, std::string_view target) {
    if (host.empty()) return std::nullopt;
    std::string url = "http://";
    url.append(host).append(":").append(std::to_string(port)).append(target);
    return on_host(url, host);
}

std::optional<DeviceUrl> DeviceUrl::with_target(std::string_view target) const {
    // Without the slash a target could extend the port: ":80" plus "0/x" would read as port 800 on
    // the same host.
    if (!target.starts_with('/')) return std::nullopt;
    std::string url = text_.substr(0, target_at_);
    url.append(target);
    return on_host(url, host_);
}

std::optional<DeviceUrl> DeviceUrl::on_host(std::string_view url, std::string_view host) {
    if (url.empty() || host.empty()) return std::nullopt;
    auto checked = location(url);
    if (!checked || checked->host() != host) return std::nullopt;
    return checked;
}

}  // namespace velmora::renderers
