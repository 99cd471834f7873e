/*
 * Chooses the local IPv4 address that goes into stream URLs, so that a given renderer can connect
 * back. Adapter addresses are filtered and ranked into one primary address, which
 * PrimaryLanAddress caches behind a shared mutex. For each renderer, stream_host_candidates
 * gathers addresses on its subnet, the address the system would route from, and the primary one.
 * choose_stream_host_ip then probes each candidate over HTTP when a port is bound and picks by
 * source, or picks by source alone when the port is 0. Addresses are compared as 32-bit numbers in
 * host byte order and turned into text for lists, logs and results.
 */
#include "proxy/stream_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include <fmt/core.h>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "platform/netif/netif.hpp"
#include "proxy/proxy_log.hpp"
#include "proxy/server.hpp"

namespace velmora::proxy {
namespace netif = platform::netif;
namespace {

bool in_net(std::uint32_t a, std::uint32_t net, int bits) {
    std::uint32_t mask = bits <= 0 ? 0 : bits >= 32 ? ~0u : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == (net & mask);
}
bool adapter_filter_ok(std::uint32_t a) {
    return a != 0 && !in_net(a, 0x7F000000u, 8) && !in_net(a, 0xA9FE0000u, 16) && !in_net(a, 0xC0000000u, 29);
}
bool candidate_filter_ok(std::uint32_t a) {
    return a != 0 && !in_net(a, 0x7F000000u, 8) && !in_net(a, 0xA9FE0000u, 16);
}
using core::trim;

// default_route_iface describes the adapter, not the address: every address on the default-route
// adapter gets true, including secondary ones.
struct PrimaryLanCandidate {
    std::string iface;
    std::uint32_t ip;
    bool default_route_iface;
    bool rfc1918;
};

core::Json candidates_json(const std::vector<PrimaryLanCandidate>& list) {
    core::Json arr = core::Json::array();
    for (const auto& c : list)
        arr.push_back({{"ip", netif::ipv4_to_string(c.ip)},
                       {"iface", c.iface},
                       {"default_route_iface", c.default_route_iface},
                       {"rfc1918", c.rfc1918}});
    return arr;
}

// Waits for fd to become ready; false on timeout or error.
bool wait_fd(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    int r;
    // A signal restarts the poll with the full timeout, so the total wait can exceed it.
    do {
        r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    // poll also reports a socket in error or hung up as ready, so true does not mean success;
    // callers still have to check the result of the connect, send or recv.
    return r > 0;
}

}  // namespace

// Pairs each usable address with its prefix length, which stream_host_candidates needs for its
// subnet test. A failed adapter listing gives an empty list, the same as having no usable address.
std::vector<std::pair<std::string, int>> list_lan_ipv4_addresses() {
    std::vector<std::pair<std::string, int>> out;
    auto adapters = netif::list_adapters();
    if (!adapters) return out;
    for (const auto& ad : *adapters) {
        if (netif::is_excluded_adapter_name(ad.name)) continue;
        for (const auto& a : ad.ipv4)
            if (adapter_filter_ok(a.addr)) out.emplace_back(netif::ipv4_to_string(a.addr), a.prefix);
    }
    return out;
}

// All detection and ranking runs on local data without the lock, so readers are not held up by
// system queries; the lock covers only the final compare and store. When nothing is found the
// stored address becomes empty, which makes the next read() detect again.
void PrimaryLanAddress::refresh() {
    auto route = netif::local_ipv4_via_default_route();
    auto adapters = netif::list_adapters();
    // Stays unset when the default route leaves through an excluded adapter, or when no adapter
    // carries the route's address. No candidate then counts as default-route, and private
    // addresses come first.
    std::optional<std::string> route_iface;
    if (route && adapters) {
        for (const auto& ad : *adapters) {
            if (netif::is_excluded_adapter_name(ad.name)) continue;
            if (std::any_of(ad.ipv4.begin(), ad.ipv4.end(),
                            [&](const auto& a) { return a.addr == *route; })) {
                route_iface = ad.name;
                break;
            }
        }
    }
    std::vector<PrimaryLanCandidate> cands;
    if (adapters) {
        for (const auto& ad : *adapters) {
            if (netif::is_excluded_adapter_name(ad.name)) continue;
            for (const auto& a : ad.ipv4)
                if (adapter_filter_ok(a.addr))
                    cands.push_back(
                        {ad.name, a.addr, route_iface && *route_iface == ad.name, netif::is_rfc1918(a.addr)});
        }
    }
    const std::string cjson = core::dump_compact(candidates_json(cands));
    const std::string route_text = route ? netif::ipv4_to_string(*route) : "none";
    std::string next;
    if (!cands.empty()) {
        const PrimaryLanCandidate* pick = nullptr;
        auto first = [&](auto pred) -> const PrimaryLanCandidate* {
            for (const auto& c : cands)
                if (pred(c)) return &c;
            return nullptr;
        };
        pick = first([](const auto& c) { return c.default_route_iface && c.rfc1918; });
        if (!pick) pick = first([](const auto& c) { return c.default_route_iface; });
        if (!pick) pick = first([](const auto& c) { return c.rfc1918; });
        if (!pick) pick = &cands.front();
        next = netif::ipv4_to_string(pick->ip);
        VLOG_INFO(kProxyTarget, "[Proxy] primary LAN candidates={} choice={} iface={} default_route={}",
                  cjson, next, pick->iface, route_text);
    } else {
        VLOG_ERROR(kProxyTarget, "[Proxy] primary LAN candidates={} default_route={} — no eligible address",
                   cjson, route_text);
        // Lists the adapters afresh, with the same name and address filters as above.
        auto plain = list_lan_ipv4_addresses();
        if (!plain.empty()) {
            next = plain.front().first;
        } else {
            VLOG_ERROR(kProxyTarget,
                       "[Proxy] could not detect any LAN IPv4 — stream URLs may be unreachable");
        }
    }
    std::unique_lock lk(mutex_);
    if (ip_ == next) return;
    // The first detection, from empty to a value, is stored without being reported as a change.
    if (!ip_.empty()) {
        VLOG_INFO(kProxyTarget, "[Proxy] LAN IP changed old={} new={}", ip_, next);
        core::diag_info("network", "proxy lan ip changed", core::Json{{"old", ip_}, {"new", next}});
    }
    ip_ = next;
}

// The shared lock must be released before refresh(), which takes the same mutex exclusively and
// would otherwise deadlock. Several threads that find the address empty may each run a detection.
// The result is still empty when none succeeds.
std::string PrimaryLanAddress::read() {
    {
        std::shared_lock lk(mutex_);
        if (!ip_.empty()) return ip_;
    }
    refresh();
    std::shared_lock lk(mutex_);
    return ip_;
}

// Sorting makes the text independent of the order in which adapters are listed, so equal address
// sets give equal fingerprints. Prefix lengths are left out, so a change of netmask alone does not
// show.
std::string lan_interface_fingerprint() {
    std::vector<std::string> texts;
    for (const auto& [a, p] : netif::list_lan_ipv4_interfaces()) texts.push_back(netif::ipv4_to_string(a));
    std::sort(texts.begin(), texts.end());
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + texts[i];
    return out;
}

// Order matters, as choose_stream_host_ip falls back to the first entry. Duplicates are dropped by
// address and the first source wins: an address found both on the subnet and by the route probe
// stays "same-subnet".
std::vector<StreamHostCandidate> stream_host_candidates(PrimaryLanAddress& primary,
                                                        std::string_view renderer_ip) {
    std::vector<StreamHostCandidate> out;
    auto add = [&](std::uint32_t a, const char* source) {
        if (!candidate_filter_ok(a)) return;
        std::string text = netif::ipv4_to_string(a);
        if (std::any_of(out.begin(), out.end(), [&](const auto& c) { return c.ip == text; })) return;
        out.push_back({std::move(text), source});
    };
    auto renderer = netif::parse_ipv4(trim(renderer_ip));
    if (renderer && candidate_filter_ok(*renderer)) {
        for (const auto& [text, prefix] : list_lan_ipv4_addresses()) {
            auto a = netif::parse_ipv4(text);
            if (a && (prefix == 0 || in_net(*a, *renderer, std::min(prefix, 32)))) add(*a, "same-subnet");
        }
        if (auto local = netif::local_ipv4_toward(*renderer)) add(*local, "route-probe");
    } else {
        // Without a usable renderer address there is no subnet to compare, so every LAN address is
        // offered under the "same-subnet" label.
        for (const auto& [text, prefix] : list_lan_ipv4_addresses())
            if (auto a = netif::parse_ipv4(text)) add(*a, "same-subnet");
    }
    if (auto p = netif::parse_ipv4(trim(primary.read()))) add(*p, "primary-lan");
    return out;
}

// Connects, sends a GET and checks the start of the reply. The timeout applies to each wait
// separately, so a slow peer can hold the caller for several times probe_timeout.
bool self_probe_proxy_address(std::string_view address, std::uint16_t port, const StreamHostTimings& t) {
    if (address.empty() || port == 0) return false;
    auto ip = netif::parse_ipv4(address);
    if (!ip) {
        VLOG_INFO(kProxyTarget, "[Proxy] sync self-probe bad address {}:{} — {}", address, port,
                  "invalid socket address syntax");
        return false;
    }
    const auto timeout = t.probe_timeout;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(*ip);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    int err = 0;
    // The socket is non-blocking, so a connect under way reports EINPROGRESS. Writability only
    // says that the attempt has ended; SO_ERROR tells how, with 0 meaning connected.
    if (rc != 0 && errno == EINPROGRESS) {
        if (!wait_fd(fd, POLLOUT, timeout)) {
            err = ETIMEDOUT;
        } else {
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
    } else if (rc != 0) {
        err = errno;
    }
    if (err != 0) {
        VLOG_INFO(kProxyTarget, "[Proxy] sync self-probe http://{}:{}/health connect failed: {}", address,
                  port, std::strerror(err));
        ::close(fd);
        return false;
    }
    const std::string req =
        fmt::format("GET /health HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", address);
    std::size_t sent = 0;
    while (sent < req.size()) {
        if (!wait_fd(fd, POLLOUT, timeout)) break;
        // send may accept only part of the request, hence the loop and offset. MSG_NOSIGNAL turns
        // a closed peer into an error return instead of a SIGPIPE that could end the process.
        ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    if (sent < req.size()) {
        VLOG_INFO(kProxyTarget, "[Proxy] sync self-probe http://{}:{}/health write failed", address, port);
        ::close(fd);
        return false;
    }
    char buf[256];
    ssize_t n = -1;
    // Reads once: the 12 characters of "HTTP/1.1 200" must arrive in that first chunk for the
    // probe to pass.
    if (wait_fd(fd, POLLIN, timeout)) n = ::recv(fd, buf, sizeof buf, 0);
    bool ok = n >= 12 && std::string_view(buf, 12) == "HTTP/1.1 200";
    VLOG_INFO(kProxyTarget, "[Proxy] sync self-probe http://{}:{}/health → {}", address, port,
              ok ? "ok" : "fail");
    ::close(fd);
    return ok;
}

// Fails only when there is neither a candidate nor a primary address. With a bound port,
// candidates are probed one after another, so the blocking time grows with their number.
core::Result<std::string> choose_stream_host_ip(PrimaryLanAddress& primary_lan, std::string_view renderer_ip,
                                                std::uint16_t port, const StreamHostTimings& t) {
    const auto candidates = stream_host_candidates(primary_lan, renderer_ip);
    const std::string label =
        trim(renderer_ip).empty() ? std::string("local-probe") : std::string(trim(renderer_ip));
    const std::string primary = primary_lan.read();
    auto no_lan = [&] {
        return core::fail(
            fmt::format("No LAN IPv4 available for {} — cannot build reachable proxy URL", label));
    };
    if (port != 0) {
        core::Json attempts = core::Json::array();
        // Points into candidates, which must stay unchanged while these pointers are in use.
        std::vector<const StreamHostCandidate*> validated;
        for (const auto& c : candidates) {
            bool ok = self_probe_proxy_address(c.ip, port, t);
            attempts.push_back({{"ip", c.ip}, {"source", c.source}, {"self_probe", ok ? "ok" : "fail"}});
            if (ok) validated.push_back(&c);
        }
        if (!validated.empty()) {
            const StreamHostCandidate* pick = nullptr;
            // Source rank decides among the addresses that answered. If the "same-subnet" one
            // fails its probe while "route-probe" and "primary-lan" pass, the "route-probe"
            // address is returned.
            for (const char* src : {"same-subnet", "route-probe", "primary-lan"}) {
                for (auto* c : validated)
                    if (c->source == src) {
                        pick = c;
                        break;
                    }
                if (pick) break;
            }
            if (!pick) pick = validated.front();
            VLOG_INFO(kProxyTarget, "[Proxy] chose {} for {} (self-probe validated) candidates={}", pick->ip,
                      label, core::dump_compact(attempts));
            return pick->ip;
        }
        // From here on the address is returned without a successful probe, so success does not
        // imply that the listener answered on it.
        if (!primary.empty()) {
            VLOG_WARN(
                kProxyTarget,
                "[Proxy] no self-probe-validated LAN IP for {} — falling back to primary {} (firewall repair "
                "path) candidates={}",
                label, primary, core::dump_compact(attempts));
            return primary;
        }
        if (!candidates.empty()) {
            VLOG_WARN(kProxyTarget,
                      "[Proxy] no primary LAN and no self-probe OK for {} — using {} ({}) candidates={}",
                      label, candidates.front().ip, candidates.front().source, core::dump_compact(attempts));
            return candidates.front().ip;
        }
        return no_lan();
    }
    // With port 0 there is no listener to probe, so the choice rests on source alone: subnet
    // match, then primary, then whatever comes first.
    for (const auto& c : candidates)
        if (c.source == "same-subnet") {
            VLOG_INFO(kProxyTarget, "[Proxy] chose {} for {} (same-subnet, proxy not bound — no self-probe)",
                      c.ip, label);
            return c.ip;
        }
    if (auto p = netif::parse_ipv4(trim(primary)); p && candidate_filter_ok(*p)) {
        std::string text = netif::ipv4_to_string(*p);
        VLOG_INFO(kProxyTarget, "[Proxy] chose {} for {} (primary-LAN, proxy not bound — no self-probe)",
                  text, label);
        return text;
    }
    if (!candidates.empty()) {
        VLOG_INFO(kProxyTarget, "[Proxy] chose {} for {} (first candidate, proxy not bound — no self-probe)",
                  candidates.front().ip, label);
        return candidates.front().ip;
    }
    return no_lan();
}

}  // namespace velmora::proxy
