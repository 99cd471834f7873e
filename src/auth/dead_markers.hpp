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

namespace velmora::auth {

class AuthSession;

bool is_already_used_error(std::string_view text);
bool is_family_revoked_error(std::string_view text);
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
