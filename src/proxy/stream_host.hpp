#pragma once
// The LAN address put into stream URLs: the primary LAN address (default-
// route adapter, private ranges first), per-renderer candidates, and the
// self-probe that proves a candidate by fetching our own /health through it.
// Synchronous; may block on sockets for a few seconds.
#include <chrono>
#include <cstdint>
#include <shared_mutex>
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

// The primary LAN address (PRIMARY_LAN_IP), owned by the local HTTP server
// (LocalServer::primary_lan()); refreshed at start-up and when the adapters
// change, read by every URL builder. Thread-safe.
class PrimaryLanAddress {
  public:
    // The current address; detects it first when none is known yet.
    std::string read();
    // Detects the address again and logs a change.
    void refresh();

  private:
    std::shared_mutex mutex_;
    std::string ip_;
};

std::vector<std::pair<std::string, int>> list_lan_ipv4_addresses();
std::string lan_interface_fingerprint();
std::vector<StreamHostCandidate> stream_host_candidates(PrimaryLanAddress& primary,
                                                        std::string_view renderer_ip);
bool self_probe_proxy_address(std::string_view address, std::uint16_t port, const StreamHostTimings& t = {});
// `port`: the listener's bound port, which the candidates are self-probed on
// (0: not listening, nothing to probe).
core::Result<std::string> choose_stream_host_ip(PrimaryLanAddress& primary, std::string_view renderer_ip,
                                                std::uint16_t port, const StreamHostTimings& t = {});

}  // namespace velmora::proxy
