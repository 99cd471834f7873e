#pragma once
// The background service's token refresh loop: the only writer of the
// service's access-token slot. It reads auth.json, refreshes through the
// single-flight refresh when the held token has 900 s or less left (or on
// a refresh signal), publishes each new token on the token watch, and sorts
// failures: retried, permanent, revoked. It never rotates a dead session's
// or a refused fingerprint's token and, once it has given up on a token, it
// waits for a new one on disk or a signal instead of starting over at once.
//
// One coroutine on the service's runtime for the life of the process; its
// waits are timers (and the signals' channel). The slot's mutex is held only
// to copy or store a value.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace velmora::auth {

class Account;
class RefreshSignals;
class TokenWatch;
struct AccessTokenCache;

inline constexpr const char* kAuthLoopTarget = "velmora_connector_core::auth";

struct ServiceTokenLoopTimings {
    std::chrono::milliseconds holdoff{45000};
    std::chrono::milliseconds load_retry{30000};
    std::chrono::milliseconds not_owner_retry{30000};
    std::chrono::milliseconds dead_wait{300000};
    std::chrono::seconds margin{900};
    std::chrono::milliseconds interval_cap{3000000};
    std::chrono::seconds slot_lifetime{3300};
    std::chrono::milliseconds retry_step{30000};  // x failure count
    std::chrono::milliseconds permanent_pause{2000};
};

// Seconds left before the JWT's "exp"; none without a readable, future exp.
std::optional<std::uint64_t> access_token_remaining_secs(const std::string& token,
                                                         const core::Clock& clock = core::default_clock());

class ServiceTokenLoop {
  public:
    ServiceTokenLoop(Account& account, AccessTokenCache& slot, TokenWatch* watch, RefreshSignals* signals,
                     ServiceTokenLoopTimings t = {}, const core::Clock& clock = core::default_clock())
        : account_(account), slot_(slot), watch_(watch), signals_(signals), t_(t), clock_(clock) {}

    // Runs until its coroutine is destroyed (the runtime stops).
    boost::asio::awaitable<void> run();

    // This process may refresh: the session lives and either no service
    // owns refresh or this process is that service.
    bool may_refresh_here() const;

  private:
    // A wait that a refresh signal may end: true when one did.
    boost::asio::awaitable<bool> interruptible(std::chrono::milliseconds d);
    boost::asio::awaitable<void> plain(std::chrono::milliseconds d);
    boost::asio::awaitable<void> on_failure(const core::Error& error, const std::string& fp,
                                            std::optional<std::filesystem::file_time_type> loaded_at);
    void give_up_until_relogin(const std::string& fp);
    void reset_counts() noexcept { failure_count_ = consecutive_permanent_ = 0; }

    Account& account_;
    AccessTokenCache& slot_;
    TokenWatch* watch_;
    RefreshSignals* signals_;
    ServiceTokenLoopTimings t_;
    const core::Clock& clock_;
    bool holdoff_pending_ = true;
    std::uint64_t failure_count_ = 0;
    std::uint64_t consecutive_permanent_ = 0;
    std::optional<std::string> last_written_fp_;
    bool force_pending_ = false;
    // The fingerprint the loop gave up on: no refresh with it until auth.json
    // holds another one or a signal comes.
    std::optional<std::string> given_up_fp_;
};

}  // namespace velmora::auth
