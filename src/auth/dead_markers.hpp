#pragma once
// Fingerprints of refresh tokens that must never be sent or stored again:
// the in-memory set of this process, "auth.refused_fps" shared by both
// programs, and "auth.json.revoked" written when auth.json is invalidated.
// A new live token on disk clears them all.
//
// Any thread; the set's mutex is never held across file I/O. Changes of
// "auth.refused_fps" are read-modify-write under an exclusive flock on the
// support folder, so neither program loses the other's entry.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velmora::auth {

class AuthSession;

// The hosted auth service's failure answers, as the codes a refresh failure
// carries.
inline constexpr std::string_view kRefreshTokenAlreadyUsed = "refresh_token_already_used";
inline constexpr std::string_view kAuthFamilyRevoked = "auth_family_revoked";
inline constexpr std::string_view kInvalidGrant = "invalid_grant";
inline constexpr std::string_view kRefreshTokenNotFound = "refresh_token_not_found";

// The service's body says the refresh token was already used.
bool is_already_used_error(std::string_view body);
// The code of a failed refresh answer's body: one of the four above, or
// empty when the body names none of them. Read once, where the answer
// arrives.
std::string refresh_failure_code(std::string_view body);
// The token's family is dead: already used, or revoked.
bool is_family_revoked(const core::Error& error);
// A failure that asking again with the same token cannot mend.
bool is_permanent_refresh_failure(const core::Error& error);
// The fingerprints of "auth.refused_fps" (JSON array, else one per line).
std::set<std::string> load_refused_fps();

class DeadMarkers {
  public:
    explicit DeadMarkers(AuthSession& session) : session_(session) {}

    bool is_refused_refresh_fp(const std::string& fp);
    void add_refused_fp(const std::string& fp);
    void mark_refresh_fp_dead(const std::string& fp);
    // Family revoked: dead, auth.json invalidated, session expired.
    void refuse_repeat_fingerprint(const std::string& fp);
    void invalidate_auth_json(const std::string& fp);
    // After a successful write of auth.json.
    void reconcile_dead_markers(const std::string& new_fp, const std::optional<std::string>& old_fp);
    // Empties the in-memory set only (the files stay).
    void clear_memory();
    // The in-memory set holds a fingerprint.
    bool memory_has_refusals();

  private:
    AuthSession& session_;
    std::mutex mutex_;
    std::set<std::string> refused_;
};

}  // namespace velmora::auth
