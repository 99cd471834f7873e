#pragma once
// The LAN address put into stream URLs: the primary LAN address (default-
// route adapter, private ranges first), per-renderer candidates, and the
// self-probe that proves a candidate by fetching our own /health through it.
// Synchronous; may block on sockets for a few seconds.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::proxy {

struct StreamHostTimings {
    std::chrono::milliseconds probe_timeout{3000};
};

struct StreamHostCandidate {
    std::string ip;
    std::string source;  // "same-subnet", "route-probe" or "primary-lan"
};

std::string primary_lan_ip();
void refresh_primary_lan_ip();
std::vector<std::pair<std::string, int>> list_lan_ipv4_addresses();
std::string lan_interface_fingerprint();
std::vector<StreamHostCandidate> stream_host_candidates(std::string_view renderer_ip);
bool self_probe_proxy_address(std::string_view address, std::uint16_t port, const StreamHostTimings& t = {});
// `port`: the listener's bound port, which the candidates are self-probed on
// (0: not listening, nothing to probe).
core::Result<std::string> choose_stream_host_ip(std::string_view renderer_ip, std::uint16_t port,
                                                const StreamHostTimings& t = {});

}  // namespace velmora::proxy
