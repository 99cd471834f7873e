#pragma once
// Every write and deletion of auth.json: the guarded writer (refuses
// implausible and dead tokens, writes a 0600 temporary file and renames it,
// then reconciles the dead markers, tells a running service to reload and
// wakes the relay), the locked entry point, the persist-then-verify step of
// a token rotation, and clearing the credentials.
//
// The synchronous operations block on file I/O and /proc: call them from
// the blocking pool. The guarded writer takes no lock: its callers hold the
// refresh lock.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/credentials.hpp"
#include "auth/refresh_lock.hpp"
#include "core/error.hpp"

namespace velmora::core {
class Runtime;
}
namespace velmora::daemon {
class DaemonClient;
class ServiceWatch;
}  // namespace velmora::daemon
namespace velmora::relay {
class BatonWakeSignal;
}

namespace velmora::auth {

// The code of a write refused because the refresh token is dead this boot.
inline constexpr std::string_view kRefreshDeadCode = "refresh_dead_this_boot";

class AuthSession;
class DeadMarkers;
class RefreshOwnership;

// Who writes: the sign-in seeding, or anything else (rotation, the page).
enum class WriteSource { SeedCredentials, DaemonRotation };

class CredentialsWriter {
  public:
    CredentialsWriter(core::Runtime& runtime, AuthSession& session, DeadMarkers& markers,
                      const RefreshOwnership& ownership, const daemon::ServiceWatch& service,
                      const daemon::DaemonClient& daemon, relay::BatonWakeSignal& wake,
                      RefreshLockTimings lock_timings)
        : runtime_(runtime),
          session_(session),
          markers_(markers),
          ownership_(ownership),
          service_(service),
          daemon_(daemon),
          wake_(wake),
          lock_timings_(lock_timings) {}

    core::Status guarded_write_auth_json(const AuthCredentials& creds, WriteSource source);
    // Under the refresh lock; the write itself on the blocking pool.
    boost::asio::awaitable<core::Status> write_auth_json(AuthCredentials creds, WriteSource source);
    core::Status persist_rotated_refresh_token(const AuthCredentials& current, const std::string& new_token);
    core::Result<FreshTokens> persist_and_verify_rotation(const std::string& access_token,
                                                          const std::string& new_refresh_token,
                                                          const AuthCredentials& current);
    core::Status clear_credentials(const std::string& caller);
    void report_service_heal(const std::optional<std::string>& old_fp, const std::string& new_fp);

  private:
    bool service_running() const;

    core::Runtime& runtime_;
    AuthSession& session_;
    DeadMarkers& markers_;
    const RefreshOwnership& ownership_;
    const daemon::ServiceWatch& service_;
    const daemon::DaemonClient& daemon_;
    relay::BatonWakeSignal& wake_;
    RefreshLockTimings lock_timings_;
};

}  // namespace velmora::auth
