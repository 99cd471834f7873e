/*
 * Lists the host's IPv4 addresses, picks those that suit a LAN and converts addresses to and from
 * text. Addresses are plain integers in host byte order throughout; the conversion to and from
 * network order happens only where socket structures are read or filled. The LAN list starts from
 * the kernel's adapters, drops names and ranges that do not fit, and falls back to the routing
 * table when nothing is left.
 */
#include "platform/netif/netif.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "core/ascii.hpp"
#include "core/log.hpp"

namespace velmora::platform::netif {
namespace {

constexpr const char* kTarget = "velmora::platform::netif";

int prefix_of(const sockaddr* mask) {
    // A missing mask gives 0, which the LAN list later rejects as a prefix.
    if (!mask || mask->sa_family != AF_INET) return 0;
    std::uint32_t m = ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
    return __builtin_popcount(m);
}

bool in_net(std::uint32_t a, std::uint32_t net, int bits) {
    // Shifting a 32-bit value by 32 is undefined, so a prefix of 0 gets its mask separately. For
    // 12 bits the mask is 0xFFF00000.
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == (net & mask);
}

// Connecting a UDP socket sends nothing; it makes the kernel choose a route and fix the local
// address, which getsockname then reads. Without a route the connect fails and the result is
// empty.
std::optional<std::uint32_t> route_local(std::uint32_t peer, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    std::optional<std::uint32_t> out;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(peer);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET)
            out = ntohl(local.sin_addr.s_addr);
    }
    ::close(fd);
    return out;
}

}  // namespace

core::Result<std::vector<Adapter>> list_adapters() {
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) return core::fail(fmt::format("getifaddrs: {}", std::strerror(errno)));
    std::vector<Adapter> out;
    for (ifaddrs* it = head; it; it = it->ifa_next) {
        if (!it->ifa_name || !(it->ifa_flags & IFF_UP)) continue;
        // getifaddrs gives one entry per address, so an interface can come up several times;
        // entries are merged by name.
        auto found =
            std::find_if(out.begin(), out.end(), [&](const Adapter& a) { return a.name == it->ifa_name; });
        if (found == out.end()) {
            out.push_back(Adapter{it->ifa_name, {}});
            // The iterator is taken again because push_back may have moved the elements.
            found = out.end() - 1;
        }
        if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET) {
            std::uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
            found->ipv4.push_back({a, prefix_of(it->ifa_netmask)});
        }
    }
    ::freeifaddrs(head);
    // Adapters are added before their address family is known, so those that never got an IPv4
    // address are removed here.
    std::erase_if(out, [](const Adapter& a) { return a.ipv4.empty(); });
    return out;
}

bool is_vpn_adapter_name(std::string_view name) noexcept {
    try {
        const std::string n = core::ascii_lower(name);
        // These short names count only at the start, so "tun0" matches and "fortune0" does not;
        // the longer names below match anywhere.
        for (const char* p : {"utun", "ipsec", "ppp", "tun", "tap", "wg"})
            if (n.starts_with(p)) return true;
        for (const char* p : {"nordlynx", "nordvpn", "wireguard", "tailscale", "zerotier", "hamachi",
                              "openvpn", "ovpn", "softether", "vpn"})
            if (n.find(p) != std::string::npos) return true;
    } catch (...) {
        // A name that cannot be read is not a VPN adapter's.
        VLOG_DEBUG(kTarget, "[network_interfaces] reading adapter name {} threw; not a VPN", name);
    }
    return false;
}

bool is_excluded_adapter_name(std::string_view name) noexcept {
    if (is_vpn_adapter_name(name)) return true;
    // The dash in "br-" matters: a bridge named "br0" is not excluded.
    if (name.starts_with("docker") || name.starts_with("br-") || name.starts_with("virbr")) return true;
    if (name.starts_with("veth")) return true;
    return false;
}

std::optional<std::uint32_t> local_ipv4_via_default_route() {
    auto a = route_local(0x08080808u, 80);
    if (!a || *a == 0 || in_net(*a, 0x7F000000u, 8) || in_net(*a, 0xA9FE0000u, 16)) return std::nullopt;
    return a;
}

std::optional<std::uint32_t> local_ipv4_toward(std::uint32_t peer) {
    // Nothing is filtered here, so a loopback peer yields a loopback address.
    return route_local(peer, 9);
}

std::vector<std::pair<std::uint32_t, int>> list_lan_ipv4_interfaces() {
    std::vector<std::pair<std::uint32_t, int>> out;
    auto adapters = list_adapters();
    if (!adapters) {
        VLOG_WARN(kTarget, "[network_interfaces] adapter enumeration failed: {}", adapters.error().message);
    } else {
        for (const auto& ad : *adapters) {
            if (is_excluded_adapter_name(ad.name)) {
                VLOG_DEBUG(kTarget, "[network_interfaces] skipping excluded adapter {} for LAN enumeration",
                           ad.name);
                continue;
            }
            for (const auto& a : ad.ipv4) {
                if (a.addr == 0 || in_net(a.addr, 0x7F000000u, 8) || in_net(a.addr, 0xA9FE0000u, 16) ||
                    in_net(a.addr, 0xC0000000u, 29))
                    continue;
                // A prefix of 32 describes a single host with no subnet around it, and 0 means
                // that no usable mask was found.
                if (a.prefix < 1 || a.prefix > 31) continue;
                // An address seen on an earlier adapter keeps the prefix it had there.
                if (std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == a.addr; }))
                    continue;
                out.emplace_back(a.addr, a.prefix);
            }
        }
    }
    // Reached both when enumeration failed and when the filters left nothing. The routing table
    // gives no mask, so a /24 is assumed.
    if (out.empty()) {
        if (auto r = local_ipv4_via_default_route()) {
            out.emplace_back(*r, 24);
        } else {
            VLOG_WARN(kTarget, "[network_interfaces] no LAN IPv4 interfaces found");
        }
    }
    return out;
}

std::string ipv4_to_string(std::uint32_t a) {
    // The highest byte comes first: 0xC0A8010A prints as 192.168.1.10.
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) noexcept {
    // Strict dotted decimal: four parts, 0..255, no leading zeros beyond "0".
    std::uint32_t out = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        // Each part must begin with a digit, which rejects empty text, "1..2.3" and a trailing dot
        // in place of the last part.
        if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        std::size_t start = i;
        unsigned v = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            v = v * 10 + static_cast<unsigned>(text[i] - '0');
            // The length test stops a fourth digit that the value test would let through, as in
            // "0001".
            if (v > 255 || i - start >= 3) return std::nullopt;
            ++i;
        }
        if (i - start > 1 && text[start] == '0') return std::nullopt;
        out = (out << 8) | v;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return out;
}

bool is_rfc1918(std::uint32_t a) noexcept {
    return in_net(a, 0x0A000000u, 8) || in_net(a, 0xAC100000u, 12) || in_net(a, 0xC0A80000u, 16);
}

}  // namespace velmora::platform::netif
