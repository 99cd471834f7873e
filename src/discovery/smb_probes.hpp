#pragma once
// The two probes of the file-server scan: a TCP connect to the SMB port and
// the NetBIOS node-status query (RFC 1002) that names a host. Blocking, with
// their own time-outs; any thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::discovery {

inline constexpr std::uint16_t kSmbPort = 445;
inline constexpr std::uint16_t kNetbiosNamePort = 137;

// True when "{ip}:445" accepts a connection within `timeout` (closed at once).
bool probe_smb_port(const std::string& ip,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(250));

// The 50-byte node-status request for the wildcard name.
std::vector<std::uint8_t> netbios_node_status_request();
// The first name of a node-status reply, cut at the first NUL or blank;
// none for a short reply, no names or an empty name.
std::optional<std::string> parse_node_status_name(std::span<const std::uint8_t> reply);
// Asks "{ip}:137"; none on any failure or after `timeout`.
std::optional<std::string> netbios_host_name(
    const std::string& ip, std::chrono::milliseconds timeout = std::chrono::milliseconds(300));

}  // namespace velmora::discovery
