#pragma once
// Which hosts the program may talk to as a renderer peer. Device-supplied
// URLs (LOCATION, control, event and probe URLs) naming a loopback,
// unspecified, multicast or link-local address are refused, so that a LAN
// device cannot steer requests at this machine's own services.
#include <string>
#include <string_view>

namespace velmora::renderers {

// Host as written in a URL (IPv4, bracketed IPv6 or a name).
bool peer_host_allowed(std::string_view host) noexcept;
// Same test on a whole URL's host; a URL that does not parse is allowed here
// (the HTTP client reports it).
bool peer_url_allowed(std::string_view url) noexcept;

// The URL's host as text ("" when it does not parse or has none).
std::string url_host(std::string_view url);
// True when the URL parses, has a host and that host equals `host` exactly.
bool url_host_matches(std::string_view url, std::string_view host);

// Tests that run fake peers on 127.0.0.1 switch loopback on. Nothing else may.
void allow_loopback_peers_for_tests(bool allow) noexcept;

}  // namespace velmora::renderers
