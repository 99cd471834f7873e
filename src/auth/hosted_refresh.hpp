#pragma once
// The exchange of a refresh token for an access token at the hosted auth
// service: one HTTPS request on the blocking pool, no retry. Refuses in a
// process that does not own refresh and for a token already known dead;
// marks a token dead when the service says it was already used.
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "auth/auth_settings.hpp"
#include "core/error.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::auth {

class AuthSession;
class DeadMarkers;
class RefreshOwnership;

struct RefreshedTokens {
    std::string access_token;
    std::string refresh_token;
};

class HostedRefresh {
  public:
    HostedRefresh(core::Runtime& runtime, AuthSession& session, DeadMarkers& markers,
                  const RefreshOwnership& ownership, AuthSettings settings)
        : runtime_(runtime),
          session_(session),
          markers_(markers),
          ownership_(ownership),
          settings_(std::move(settings)) {}

    boost::asio::awaitable<core::Result<RefreshedTokens>> call_refresh_endpoint(std::string refresh_token);

  private:
    core::Runtime& runtime_;
    AuthSession& session_;
    DeadMarkers& markers_;
    const RefreshOwnership& ownership_;
    AuthSettings settings_;
};

}  // namespace velmora::auth
