#include "auth/auth_session.hpp"

#include "auth/credentials.hpp"
#include "auth/refresh_ownership.hpp"
#include "core/diagnostic_log.hpp"
#include "core/event_sink.hpp"
#include "core/log.hpp"

namespace velmora::auth {

core::Json session_expired_payload(std::string_view reason) {
    return core::Json{{"reason", reason},
                      {"remote_access_affected", true},
                      {"trigger", "auth_family_revoked"},
                      {"user_message", "Sign in again to restore remote access"}};
}

void AuthSession::mark_session_expired(std::string_view reason) {
    if (expired_.exchange(true)) return;
    VLOG_ERROR(kAuthTarget, "[Auth:lifecycle] session expired — {} (re-login required)", reason);
    publish_auth_health(health_.record_refresh_failure(true));
    if (incident_) incident_("auth_family_revoked");
}

std::string AuthSession::session_dead_reason() const {
    return health_.is_reauth_required() ? "auth_reauth_required" : "session_expired";
}

void AuthSession::set_auth_app_handle(core::EventSink& sink) {
    std::lock_guard lk(sink_mutex_);
    sink_ = &sink;
}

void AuthSession::publish_auth_health(const std::optional<AuthHealthSnapshot>& snapshot) {
    if (!snapshot || snapshot->status == AuthHealthStatus::Degraded) return;
    auto payload = auth_health_json(*snapshot);
    std::lock_guard lk(sink_mutex_);
    if (sink_) sink_->emit("auth:health", payload);
}

void AuthSession::emit_auth_health(core::EventSink& sink) {
    if (!health_.is_reauth_required()) return;
    sink.emit("auth:health", auth_health_json(health_.current_auth_health()));
}

void AuthSession::record_refresh_beacon(std::string_view caller, std::uint64_t coalesced,
                                        std::string_view outcome, std::string_view old_fp,
                                        const std::optional<std::string>& new_fp, bool rotated,
                                        std::uint64_t lock_wait_ms) const {
    const auto owner = ownership_.owner_role();
    VLOG_INFO(
        kAuthTarget,
        "[Auth:refresh_beacon] owner={} caller={} coalesced={} outcome={} old_fp={} new_fp={} rotated={} "
        "lock_wait_ms={}",
        owner, caller, coalesced, outcome, old_fp, new_fp.value_or("-"), rotated, lock_wait_ms);
    core::Json data{{"event", "auth_refresh_beacon"},
                    {"owner", owner},
                    {"caller", caller},
                    {"coalesced_count", coalesced},
                    {"outcome", outcome},
                    {"old_fp", old_fp},
                    {"new_fp", new_fp ? core::Json(*new_fp) : core::Json(nullptr)},
                    {"rotated", rotated},
                    {"lock_wait_ms", lock_wait_ms}};
    core::diag_info("auth", "auth_refresh_beacon", data);
}

}  // namespace velmora::auth
