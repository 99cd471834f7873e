#pragma once
// This process's judgement of the account's refresh token: healthy,
// degraded (a token was found already used) or reauth_required (the token
// family was revoked, or already-used failures went on for a minute). One
// per process, in memory only; every operation holds one mutex for its
// whole run, so transitions are logged in the order they happen.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace velmora::auth {

enum class AuthHealthStatus : std::uint8_t { Healthy, Degraded, ReauthRequired };
std::string_view auth_health_status_name(AuthHealthStatus s) noexcept;

struct AuthHealthSnapshot {
    AuthHealthStatus status = AuthHealthStatus::Healthy;
    std::optional<std::string> reason;
    std::optional<std::uint64_t> since_unix;
};

// The payload of "auth:health" and the answer of get_auth_health.
core::Json auth_health_json(const AuthHealthSnapshot& s);

class AuthHealth {
  public:
    explicit AuthHealth(const core::Clock& clock) : clock_(clock) {}

    // A snapshot when the status changed (never for a move to degraded).
    std::optional<AuthHealthSnapshot> record_refresh_failure(bool family_revoked);
    std::optional<AuthHealthSnapshot> record_auth_recovery();
    bool is_reauth_required() const;
    AuthHealthSnapshot current_auth_health() const;
    std::uint64_t reauth_required_count() const;

  private:
    enum class Reason : std::uint8_t { AlreadyUsed, FamilyRevoked, None };
    struct Failure {
        core::SteadyTime at;
        bool family_revoked;
    };
    bool set_status(AuthHealthStatus status, std::string_view reason);  // mutex held
    AuthHealthSnapshot snapshot() const;                                // mutex held
    std::uint64_t now_unix() const;

    const core::Clock& clock_;
    mutable std::mutex mutex_;
    AuthHealthStatus status_ = AuthHealthStatus::Healthy;
    Reason reason_ = Reason::None;
    std::optional<std::uint64_t> since_unix_;
    std::vector<Failure> failures_;
    std::uint64_t reauth_required_count_ = 0;
};

}  // namespace velmora::auth
