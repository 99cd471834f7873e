#pragma once
// The relay bridge's own way to an access token for its connection address,
// cheapest first: the token cached on disk, then the background service over
// its socket (while the service owns refresh), then a refresh in this
// process or what can be read without one. Two consecutive channel failures
// switch the service rung off for the rest of the process; one failure
// holds it back for 2 s.
//
// Runs in the relay session's task; the counters are shared by every
// session of the process. Blocking reads run on the blocking pool.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace velmora::core {
class Runtime;
}
namespace velmora::daemon {
class DaemonClient;
class ServiceWatch;
}  // namespace velmora::daemon

namespace velmora::auth {

class AuthSession;
class FreshnessLadder;
class RefreshOwnership;

struct BridgeLadderTimings {
    std::chrono::seconds channel_backoff{2};
};

class BridgeTokenLadder {
  public:
    BridgeTokenLadder(core::Runtime& runtime, AuthSession& session, const RefreshOwnership& ownership,
                      const daemon::ServiceWatch& service, const daemon::DaemonClient& daemon,
                      FreshnessLadder& ladder, const core::Clock& clock, BridgeLadderTimings timings = {})
        : runtime_(runtime),
          session_(session),
          ownership_(ownership),
          service_(service),
          daemon_(daemon),
          ladder_(ladder),
          clock_(clock),
          timings_(timings) {}

    // An access token, or an error beginning "ensure_fresh_access_token: ".
    boost::asio::awaitable<core::Result<std::string>> resolve_bridge_access_token();
    void mark_ipc_channel_unavailable();
    bool ipc_channel_recently_unavailable() const;
    std::uint32_t ipc_consecutive_timeouts() const noexcept { return timeouts_.load(); }

  private:
    bool local_owner() const;
    void record_rung_skipped(std::uint8_t rung, std::string_view reason) const;
    boost::asio::awaitable<core::Result<std::string>> local_refresh();
    // local_refresh with its hit or miss logged as the owner's refresh.
    boost::asio::awaitable<core::Result<std::string>> owner_refresh();

    core::Runtime& runtime_;
    AuthSession& session_;
    const RefreshOwnership& ownership_;
    const daemon::ServiceWatch& service_;
    const daemon::DaemonClient& daemon_;
    FreshnessLadder& ladder_;
    const core::Clock& clock_;
    BridgeLadderTimings timings_;
    std::atomic<std::uint32_t> timeouts_{0};
    mutable std::mutex failure_mutex_;
    std::optional<core::SteadyTime> last_failure_;
};

}  // namespace velmora::auth
