#include "auth/service_auth_reload.hpp"

#include <filesystem>

#include "auth/auth_session.hpp"
#include "auth/credentials.hpp"
#include "auth/dead_markers.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"

namespace velmora::auth {

namespace {
constexpr const char* kTarget = "velmora_connector_core::auth";
}

std::optional<std::string> current_disk_refresh_fp() {
    auto creds = load_auth_credentials();
    if (!creds) return std::nullopt;
    return sha256_hex(creds->refresh_token);
}

bool auth_json_revoked_exists() {
    std::error_code ec;
    return std::filesystem::exists(support_file("auth.json.revoked"), ec);
}

void apply_service_auth_reload_from_disk(DeadMarkers& markers, AuthSession& session,
                                         const std::function<bool()>& signal) {
    const auto disk_fp = current_disk_refresh_fp();
    const bool memory_refusals = markers.memory_has_refusals();
    bool blocked = false;
    if (auth_json_revoked_exists())
        blocked = true;
    else if (disk_fp)
        blocked = markers.is_refused_refresh_fp(*disk_fp);
    else
        blocked = memory_refusals || !load_refused_fps().empty();
    const std::string old_fp = disk_fp.value_or("none");
    if (blocked) {
        VLOG_WARN(kTarget,
                  "[Auth:lifecycle] service auth reload blocked — refused/revoked fp={} (no resurrection)",
                  old_fp);
        core::write_diagnostic_event("warn", "auth", "auth_fingerprint_repeat_refused",
                                     core::Json{{"event", "auth_fingerprint_repeat_refused"},
                                                {"fp", old_fp},
                                                {"path", "apply_service_auth_reload_from_disk"}});
        return;
    }
    session.clear_session_expired();
    markers.clear_memory();
    if (signal && signal()) VLOG_INFO(kTarget, "[Auth:lifecycle] signaled service immediate refresh");
    const std::string new_fp = current_disk_refresh_fp().value_or("none");
    VLOG_INFO(kTarget, "[Auth:lifecycle] service auth reload from disk old_fp={} new_fp={}", old_fp, new_fp);
    if (old_fp != new_fp)
        core::write_diagnostic_event(
            "info", "auth", "auth_service_healed",
            core::Json{{"old_fp", old_fp}, {"new_fp", new_fp}, {"trigger", "service_auth_reload"}});
}

}  // namespace velmora::auth
