#include "renderers/peer_policy.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <string>

#include <boost/url/parse.hpp>

namespace velmora::renderers {

namespace {
std::atomic<bool> g_allow_loopback{false};

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}
}  // namespace

void allow_loopback_peers_for_tests(bool allow) noexcept {
    g_allow_loopback.store(allow);
}

bool peer_host_allowed(std::string_view host) noexcept {
    try {
        std::string h(host);
        if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
        bool loopback_ok = g_allow_loopback.load();
        in_addr v4{};
        if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
            std::uint32_t a = ntohl(v4.s_addr);
            if ((a >> 24) == 127) return loopback_ok;
            if (a == 0) return false;               // unspecified
            if ((a >> 28) == 0xE) return false;     // 224.0.0.0/4 multicast
            if ((a >> 16) == 0xA9FE) return false;  // 169.254.0.0/16 link-local
            if (a == 0xFFFFFFFFu) return false;     // broadcast
            return true;
        }
        in6_addr v6{};
        if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
            static const unsigned char zero[16] = {};
            if (std::memcmp(v6.s6_addr, zero, 16) == 0) return false;  // ::
            if (IN6_IS_ADDR_LOOPBACK(&v6)) return loopback_ok;
            if (IN6_IS_ADDR_MULTICAST(&v6)) return false;
            if (IN6_IS_ADDR_LINKLOCAL(&v6)) return false;
            if (IN6_IS_ADDR_V4MAPPED(&v6)) {
                char buf[INET_ADDRSTRLEN];
                if (inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf)) return peer_host_allowed(buf);
            }
            return true;
        }
        if (h.empty()) return true;
        if (ascii_iequals(h, "localhost") ||
            (h.size() > 10 && ascii_iequals(std::string_view(h).substr(h.size() - 10), ".localhost")))
            return loopback_ok;
        return true;
    } catch (...) {
        return false;
    }
}

std::string url_host(std::string_view url) {
    auto u = boost::urls::parse_uri(url);
    if (!u || !u->has_authority()) return {};
    return std::string(u->encoded_host());
}

bool url_host_matches(std::string_view url, std::string_view host) {
    if (url.empty() || host.empty()) return false;
    auto u = boost::urls::parse_uri(url);
    if (!u || !u->has_authority() || u->encoded_host().empty()) return false;
    return u->encoded_host() == host;
}

bool peer_url_allowed(std::string_view url) noexcept {
    auto u = boost::urls::parse_uri(url);
    if (!u) return true;
    if (!u->has_authority()) return true;
    return peer_host_allowed(u->encoded_host_address());
}

}  // namespace velmora::renderers
