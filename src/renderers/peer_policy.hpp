#pragma once
// Which hosts the program may talk to as a renderer peer. Device-supplied
// URLs (LOCATION, control, event and probe URLs) naming a loopback,
// unspecified, multicast or link-local address are refused, so that a LAN
// device cannot steer requests at this machine's own services.
//
// The host text is only a first look: a host can be spelled many ways
// ("127.1", "2130706433", a name that resolves to loopback), so every device
// request also carries peer_connect_policy(), which judges the address curl
// actually connects to.
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.hpp"

namespace velmora::renderers {

// Loopback, unspecified, multicast, link-local and broadcast addresses
// (IPv4, IPv6 and IPv4-mapped IPv6) are refused.
bool peer_address_allowed(const sockaddr& address) noexcept;
// The policy to put on every HTTP request sent to a device.
const core::ConnectPolicy& peer_connect_policy() noexcept;

// Host as written in a URL (IPv4, bracketed IPv6 or a name).
bool peer_host_allowed(std::string_view host) noexcept;
// Same test on a whole URL's host; a URL that does not parse is refused, so
// nothing is sent to an address our parser and curl might read differently.
bool peer_url_allowed(std::string_view url) noexcept;

// Why a request to `url` must not be sent, "" when it may: "builder error:
// invalid URL" when it does not parse, "request refused: peer address not
// allowed (<host>)" when its host is refused.
std::string peer_url_refusal(std::string_view url);

// A device URL read the one way every URL reader agrees on: scheme http, no
// user info, a host, a non-empty port when a colon is written, and the path
// beginning right where the authority ends (this URL parser takes
// "http://192.0.2.2.evil.example/" for host 192.0.2.2 and path
// ".evil.example/", curl for the host "192.0.2.2.evil.example"). `url` is
// rebuilt from the parts read: send that, never the text as given.
struct StrictHttpUrl {
    std::string host;  // as written: dotted IPv4, bracketed IPv6 or a name
    std::string url;
};
std::optional<StrictHttpUrl> read_strict_http_url(std::string_view url);

// The URL's host as text ("" when it does not parse or has none).
std::string url_host(std::string_view url);

#ifdef VELMORA_TESTING_BUILD
// Tests that run fake peers on 127.0.0.1 switch loopback on; release builds
// have no such switch.
void allow_loopback_peers_for_tests(bool allow) noexcept;
#endif

}  // namespace velmora::renderers
