#include "auth/freshness_ladder.hpp"

#include "auth/access_token_file.hpp"
#include "auth/auth_session.hpp"
#include "auth/dead_markers.hpp"
#include "auth/refresh_ownership.hpp"
#include "auth/token_refresh.hpp"
#include "core/blocking_call.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "daemon/pipe_client.hpp"

namespace velmora::auth {
namespace asio = boost::asio;

std::optional<std::string> AccessTokenCache::read_cached_access_token() {
    std::lock_guard lk(mutex);
    if (slot && clock.steady() < slot->second) return slot->first;
    return std::nullopt;
}

void AccessTokenCache::store(std::string token) {
    std::lock_guard lk(mutex);
    slot.emplace(std::move(token), clock.steady() + lifetime);
}

asio::awaitable<core::Result<FreshTokens>> FreshnessLadder::ensure_fresh_access_token(
    AccessTokenCache* cache) {
    if (session_.session_expired()) co_return core::fail_code(session_.session_dead_reason());

    auto cached_answer = [this](const std::string& token) {
        return core::on_blocking_pool(runtime_, [token] {
            auto creds = load_auth_credentials();
            return FreshTokens{token, creds ? creds->refresh_token : std::string(), false};
        });
    };
    if (cache)
        if (auto token = cache->read_cached_access_token()) co_return co_await cached_answer(*token);

    const bool via_service =
        co_await core::on_blocking_pool(runtime_, [this] { return ownership_.refresh_belongs_elsewhere(); });
    if (via_service) {
        auto reply = co_await daemon_.send_daemon_request("ensure_fresh_token");
        if (reply) {
            const auto& r = *reply;
            if (auto e = r.find("error"); r.is_object() && e != r.end() && e->is_string())
                co_return core::fail(e->get<std::string>());
            auto at = r.is_object() ? r.find("access_token") : r.end();
            if (!r.is_object() || at == r.end() || !at->is_string())
                co_return core::fail("ensure_fresh_token: missing access_token");
            FreshTokens out{at->get<std::string>(), "", false};
            if (auto rt = r.find("refresh_token"); rt != r.end() && rt->is_string())
                out.refresh_token = rt->get<std::string>();
            if (auto rot = r.find("rotated"); rot != r.end() && rot->is_boolean())
                out.rotated = rot->get<bool>();
            co_await core::on_blocking_pool(runtime_, [&out] {
                save_auth_token(out.access_token);
                return true;
            });
            co_return out;
        }
        if (!daemon::is_ipc_unavailable(reply.error())) co_return std::unexpected(reply.error());
        VLOG_WARN(kAuthTarget,
                  "[Auth:lifecycle] ensure_fresh via service IPC channel skip — disk fallback detail={}",
                  reply.error().text());
        core::diag_info("auth", "token_ladder_rung_skipped",
                        core::Json{{"caller", "ensure_fresh_via_service"},
                                   {"event", "token_ladder_rung_skipped"},
                                   {"reason", "ipc_channel_unavailable"},
                                   {"rung", 2}});
        co_return co_await read_service_disk();
    }

    auto creds = co_await core::on_blocking_pool(runtime_, [] { return load_auth_credentials(); });
    if (!creds) co_return std::unexpected(creds.error());
    const std::string fp = sha256_hex(creds->refresh_token);
    const bool refused =
        co_await core::on_blocking_pool(runtime_, [&] { return markers_.is_refused_refresh_fp(fp); });
    if (refused) {
        VLOG_WARN(
            kAuthTarget,
            "[Auth:lifecycle] ensure_fresh blocked dead fp={} — waiting for write_auth_json from web sign-in",
            fp);
        if (cache)
            if (auto token = cache->read_cached_access_token())
                co_return FreshTokens{*token, creds->refresh_token, false};
        co_return core::fail_code(session_.session_dead_reason());
    }
    auto fresh = co_await refresh_.refresh_rotate_and_persist("ensure_fresh_access_token", *creds);
    if (!fresh) co_return fresh;
    if (cache) cache->store(fresh->access_token);
    co_await core::on_blocking_pool(runtime_, [&fresh] {
        save_auth_token(fresh->access_token);
        return true;
    });
    co_return fresh;
}

asio::awaitable<core::Result<FreshTokens>> FreshnessLadder::read_service_disk() {
    co_await refresh_.wait_for_idle();
    auto found = co_await core::on_blocking_pool(runtime_, []() -> core::Result<FreshTokens> {
        auto creds = load_auth_credentials();
        if (!creds) return std::unexpected(creds.error());
        auto token = read_trimmed_token(support_file("auth_token"));
        if (!token) token = load_auth_token();
        if (!token) return core::fail("service owns refresh — access token not ready");
        return FreshTokens{*token, creds->refresh_token, false};
    });
    if (found)
        session_.record_refresh_beacon("ensure_fresh_read_service_disk", 0, "read_only",
                                       sha256_hex(found->refresh_token), std::nullopt, false, 0);
    co_return found;
}

}  // namespace velmora::auth
