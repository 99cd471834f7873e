#include "auth/dead_markers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "auth/access_token_file.hpp"
#include "auth/auth_session.hpp"
#include "auth/credentials.hpp"
#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/diagnostic_log.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"

namespace velmora::auth {
namespace fs = std::filesystem;

namespace {

// Serialises read-modify-write of the marker list between processes and
// threads; released when closed.
class FolderLock {
  public:
    explicit FolderLock(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    int fd_;
};

std::optional<std::string> revoked_fp() {
    auto text = read_trimmed_token(support_file("auth.json.revoked"));
    if (!text) return std::nullopt;
    auto json = core::parse_json(*text);
    if (!json || !json->is_object()) return std::nullopt;
    auto it = json->find("fp");
    if (it == json->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

bool is_already_used_error(std::string_view body) {
    const auto t = core::ascii_lower(body);
    for (std::string_view phrase : {"refresh_token_already_used", "\"error_code\":\"already_used\"",
                                    "invalid refresh token: used", "invalid refresh token: already used"})
        if (t.find(phrase) != std::string::npos) return true;
    return false;
}

std::string refresh_failure_code(std::string_view body) {
    if (is_already_used_error(body)) return std::string(kRefreshTokenAlreadyUsed);
    const auto t = core::ascii_lower(body);
    if (t.find("auth_family_revoked") != std::string::npos ||
        (t.find("family") != std::string::npos && t.find("revok") != std::string::npos))
        return std::string(kAuthFamilyRevoked);
    for (std::string_view code : {kInvalidGrant, kRefreshTokenNotFound})
        if (body.find(code) != std::string_view::npos) return std::string(code);
    return {};
}

bool is_family_revoked(const core::Error& error) {
    return error.code == kRefreshTokenAlreadyUsed || error.code == kAuthFamilyRevoked;
}

bool is_permanent_refresh_failure(const core::Error& error) {
    return error.code == kRefreshTokenAlreadyUsed || error.code == kInvalidGrant ||
           error.code == kRefreshTokenNotFound;
}

std::set<std::string> load_refused_fps() {
    std::set<std::string> out;
    auto text = read_trimmed_token(support_file("auth.refused_fps"));
    if (!text) return out;
    if (auto json = core::parse_json(*text); json && json->is_array()) {
        bool all_text = true;
        for (const auto& v : *json) all_text = all_text && v.is_string();
        if (all_text) {
            for (const auto& v : *json) out.insert(v.get<std::string>());
            return out;
        }
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = core::trim(rest.substr(0, nl), core::kLineSpace);
        if (!line.empty()) out.emplace(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return out;
}

bool DeadMarkers::is_refused_refresh_fp(const std::string& fp) {
    {
        std::lock_guard lk(mutex_);
        if (refused_.count(fp)) return true;
    }
    if (load_refused_fps().count(fp)) {
        std::lock_guard lk(mutex_);
        refused_.insert(fp);
        return true;
    }
    auto revoked = revoked_fp();
    return revoked && *revoked == fp;
}

void DeadMarkers::add_refused_fp(const std::string& fp) {
    const fs::path dir = support_dir();
    if (!ensure_private_dir(dir)) return;
    FolderLock lock(dir);
    auto set = load_refused_fps();
    if (!set.insert(fp).second) return;
    core::Json arr = core::Json::array();
    for (const auto& f : set) arr.push_back(f);
    // An older line-per-fingerprint list is read above and replaced, not kept aside.
    if (auto st = core::write_file_atomic(dir / "auth.refused_fps", core::dump_compact(arr),
                                          {.private_file = true, .validate_json = false});
        !st)
        VLOG_WARN(kAuthTarget, "[Auth:lifecycle] cannot record refused fp={}: {}", fp, st.error().text());
}

void DeadMarkers::mark_refresh_fp_dead(const std::string& fp) {
    bool was_there;
    {
        std::lock_guard lk(mutex_);
        was_there = !refused_.insert(fp).second;
    }
    add_refused_fp(fp);
    if (was_there) return;
    VLOG_WARN(kAuthTarget, "[Auth:lifecycle] marked refresh fp={} dead (already_used — will not replay)", fp);
    session_.publish_auth_health(session_.health().record_refresh_failure(false));
}

void DeadMarkers::refuse_repeat_fingerprint(const std::string& fp) {
    mark_refresh_fp_dead(fp);
    invalidate_auth_json(fp);
    session_.mark_session_expired("auth_family_revoked");
    VLOG_ERROR(kAuthTarget, "[Auth:lifecycle] auth_fingerprint_repeat_refused fp={} — will not retry", fp);
    core::diag_error("auth", "auth_fingerprint_repeat_refused",
                     core::Json{{"event", "auth_fingerprint_repeat_refused"}, {"fp", fp}});
}

void DeadMarkers::invalidate_auth_json(const std::string& fp) {
    add_refused_fp(fp);
    const auto now = core::now_unix_seconds();
    core::OrderedJson rec;
    rec["fp"] = fp;
    rec["invalidated_at"] = now > 0 ? static_cast<std::uint64_t>(now) : 0;
    rec["reason"] = "auth_family_revoked";
    if (auto st =
            core::write_file_atomic(support_file("auth.json.revoked"), rec.dump(2), {.private_file = true});
        !st)
        VLOG_WARN(kAuthTarget, "[Auth:lifecycle] cannot record revoked fp={}: {}", fp, st.error().text());
    ::unlink(support_file("auth.json").c_str());
    remove_auth_token();
    VLOG_ERROR(kAuthTarget, "[Auth:lifecycle] auth_json_invalidated fp={} reason=auth_family_revoked", fp);
    core::diag_error(
        "auth", "auth_json_invalidated",
        core::Json{{"event", "auth_json_invalidated"}, {"fp", fp}, {"reason", "auth_family_revoked"}});
}

void DeadMarkers::reconcile_dead_markers(const std::string& new_fp,
                                         const std::optional<std::string>& old_fp) {
    if (old_fp && *old_fp == new_fp) {
        VLOG_DEBUG(kAuthTarget, "[Auth:lifecycle] auth.json persist no-op fp={} — dead markers unchanged",
                   new_fp);
        return;
    }
    if (is_refused_refresh_fp(new_fp)) {
        VLOG_WARN(kAuthTarget, "[Auth:lifecycle] auth.json persisted dead fp={} — dead markers unchanged",
                  new_fp);
        return;
    }
    session_.clear_session_expired();
    clear_memory();
    {
        FolderLock lock(support_dir());
        ::unlink(support_file("auth.refused_fps").c_str());
    }
    ::unlink(support_file("auth.json.revoked").c_str());
    VLOG_INFO(kAuthTarget, "[Auth:lifecycle] auth.json fp changed to {} — cleared dead refresh markers",
              new_fp);
    session_.publish_auth_health(session_.health().record_auth_recovery());
}

bool DeadMarkers::memory_has_refusals() {
    std::lock_guard lk(mutex_);
    return !refused_.empty();
}

void DeadMarkers::clear_memory() {
    std::lock_guard lk(mutex_);
    refused_.clear();
}

}  // namespace velmora::auth
