#pragma once
// The account's token side of one program: the auth health, the session
// state and page events, the dead-token markers, the sign-in nonce, the
// guarded credentials writer, the single-flight refresh and the freshness
// ladder, wired together. Owned by the application object, which outlives
// every call; it lends the runtime, the service watch, the service client
// and the relay's wake signal.
#include <functional>
#include <string_view>

#include "auth/auth_health.hpp"
#include "auth/auth_session.hpp"
#include "auth/auth_settings.hpp"
#include "auth/bridge_token_ladder.hpp"
#include "auth/credentials_writer.hpp"
#include "auth/dead_markers.hpp"
#include "auth/freshness_ladder.hpp"
#include "auth/hosted_refresh.hpp"
#include "auth/refresh_ownership.hpp"
#include "auth/seed_nonce.hpp"
#include "auth/token_refresh.hpp"
#include "core/clock.hpp"

namespace velmora::auth {

struct AccountTimings {
    TokenRefreshTimings refresh;
    SeedNonceTimings nonce;
    BridgeLadderTimings bridge;
};

class Account {
  public:
    Account(core::Runtime& runtime, const daemon::ServiceWatch& service, const daemon::DaemonClient& daemon,
            relay::BatonWakeSignal& wake, AuthSettings settings,
            const core::Clock& clock = core::default_clock(), AccountTimings timings = {},
            std::function<void(std::string_view)> incident = {});

    AuthHealth& health() noexcept { return health_; }
    AuthSession& session() noexcept { return session_; }
    DeadMarkers& markers() noexcept { return markers_; }
    SeedNonceStore& nonces() noexcept { return nonces_; }
    CredentialsWriter& writer() noexcept { return writer_; }
    TokenRefresh& refresh() noexcept { return refresh_; }
    FreshnessLadder& ladder() noexcept { return ladder_; }
    // The relay bridge's token ladder, with its process-wide counters.
    BridgeTokenLadder& bridge_ladder() noexcept { return bridge_ladder_; }
    const RefreshOwnership& ownership() const noexcept { return ownership_; }
    relay::BatonWakeSignal& wake() noexcept { return wake_; }
    const daemon::DaemonClient& daemon() const noexcept { return daemon_; }

  private:
    const daemon::DaemonClient& daemon_;
    relay::BatonWakeSignal& wake_;
    RefreshOwnership ownership_;
    AuthHealth health_;
    AuthSession session_;
    DeadMarkers markers_;
    SeedNonceStore nonces_;
    HostedRefresh hosted_;
    CredentialsWriter writer_;
    TokenRefresh refresh_;
    FreshnessLadder ladder_;
    BridgeTokenLadder bridge_ladder_;
};

}  // namespace velmora::auth
