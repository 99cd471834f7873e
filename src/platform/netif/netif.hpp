#pragma once
// Network adapters and their IPv4 addresses (getifaddrs), plus the adapter
// name rules that keep VPN and virtual adapters out of LAN choices.
// Stateless; any thread may call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace velmora::platform::netif {

struct Ipv4WithPrefix {
    std::uint32_t addr = 0;  // host byte order
    int prefix = 0;
};

struct Adapter {
    std::string name;  // the kernel's interface name
    std::vector<Ipv4WithPrefix> ipv4;
};

// Adapters in kernel enumeration order, each listed once with all its IPv4
// addresses. Down interfaces are left out.
core::Result<std::vector<Adapter>> list_adapters();

// VPN-like adapter names (the rule the page's diagnosis also uses).
bool is_vpn_adapter_name(std::string_view name) noexcept;
// VPN adapters plus Linux virtual ones (docker*, br-*, virbr*, veth*).
bool is_excluded_adapter_name(std::string_view name) noexcept;

// The local address the routing table picks toward 8.8.8.8 (no packet sent).
std::optional<std::uint32_t> local_ipv4_via_default_route();
// The local address the routing table picks toward `peer` port 9.
std::optional<std::uint32_t> local_ipv4_toward(std::uint32_t peer);

// LAN (address, prefix) pairs of non-excluded adapters; see the .cpp for the filter.
std::vector<std::pair<std::uint32_t, int>> list_lan_ipv4_interfaces();

std::string ipv4_to_string(std::uint32_t addr);
std::optional<std::uint32_t> parse_ipv4(std::string_view text) noexcept;
bool is_rfc1918(std::uint32_t addr) noexcept;

}  // namespace velmora::platform::netif
