#pragma once
// The only path to the hosted refresh: one flight per process at a time
// (later callers wait and then share an outcome less than 30 s old),
// flights of both programs serialised by the refresh lock, a rotation made
// by the other program adopted once after an already-used answer, and a
// rotated refresh token persisted and read back before the answer. Every
// flight that got the lock ends with a refresh beacon.
//
// Callers are coroutines of any runtime; blocking steps run on the
// blocking pool. The flight flag is changed by compare-and-swap; the cache
// mutex is never held across an await.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/credentials.hpp"
#include "auth/refresh_lock.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::auth {

class AuthSession;
class CredentialsWriter;
class DeadMarkers;
class HostedRefresh;
class RefreshOwnership;

struct TokenRefreshTimings {
    std::chrono::milliseconds coalesce_window{30000};
    RefreshLockTimings lock;
};

class TokenRefresh {
  public:
    TokenRefresh(core::Runtime& runtime, AuthSession& session, DeadMarkers& markers,
                 const RefreshOwnership& ownership, HostedRefresh& hosted, CredentialsWriter& writer,
                 const core::Clock& clock, TokenRefreshTimings timings = {});
    ~TokenRefresh();

    boost::asio::awaitable<core::Result<FreshTokens>> refresh_rotate_and_persist(std::string caller,
                                                                                 AuthCredentials creds);
    bool refresh_in_flight() const noexcept { return in_flight_.load(); }
    // Returns once no flight of this process is running.
    boost::asio::awaitable<void> wait_for_idle();

  private:
    class Notifier;
    struct CachedOutcome {
        core::SteadyTime recorded_at;
        core::Result<FreshTokens> outcome;
        std::string for_fp;  // the refresh token the flight used
    };

    boost::asio::awaitable<core::Result<FreshTokens>> refresh_rotate_and_persist_inner(
        const std::string& caller, const AuthCredentials& creds);
    void end_refresh_flight();
    std::string outcome_label(const core::Result<FreshTokens>& outcome) const;

    core::Runtime& runtime_;
    AuthSession& session_;
    DeadMarkers& markers_;
    const RefreshOwnership& ownership_;
    HostedRefresh& hosted_;
    CredentialsWriter& writer_;
    const core::Clock& clock_;
    TokenRefreshTimings timings_;
    std::atomic<bool> in_flight_{false};
    std::atomic<std::uint64_t> waiter_count_{0};
    std::unique_ptr<Notifier> done_;
    std::mutex cache_mutex_;
    std::optional<CachedOutcome> cache_;
};

// "12.5s", "250ms", "3µs", "7ns": the largest unit that is at least 1.
std::string format_age(std::chrono::nanoseconds age);

}  // namespace velmora::auth
