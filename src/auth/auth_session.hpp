#pragma once
// The small shared state around token refresh: the one-time session expiry
// and its flag, the page events "auth:health" and "session_expired", and
// the refresh beacon that records which process owned each refresh.
//
// Owned by the account object; any thread. The page handle is stored by
// the setup step and lives as long as the program's window loop.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_health.hpp"
#include "core/json.hpp"

namespace velmora::core {
class EventSink;
}

namespace velmora::auth {

class RefreshOwnership;

// {reason, remote_access_affected: true, trigger: "auth_family_revoked",
//  user_message: "Sign in again to restore remote access"}.
core::Json session_expired_payload(std::string_view reason);

class AuthSession {
  public:
    // `incident` asks the diagnostics for an incident upload (may be empty).
    AuthSession(AuthHealth& health, const RefreshOwnership& ownership,
                std::function<void(std::string_view trigger)> incident = {})
        : health_(health), ownership_(ownership), incident_(std::move(incident)) {}

    bool session_expired() const noexcept { return expired_.load(); }
    void clear_session_expired() noexcept { expired_.store(false); }
    // First call until cleared: flag, log, health to reauth_required, event.
    void mark_session_expired(std::string_view reason);
    // "auth_reauth_required" while the health says so, else "session_expired".
    std::string session_dead_reason() const;

    void set_auth_app_handle(core::EventSink& sink);
    // Sends "auth:health" for a change to reauth_required or healthy.
    void publish_auth_health(const std::optional<AuthHealthSnapshot>& snapshot);
    // On page load: re-sends the state while reauth is required.
    void emit_auth_health(core::EventSink& sink);

    void record_refresh_beacon(std::string_view caller, std::uint64_t coalesced, std::string_view outcome,
                               std::string_view old_fp, const std::optional<std::string>& new_fp,
                               bool rotated, std::uint64_t lock_wait_ms) const;

    AuthHealth& health() noexcept { return health_; }

  private:
    AuthHealth& health_;
    const RefreshOwnership& ownership_;
    std::function<void(std::string_view)> incident_;
    std::atomic<bool> expired_{false};
    std::mutex sink_mutex_;
    core::EventSink* sink_ = nullptr;
};

}  // namespace velmora::auth
