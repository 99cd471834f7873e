#pragma once
// The background service's tunnel heartbeat: every period, and at once for
// each access token the refresh loop publishes, it registers the public
// tunnel address with the cloud's library-tunnel back end and sends a peer
// heartbeat. A 401 from either asks the refresh loop for a refresh, unless
// refreshing is suppressed (dead session, refused token on disk).
//
// One coroutine on the service's runtime; its requests run on the blocking
// pool with time limits, one after the other, and hold no lock while they
// run. Ends when the token watch is closed.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/guarded.hpp"

namespace velmora::core {
class Runtime;
}
namespace velmora::auth {
class Account;
class RefreshSignals;
class TokenWatch;
}  // namespace velmora::auth

namespace velmora::service {

inline constexpr const char* kTunnelTarget = "velmora_connector_core::tunnel";

struct HeartbeatSettings {
    std::string api_base;  // the maker's API host
    std::string ca_file;   // extra CA bundle (tests)
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds request_timeout{15000};
    std::chrono::milliseconds period{300000};
};

class TunnelHeartbeat {
  public:
    using TunnelSlot = core::Guarded<std::optional<std::string>>;
    TunnelHeartbeat(core::Runtime& runtime, auth::Account& account, auth::TokenWatch& watch,
                    TunnelSlot& tunnel, auth::RefreshSignals& signals,
                    std::function<bool()> library_sources_present, HeartbeatSettings settings)
        : runtime_(runtime),
          account_(account),
          watch_(watch),
          tunnel_(tunnel),
          signals_(signals),
          sources_present_(std::move(library_sources_present)),
          settings_(std::move(settings)) {}

    boost::asio::awaitable<void> run();
    boost::asio::awaitable<void> send_tunnel_heartbeat(std::string token);
    // The session is dead, or auth.json holds a refused fingerprint.
    bool refresh_suppressed();

  private:
    void set_refresh_suppression(bool on);

    core::Runtime& runtime_;
    auth::Account& account_;
    auth::TokenWatch& watch_;
    TunnelSlot& tunnel_;
    auth::RefreshSignals& signals_;
    std::function<bool()> sources_present_;
    HeartbeatSettings settings_;
    bool suppressed_ = false;  // only for logging the transitions
};

}  // namespace velmora::service
