#pragma once
// Which IPv4 networks discovery works on: the LAN addresses (tunnel, VPN and
// virtual adapters left out), their /24 prefixes and the default-route
// address. Discovery reaches them through `LanInterfaces` so that tests can
// confine sweeps and multicast joins to the network namespace they made.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "platform/netif/netif.hpp"

namespace velmora::discovery {

// The machine's adapter list with every name (tunnels included), for the
// multicast DNS interface choice and the file-server scan; tests hand in
// their namespace's link.
using AdapterSource = std::function<core::Result<std::vector<platform::netif::Adapter>>()>;

struct LanAddress {
    std::uint32_t addr = 0;  // host byte order
    std::uint8_t prefix = 0;
    bool operator==(const LanAddress&) const = default;
};

struct NamedLanAddress {
    std::uint32_t addr = 0;
    std::string adapter;
    bool operator==(const NamedLanAddress&) const = default;
};

// Read fresh on every call; any thread.
class LanInterfaces {
  public:
    virtual ~LanInterfaces() = default;
    virtual std::vector<LanAddress> list_lan_ipv4_interfaces() = 0;
    virtual std::vector<NamedLanAddress> list_lan_ipv4_with_adapter_names() = 0;
    virtual std::optional<std::uint32_t> local_ipv4_via_default_route() = 0;
};

// The machine's adapters through getifaddrs. Virtual adapters (docker*,
// br-*, virbr*, veth*) count as excluded like VPN adapters.
class SystemLanInterfaces final : public LanInterfaces {
  public:
    std::vector<LanAddress> list_lan_ipv4_interfaces() override;
    std::vector<NamedLanAddress> list_lan_ipv4_with_adapter_names() override;
    std::optional<std::uint32_t> local_ipv4_via_default_route() override;
};

// Adapters as given (tests: the namespace harness's host end), with the same
// address filters; the first usable one stands for the default route.
class FixedLanInterfaces final : public LanInterfaces {
  public:
    explicit FixedLanInterfaces(std::vector<std::pair<std::string, LanAddress>> adapters)
        : adapters_(std::move(adapters)) {}
    std::vector<LanAddress> list_lan_ipv4_interfaces() override;
    std::vector<NamedLanAddress> list_lan_ipv4_with_adapter_names() override;
    std::optional<std::uint32_t> local_ipv4_via_default_route() override;

  private:
    std::vector<std::pair<std::string, LanAddress>> adapters_;
};

// Whether an address with that prefix length may be a LAN address: not
// 0.0.0.0, loopback, link-local or 192.0.0.0/29; prefix 1..31.
bool is_usable_lan_address(std::uint32_t addr, int prefix) noexcept;
// A typed or pinned device address: a dotted IPv4 literal or a host name
// (labels of letters, digits and inner hyphens, at most 63 bytes each, 253
// in all).
bool is_address_or_host_name(std::string_view text) noexcept;
// First three octets (as a 24-bit number) of each entry, distinct, in order.
std::vector<std::uint32_t> unique_subnet_prefixes(const std::vector<LanAddress>& entries);

}  // namespace velmora::discovery
