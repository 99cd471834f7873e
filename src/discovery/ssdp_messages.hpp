#pragma once
// The SSDP texts this program sends and the reading of the ones it receives.
// Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "renderers/device_url.hpp"

namespace velmora::discovery {

inline constexpr std::string_view kSsdpGroup = "239.255.255.250";
inline constexpr std::uint16_t kSsdpPort = 1900;
inline constexpr std::size_t kSsdpDatagramMax = 4096;

// M-SEARCH for media renderers (129 bytes).
inline constexpr std::string_view kRendererSearch =
    "M-SEARCH * HTTP/1.1\r\n"
    "Host: 239.255.255.250:1900\r\n"
    "Man: \"ssdp:discover\"\r\n"
    "MX: 2\r\n"
    "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
    "\r\n";
// M-SEARCH for all devices (94 bytes).
inline constexpr std::string_view kAllDevicesSearch =
    "M-SEARCH * HTTP/1.1\r\n"
    "Host: 239.255.255.250:1900\r\n"
    "Man: \"ssdp:discover\"\r\n"
    "MX: 2\r\n"
    "ST: ssdp:all\r\n"
    "\r\n";

// The all-devices search addressed to one host: its own address in the Host line.
std::string unicast_search(std::string_view target_ip);

// Datagram bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string decode_datagram(std::span<const char> bytes);

// The value of the first line that begins (case-insensitively) with `name`,
// trimmed; nullopt when no line matches or the matching line has no ':'.
std::optional<std::string> find_ssdp_header(std::string_view text, std::string_view name);

// "{a}.{b}.{c}.1-254" for a /24 prefix given as its first three octets.
std::string sweep_prefix_log_form(std::uint32_t prefix24);

// The URL to fetch for a LOCATION taken from a datagram, when it may be
// fetched: an http:// URL without user information whose host is an IPv4
// literal equal to the sender's own address, not loopback; absent otherwise,
// and the answer is dropped. The URL is rebuilt from that one parse
// ("http://<sender>[:port]<path>[?query]") and travels as it is to the
// description fetch, so the fetch goes to the address the check accepted: a
// spoofed or foreign answer cannot steer our HTTP client at another host
// through a form two URL readers understand differently.
std::optional<renderers::DeviceUrl> location_from_sender(std::string_view location,
                                                         std::uint32_t sender_addr);

}  // namespace velmora::discovery
