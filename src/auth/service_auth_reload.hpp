#pragma once
// The background service taking up the credentials the desktop program
// wrote: unless the fingerprint on disk (or, without a readable auth.json,
// any refusal on record) is refused or revoked, the session-dead flag and
// the in-memory refusals are cleared and the token refresh loop is woken.
// A refused token is never brought back to life.
//
// Blocking (reads files); any thread.
#include <functional>
#include <optional>
#include <string>

namespace velmora::auth {

class AuthSession;
class DeadMarkers;

// The fingerprint of the refresh token in auth.json; none when unreadable.
std::optional<std::string> current_disk_refresh_fp();
bool auth_json_revoked_exists();

// `signal` wakes the refresh loop without waiting; false when it is full.
void apply_service_auth_reload_from_disk(DeadMarkers& markers, AuthSession& session,
                                         const std::function<bool()>& signal);

}  // namespace velmora::auth
