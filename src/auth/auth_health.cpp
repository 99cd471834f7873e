#include "auth/auth_health.hpp"

#include <fmt/format.h>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"

namespace velmora::auth {

namespace {
constexpr const char* kHealthTarget = "velmora_connector_core::auth_health";
}

std::string_view auth_health_status_name(AuthHealthStatus s) noexcept {
    switch (s) {
        case AuthHealthStatus::Healthy:
            return "healthy";
        case AuthHealthStatus::Degraded:
            return "degraded";
        case AuthHealthStatus::ReauthRequired:
            return "reauth_required";
    }
    return "healthy";
}

core::Json auth_health_json(const AuthHealthSnapshot& s) {
    core::Json j = core::Json::object();
    j["status"] = std::string(auth_health_status_name(s.status));
    if (s.status == AuthHealthStatus::ReauthRequired) {
        j["reason"] = s.reason.value_or("family_revoked");
        j["since_unix"] = s.since_unix.value_or(0);
    }
    return j;
}

std::uint64_t AuthHealth::now_unix() const {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

bool AuthHealth::set_status(AuthHealthStatus status, std::string_view reason) {
    if (status == status_) return false;
    const auto from = auth_health_status_name(status_);
    status_ = status;
    const auto to = auth_health_status_name(status);
    std::string text = fmt::format("[auth] health_transition from={} to={} reason={}", from, to, reason);
    VLOG_WARN(kHealthTarget, "{}", text);
    core::diag_warn(
        "auth", text,
        core::Json{{"event", "auth_health_transition"}, {"from", from}, {"reason", reason}, {"to", to}});
    return true;
}

AuthHealthSnapshot AuthHealth::snapshot() const {
    AuthHealthSnapshot s;
    s.status = status_;
    if (status_ == AuthHealthStatus::ReauthRequired) {
        s.reason = reason_ == Reason::AlreadyUsed ? "refresh_token_already_used" : "family_revoked";
        s.since_unix = since_unix_ ? *since_unix_ : now_unix();
    }
    return s;
}

std::optional<AuthHealthSnapshot> AuthHealth::record_refresh_failure(bool family_revoked) {
    std::lock_guard lk(mutex_);
    failures_.push_back({clock_.steady(), family_revoked});
    auto enter_reauth = [this] {
        if (status_ != AuthHealthStatus::ReauthRequired) {
            since_unix_ = now_unix();
            if (reauth_required_count_ != UINT64_MAX) ++reauth_required_count_;
        }
    };
    if (family_revoked) {
        enter_reauth();
        reason_ = Reason::FamilyRevoked;
        if (set_status(AuthHealthStatus::ReauthRequired, "family_revoked_exhausted")) return snapshot();
        return std::nullopt;
    }
    const auto span = failures_.back().at - failures_.front().at;
    if (failures_.size() >= 3 && span >= std::chrono::seconds(60)) {
        reason_ = Reason::AlreadyUsed;
        enter_reauth();
        if (set_status(AuthHealthStatus::ReauthRequired, "refresh_token_already_used_threshold"))
            return snapshot();
        return std::nullopt;
    }
    if (status_ == AuthHealthStatus::Healthy) set_status(AuthHealthStatus::Degraded, "burn_signal");
    return std::nullopt;
}

std::optional<AuthHealthSnapshot> AuthHealth::record_auth_recovery() {
    std::lock_guard lk(mutex_);
    failures_.clear();
    reason_ = Reason::None;
    since_unix_.reset();
    if (set_status(AuthHealthStatus::Healthy, "recovery_success")) return snapshot();
    return std::nullopt;
}

bool AuthHealth::is_reauth_required() const {
    std::lock_guard lk(mutex_);
    return status_ == AuthHealthStatus::ReauthRequired;
}

AuthHealthSnapshot AuthHealth::current_auth_health() const {
    std::lock_guard lk(mutex_);
    return snapshot();
}

std::uint64_t AuthHealth::reauth_required_count() const {
    std::lock_guard lk(mutex_);
    return reauth_required_count_;
}

}  // namespace velmora::auth
