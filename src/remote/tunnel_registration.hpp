#pragma once
// Each public tunnel address the tunnel client acquires is announced to the
// cloud API twice: the machine as a peer (name, version, whether it has a
// local library, the address) and the library tunnel (machine id and the
// address's base form). Fire and forget: each request runs on a thread of
// this object's own pool, within time limits, and only logs its outcome.
// Tokens, ids and addresses are never logged, only their lengths.
//
// Owned by the application object (or the tunnel supervision); the pool's
// threads are joined when it is destroyed.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/elastic_pool.hpp"

namespace velmora::remote {

inline constexpr const char* kTunnelLogTarget = "velmora_connector_core::tunnel";

struct RegistrationSettings {
    std::string api_base_url;  // an https origin
    std::string ca_file;       // extra trust anchor (tests)
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds timeout{30000};
};

// What an announcement reads, each when it is made.
struct RegistrationPeers {
    std::function<std::string()> machine_id;
    std::function<std::optional<std::string>()> saved_access_token;
    std::function<bool()> has_local_library;
    std::function<std::string()> machine_name;
    std::string app_version;
};

class TunnelRegistrations {
  public:
    TunnelRegistrations(RegistrationSettings settings, RegistrationPeers peers)
        : settings_(std::move(settings)), peers_(std::move(peers)) {}

    // The library tunnel first, then the peer; returns at once.
    void announce(const std::string& tunnel_url);
    void spawn_library_tunnel_registration(const std::string& tunnel_url, std::optional<std::string> token);
    void spawn_peer_registration(const std::string& tunnel_url);

    // The requests themselves (blocking).
    void register_peer(const std::string& tunnel_url, const std::string& machine_id,
                       const std::optional<std::string>& token) const;
    void register_library_tunnel(const std::string& base_url, const std::string& machine_id,
                                 const std::optional<std::string>& token) const;

  private:
    RegistrationSettings settings_;
    RegistrationPeers peers_;
    core::ElasticPool pool_{"tunnel-register", 0, 4};
};

}  // namespace velmora::remote
