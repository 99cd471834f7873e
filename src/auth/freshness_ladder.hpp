#pragma once
// How a usable access token is obtained on demand. Exactly one process
// refreshes: while the background service owns refresh the desktop program
// asks it over its socket, reads the token the service left on disk when
// the socket is unavailable, and refreshes itself only when it owns refresh.
// Never refreshes a dead session or a refused token.
//
// Keeps no state of its own; any number of callers at once.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/credentials.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"

namespace velmora::core {
class Runtime;
}
namespace velmora::daemon {
class DaemonClient;
}

namespace velmora::auth {

class AuthSession;
class DeadMarkers;
class RefreshOwnership;
class TokenRefresh;

// A caller's own access-token cache: a token counts until its expiry.
struct AccessTokenCache {
    explicit AccessTokenCache(const core::Clock& clock,
                              std::chrono::seconds lifetime = std::chrono::seconds(3300))
        : clock(clock), lifetime(lifetime) {}
    std::optional<std::string> read_cached_access_token();
    void store(std::string token);

    const core::Clock& clock;
    std::chrono::seconds lifetime;
    std::mutex mutex;
    std::optional<std::pair<std::string, core::SteadyTime>> slot;
};

class FreshnessLadder {
  public:
    FreshnessLadder(core::Runtime& runtime, AuthSession& session, DeadMarkers& markers,
                    const RefreshOwnership& ownership, TokenRefresh& refresh,
                    const daemon::DaemonClient& daemon)
        : runtime_(runtime),
          session_(session),
          markers_(markers),
          ownership_(ownership),
          refresh_(refresh),
          daemon_(daemon) {}

    boost::asio::awaitable<core::Result<FreshTokens>> ensure_fresh_access_token(
        AccessTokenCache* cache = nullptr);

  private:
    boost::asio::awaitable<core::Result<FreshTokens>> read_service_disk();

    core::Runtime& runtime_;
    AuthSession& session_;
    DeadMarkers& markers_;
    const RefreshOwnership& ownership_;
    TokenRefresh& refresh_;
    const daemon::DaemonClient& daemon_;
};

}  // namespace velmora::auth
