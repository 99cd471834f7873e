/*
 * Chooses the IPv4 addresses that discovery may use and checks typed device addresses. Both
 * LanInterfaces implementations apply is_usable_lan_address, the system one to a fresh adapter
 * list and the fixed one to the adapters it was given. The shared walk also skips excluded
 * adapters and repeated addresses. Only the system's plain address list falls back to the default
 * route; its named list may come back empty, which the multicast join takes as a cue to let the OS
 * choose.
 */
#include "discovery/network_interfaces.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "platform/netif/netif.hpp"

namespace velmora::discovery {
namespace {
constexpr const char* kTarget = "velmora_connector_core::network_interfaces";
namespace netif = platform::netif;

bool in_net(std::uint32_t a, std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == (net & mask);
}

template <class Adapters, class Excluded, class Emit>
void walk(const Adapters& adapters, Excluded excluded, Emit emit) {
    std::vector<std::uint32_t> seen;
    for (const auto& [name, addrs] : adapters) {
        if (excluded(name)) continue;
        for (const auto& a : addrs) {
            if (!is_usable_lan_address(a.addr, a.prefix)) continue;
            // An address found on two adapters is reported once, under the first. Unusable entries
            // are skipped before being noted, so they don't hide a later usable entry with the
            // same address.
            if (std::find(seen.begin(), seen.end(), a.addr) != seen.end()) continue;
            seen.push_back(a.addr);
            emit(name, a.addr, a.prefix);
        }
    }
}

// `failed` may be null and is only ever set to true, so the caller must start it at false. It
// tells a failed listing from a machine without adapters, as both return an empty list.
std::vector<std::pair<std::string, std::vector<LanAddress>>> system_adapters(bool* failed) {
    std::vector<std::pair<std::string, std::vector<LanAddress>>> out;
    auto list = netif::list_adapters();
    if (!list) {
        if (failed) *failed = true;
        return out;
    }
    for (const auto& ad : *list) {
        std::vector<LanAddress> addrs;
        // Clamping comes before the narrowing to 8 bits: a prefix of 280 would otherwise wrap to
        // 24 and look valid, whereas 255 is turned down by is_usable_lan_address.
        for (const auto& a : ad.ipv4)
            addrs.push_back({a.addr, static_cast<std::uint8_t>(std::clamp(a.prefix, 0, 255))});
        out.emplace_back(ad.name, std::move(addrs));
    }
    return out;
}
}  // namespace

bool is_usable_lan_address(std::uint32_t a, int prefix) noexcept {
    if (a == 0 || in_net(a, 0x7F000000u, 8) || in_net(a, 0xA9FE0000u, 16) || in_net(a, 0xC0000000u, 29))
        return false;
    // A /32 names a single host and a /0 no particular network, so neither describes a LAN.
    return prefix >= 1 && prefix <= 31;
}

std::vector<LanAddress> SystemLanInterfaces::list_lan_ipv4_interfaces() {
    bool failed = false;
    auto adapters = system_adapters(&failed);
    if (failed)
        VLOG_WARN(kTarget, "[network_interfaces] getifaddrs panicked — falling back to default-route probe");
    std::vector<LanAddress> out;
    walk(
        adapters,
        [](const std::string& name) {
            if (!netif::is_excluded_adapter_name(name)) return false;
            VLOG_DEBUG(kTarget, "[network_interfaces] skipping excluded adapter {} for LAN enumeration",
                       name);
            return true;
        },
        [&](const std::string&, std::uint32_t a, std::uint8_t p) {
            out.push_back({a, p});
        });
    // Reached both when the listing failed and when no address passed the filters. The route
    // lookup gives an address without a prefix, so /24 is assumed.
    if (out.empty()) {
        if (auto r = local_ipv4_via_default_route()) return {{*r, 24}};
        VLOG_WARN(kTarget, "[network_interfaces] no LAN IPv4 interfaces found");
    }
    return out;
}

std::vector<NamedLanAddress> SystemLanInterfaces::list_lan_ipv4_with_adapter_names() {
    std::vector<NamedLanAddress> out;
    walk(
        system_adapters(nullptr),
        [](const std::string& name) { return netif::is_excluded_adapter_name(name); },
        [&](const std::string& name, std::uint32_t a, std::uint8_t) {
            out.push_back({a, name});
        });
    return out;
}

std::optional<std::uint32_t> SystemLanInterfaces::local_ipv4_via_default_route() {
    return netif::local_ipv4_via_default_route();
}

// Each entry is wrapped as an adapter with one address so that walk can apply the same filter and
// duplicate check as for the system list.
std::vector<LanAddress> FixedLanInterfaces::list_lan_ipv4_interfaces() {
    std::vector<std::pair<std::string, std::vector<LanAddress>>> adapters;
    for (const auto& [n, a] : adapters_) adapters.push_back({n, {a}});
    std::vector<LanAddress> out;
    walk(
        adapters, [](const std::string&) { return false; },
        [&](const std::string&, std::uint32_t a, std::uint8_t p) {
            out.push_back({a, p});
        });
    return out;
}

std::vector<NamedLanAddress> FixedLanInterfaces::list_lan_ipv4_with_adapter_names() {
    std::vector<NamedLanAddress> out;
    for (const auto& [n, a] : adapters_)
        if (is_usable_lan_address(a.addr, a.prefix)) out.push_back({a.addr, n});
    return out;
}

std::optional<std::uint32_t> FixedLanInterfaces::local_ipv4_via_default_route() {
    for (const auto& [n, a] : adapters_)
        if (is_usable_lan_address(a.addr, a.prefix)) return a.addr;
    return std::nullopt;
}

bool is_address_or_host_name(std::string_view text) noexcept {
    if (netif::parse_ipv4(text)) return true;
    if (text.empty() || text.size() > 253) return false;
    // All-numeric dotted text that is not a valid address is a typo, not a name.
    if (text.find_first_not_of("0123456789.") == std::string_view::npos) return false;
    std::size_t start = 0;
    // With `<=` the empty label after a final dot is checked too: for "nas." the second round
    // starts at 4, the text's size, and refuses it.
    while (start <= text.size()) {
        std::size_t end = text.find('.', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view label = text.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
                return false;
        if (end == text.size()) break;
        start = end + 1;
    }
    return true;
}

std::vector<std::uint32_t> unique_subnet_prefixes(const std::vector<LanAddress>& entries) {
    std::vector<std::uint32_t> out;
    for (const auto& e : entries) {
        const std::uint32_t p = e.addr >> 8;
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
    return out;
}

}  // namespace velmora::discovery
