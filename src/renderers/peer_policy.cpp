/*
 * Decides whether the program may connect to a device, from a socket address, a host text or a
 * whole URL. The URL checks parse with Boost.URL and hand the host to the host check. That check
 * and the socket check share the same IPv4 and IPv6 range tests, so a literal address gets one
 * answer by either route. They also share one atomic loopback switch, read afresh on each check.
 * Separately, the strict reader rebuilds a device URL from its parsed parts without consulting
 * these rules.
 */
#include "renderers/peer_policy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string>

#include <boost/url/parse.hpp>

#include "core/ascii.hpp"
#include "core/log.hpp"

namespace velmora::renderers {

namespace {
constexpr const char* kTarget = "velmora_connector_core::upnp";
// Starts false, and its one writer is compiled under VELMORA_TESTING_BUILD, so other builds keep
// refusing loopback. Atomic because checks may run on other threads while a test flips it.
std::atomic<bool> g_allow_loopback{false};

bool ipv4_allowed(std::uint32_t a, bool loopback_ok) noexcept {
    if ((a >> 24) == 127) return loopback_ok;
    if ((a >> 24) == 0) return false;       // 0.0.0.0/8: "this host"
    if ((a >> 28) == 0xE) return false;     // 224.0.0.0/4 multicast
    if ((a >> 16) == 0xA9FE) return false;  // 169.254.0.0/16 link-local
    if (a == 0xFFFFFFFFu) return false;     // broadcast
    return true;
}

bool ipv6_allowed(const in6_addr& v6, bool loopback_ok) noexcept {
    static constexpr unsigned char kZero[16] = {};
    if (std::memcmp(v6.s6_addr, kZero, 16) == 0) return false;  // ::
    // Must be answered here, since ::1 matches none of the later tests and would otherwise reach
    // the final return true.
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return loopback_ok;
    if (IN6_IS_ADDR_MULTICAST(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6)) return false;
    // ::ffff:a.b.c.d and the old ::a.b.c.d reach the IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&v6) || IN6_IS_ADDR_V4COMPAT(&v6)) {
        std::uint32_t a;
        std::memcpy(&a, &v6.s6_addr[12], 4);
        return ipv4_allowed(ntohl(a), loopback_ok);
    }
    return true;
}

class PeerConnectPolicy final : public core::ConnectPolicy {
  public:
    bool allowed(const sockaddr& address) const noexcept override { return peer_address_allowed(address); }
};
// Has no state of its own, so one object with static lifetime serves all callers and the reference
// handed out stays valid.
const PeerConnectPolicy kPeerConnectPolicy;
}  // namespace

// The family field selects the cast, so the caller must pass a reference to a full sockaddr_in or
// sockaddr_in6 behind it. Any other family is refused.
bool peer_address_allowed(const sockaddr& address) noexcept {
    const bool loopback_ok = g_allow_loopback.load();
    if (address.sa_family == AF_INET)
        return ipv4_allowed(ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr),
                            loopback_ok);
    if (address.sa_family == AF_INET6)
        return ipv6_allowed(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, loopback_ok);
    return false;
}

const core::ConnectPolicy& peer_connect_policy() noexcept {
    return kPeerConnectPolicy;
}

#ifdef VELMORA_TESTING_BUILD
void allow_loopback_peers_for_tests(bool allow) noexcept {
    g_allow_loopback.store(allow);
}
#endif

bool peer_host_allowed(std::string_view host) noexcept {
    try {
        std::string h(host);
        // inet_pton does not take the brackets a URL puts round IPv6, so "[::1]" is cut to "::1"
        // first.
        if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
        bool loopback_ok = g_allow_loopback.load();
        in_addr v4{};
        if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return ipv4_allowed(ntohl(v4.s_addr), loopback_ok);
        in6_addr v6{};
        if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return ipv6_allowed(v6, loopback_ok);
        if (h.empty()) return true;
        // The suffix is ten characters long, and the size test asks for at least one more before
        // it: "a.localhost" has eleven and matches.
        if (core::iequals_ascii(h, "localhost") ||
            (h.size() > 10 && core::iequals_ascii(std::string_view(h).substr(h.size() - 10), ".localhost")))
            return loopback_ok;
        return true;
    } catch (...) {
        // Copying the host can throw, and an exception leaving a noexcept function would end the
        // program, so failure becomes a refusal.
        VLOG_DEBUG(kTarget, "peer host check failed — peer refused");
        return false;
    }
}

std::string url_host(std::string_view url) {
    auto u = boost::urls::parse_uri(url);
    if (!u || !u->has_authority()) return {};
    return std::string(u->encoded_host());
}

std::optional<StrictHttpUrl> read_strict_http_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    const auto& u = *parsed;
    if (u.scheme_id() != boost::urls::scheme::http || !u.has_authority() || u.has_userinfo() ||
        u.encoded_host().empty())
        return std::nullopt;
    if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/')) return std::nullopt;
    StrictHttpUrl out;
    out.host = std::string(u.encoded_host());
    out.url = "http://" + out.host;
    if (u.has_port()) {
        if (u.port().empty()) return std::nullopt;
        out.url += ":" + std::string(u.port());
    }
    out.url += u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
    if (u.has_query()) out.url += "?" + std::string(u.encoded_query());
    return out;
}

bool peer_url_allowed(std::string_view url) noexcept {
    auto u = boost::urls::parse_uri(url);
    if (!u) return false;
    if (!u->has_authority()) return true;
    return peer_host_allowed(u->encoded_host_address());
}

std::string peer_url_refusal(std::string_view url) {
    // Parsed here first because peer_url_allowed answers false both for a bad URL and for a
    // refused host, and the two need different messages.
    if (!boost::urls::parse_uri(url)) return "builder error: invalid URL";
    if (peer_url_allowed(url)) return {};
    return "request refused: peer address not allowed (" + url_host(url) + ")";
}

}  // namespace velmora::renderers
