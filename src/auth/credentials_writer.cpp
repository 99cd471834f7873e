#include "auth/credentials_writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "auth/access_token_file.hpp"
#include "auth/auth_session.hpp"
#include "auth/dead_markers.hpp"
#include "auth/refresh_ownership.hpp"
#include "core/blocking_call.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/state_file.hpp"
#include "daemon/pipe_client.hpp"
#include "daemon/service_watch.hpp"
#include "relay/baton_bridge_wake.hpp"

namespace velmora::auth {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {
std::string_view source_word(WriteSource s) {
    return s == WriteSource::SeedCredentials ? "seed_credentials" : "daemon_rotation";
}
std::string dead_text(const std::string& fp) {
    return fmt::format("refresh fp={} is dead this boot — sign in again to restore remote access", fp);
}
}  // namespace

bool CredentialsWriter::service_running() const {
    auto pid = service_.read_service_lock_pid();
    return pid && service_.is_pid_alive(*pid) && service_.is_service_pid(*pid);
}

core::Status CredentialsWriter::guarded_write_auth_json(const AuthCredentials& creds, WriteSource source) {
    if (!is_plausible_refresh_token(creds.refresh_token)) {
        VLOG_ERROR(kAuthTarget, "[Auth] REFUSING to write auth.json — invalid refresh token (len={})",
                   creds.refresh_token.size());
        return core::fail(fmt::format("invalid refresh token (len={}), refusing to write auth.json",
                                      creds.refresh_token.size()));
    }
    std::optional<std::string> old_fp;
    if (auto current = load_auth_credentials()) old_fp = sha256_hex(current->refresh_token);

    bool heal = false;
    if (!ownership_.running_as_service() && ownership_.service_owns_refresh())
        heal = session_.session_expired() || (old_fp && markers_.is_refused_refresh_fp(*old_fp));

    const std::string new_fp = sha256_hex(creds.refresh_token);
    if (markers_.is_refused_refresh_fp(new_fp)) {
        VLOG_WARN(kAuthTarget,
                  "[Auth:lifecycle] refusing auth.json write of refused fp={} — sign in again to restore "
                  "remote access",
                  new_fp);
        return core::fail(dead_text(new_fp), std::string(kRefreshDeadCode));
    }
    if (old_fp && *old_fp == new_fp && markers_.is_refused_refresh_fp(*old_fp)) {
        VLOG_WARN(kAuthTarget,
                  "[Auth:lifecycle] refusing auth.json replay of dead fp={} — sign in again to restore "
                  "remote access",
                  new_fp);
        return core::fail(dead_text(new_fp), std::string(kRefreshDeadCode));
    }

    const fs::path path = support_file("auth.json");
    if (auto st = ensure_private_dir(path.parent_path()); !st)
        return core::fail("create dir: " + st.error().text());
    if (auto st = core::write_file_atomic(path, serialize_credentials(creds), {.private_file = true}); !st)
        return core::fail("write auth.json: " + st.error().text());
    VLOG_INFO(kAuthTarget, "[Auth:lifecycle] wrote auth.json source={} fp={} user_id={}", source_word(source),
              new_fp, creds.user_id);

    markers_.reconcile_dead_markers(new_fp, old_fp);
    report_service_heal(old_fp, new_fp);
    if (heal && old_fp != new_fp) {
        const std::string old_text = old_fp.value_or("none");
        VLOG_INFO(kAuthTarget,
                  "[Auth:lifecycle] auth_family_revoked heal — GUI re-seeded auth.json old_fp={} new_fp={}",
                  old_text, new_fp);
        core::diag_info(
            "auth", "auth_family_revoked_heal",
            core::Json{{"heal_path", "write_auth_json"}, {"new_fp", new_fp}, {"old_fp", old_text}});
    }
    wake_.signal_auth_lifecycle(source_word(source));
    return {};
}

asio::awaitable<core::Status> CredentialsWriter::write_auth_json(AuthCredentials creds, WriteSource source) {
    auto lock = co_await acquire_refresh_lock(runtime_, lock_timings_);
    if (!lock) co_return std::unexpected(lock.error());
    VLOG_INFO(kAuthTarget, "[Auth:lifecycle] write_auth_json source={} lock_wait_ms={}", source_word(source),
              lock->lock_wait_ms);
    co_return co_await core::on_blocking_pool(runtime_,
                                              [&] { return guarded_write_auth_json(creds, source); });
}

core::Status CredentialsWriter::persist_rotated_refresh_token(const AuthCredentials& current,
                                                              const std::string& new_token) {
    if (new_token == current.refresh_token) return {};
    return guarded_write_auth_json(AuthCredentials{new_token, current.user_id, current.email},
                                   WriteSource::DaemonRotation);
}

core::Result<FreshTokens> CredentialsWriter::persist_and_verify_rotation(const std::string& access_token,
                                                                         const std::string& new_refresh_token,
                                                                         const AuthCredentials& current) {
    const std::string new_fp = sha256_hex(new_refresh_token);
    if (new_refresh_token == current.refresh_token) {
        session_.publish_auth_health(session_.health().record_auth_recovery());
        return FreshTokens{access_token, new_refresh_token, false};
    }
    if (auto st = persist_rotated_refresh_token(current, new_refresh_token); !st)
        return std::unexpected(st.error());
    auto disk = load_auth_credentials();
    if (!disk) return core::fail("post-persist read failed: " + disk.error().text());
    const std::string disk_fp = sha256_hex(disk->refresh_token);
    if (disk_fp != new_fp)
        return core::fail(
            fmt::format("auth.json verify failed after persist: expected fp={} got fp={}", new_fp, disk_fp));
    VLOG_INFO(kAuthTarget, "[Auth:lifecycle] refresh_rotate_and_persist disk_fp={} new_fp={} persisted=true",
              disk_fp, new_fp);
    session_.publish_auth_health(session_.health().record_auth_recovery());
    return FreshTokens{access_token, new_refresh_token, true};
}

core::Status CredentialsWriter::clear_credentials(const std::string& caller) {
    const fs::path path = support_file("auth.json");
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0)
        return core::fail("remove auth.json: " + os_error_text(errno));
    remove_auth_token();
    markers_.clear_memory();
    session_.mark_session_expired("clear_credentials");
    VLOG_WARN(kAuthTarget, "[Auth:lifecycle] clear_credentials caller={} — removed auth.json and auth_token",
              caller);
    core::diag_warn("auth", "clear_credentials — disk credentials removed", core::Json{{"caller", caller}});
    return {};
}

void CredentialsWriter::report_service_heal(const std::optional<std::string>& old_fp,
                                            const std::string& new_fp) {
    if (ownership_.running_as_service() || (old_fp && *old_fp == new_fp)) return;
    if (!service_.handoff_latch().active() && !service_running()) return;
    const std::string old_text = old_fp.value_or("none");
    VLOG_INFO(kAuthTarget,
              "[Auth:lifecycle] auth_service_healed old_fp={} new_fp={} — signaling service reload", old_text,
              new_fp);
    core::diag_info("auth", "auth_service_healed",
                    core::Json{{"heal_path", "write_auth_json"}, {"new_fp", new_fp}, {"old_fp", old_text}});
    const daemon::DaemonClient& client = daemon_;
    asio::co_spawn(
        runtime_.io(),
        [&client]() -> asio::awaitable<void> {
            auto reply = co_await client.send_daemon_request("auth_reload");
            if (!reply)
                VLOG_WARN(kAuthTarget, "[Auth:lifecycle] auth_reload IPC failed: {}", reply.error().text());
        },
        asio::detached);
}

}  // namespace velmora::auth
