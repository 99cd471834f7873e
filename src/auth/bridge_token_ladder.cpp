#include "auth/bridge_token_ladder.hpp"

#include <unistd.h>

#include "auth/access_token_file.hpp"
#include "auth/auth_session.hpp"
#include "auth/freshness_ladder.hpp"
#include "auth/refresh_ownership.hpp"
#include "core/blocking_call.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "daemon/pipe_client.hpp"
#include "daemon/service_watch.hpp"

namespace velmora::auth {
namespace asio = boost::asio;

namespace {
constexpr const char* kBridgeTarget = "velmora_connector_core::baton_bridge";
constexpr const char* kErrorPrefix = "ensure_fresh_access_token: ";
}  // namespace

void BridgeTokenLadder::mark_ipc_channel_unavailable() {
    std::lock_guard lk(failure_mutex_);
    last_failure_ = clock_.steady();
}

bool BridgeTokenLadder::ipc_channel_recently_unavailable() const {
    std::lock_guard lk(failure_mutex_);
    if (!last_failure_) return false;
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.steady() - *last_failure_) <
           timings_.channel_backoff;
}

bool BridgeTokenLadder::local_owner() const {
    if (session_.session_expired()) return false;
    auto pid = service_.read_service_lock_pid();
    const bool service_live = pid && service_.is_pid_alive(*pid) && service_.is_service_pid(*pid);
    const bool gui_alone = !service_.handoff_latch().active() && !service_live;
    const bool is_service = pid && *pid == ::getpid();
    return gui_alone != is_service;
}

void BridgeTokenLadder::record_rung_skipped(std::uint8_t rung, std::string_view reason) const {
    VLOG_INFO(kBridgeTarget, "[BATON] token_ladder_rung_skipped rung={} reason={}", rung, reason);
    core::diag_info("auth", "token_ladder_rung_skipped",
                    core::Json{{"event", "token_ladder_rung_skipped"}, {"reason", reason}, {"rung", rung}});
}

asio::awaitable<core::Result<std::string>> BridgeTokenLadder::local_refresh() {
    auto fresh = co_await ladder_.ensure_fresh_access_token();
    if (!fresh) co_return std::unexpected(fresh.error());
    co_await core::on_blocking_pool(runtime_, [&fresh] {
        save_auth_token(fresh->access_token);
        return true;
    });
    co_return fresh->access_token;
}

asio::awaitable<core::Result<std::string>> BridgeTokenLadder::owner_refresh() {
    auto token = co_await local_refresh();
    if (token)
        VLOG_INFO(kBridgeTarget,
                  "[BATON] token_ladder rung=3 outcome=hit source=owner_local_refresh token_len={}",
                  token->size());
    else
        VLOG_WARN(kBridgeTarget, "[BATON] token_ladder rung=3 owner_local_refresh miss detail={}",
                  token.error().text());
    co_return token;
}

asio::awaitable<core::Result<std::string>> BridgeTokenLadder::resolve_bridge_access_token() {
    struct Inputs {
        std::optional<std::string> cached;
        bool owner_active = false;
        bool local_owner = false;
    };
    auto in = co_await core::on_blocking_pool(runtime_, [this] {
        return Inputs{load_auth_token(), ownership_.service_owns_refresh(), local_owner()};
    });
    const auto timeouts = timeouts_.load();
    const bool backoff = ipc_channel_recently_unavailable();

    if (in.cached) {
        VLOG_INFO(kBridgeTarget, "[BATON] token_ladder rung=1 outcome=hit source=gui_cached token_len={}",
                  in.cached->size());
        co_return *in.cached;
    }
    VLOG_INFO(kBridgeTarget, "[BATON] token_ladder rung=1 outcome=miss source=gui_cached");

    if (in.owner_active && timeouts < 2 && !backoff) {
        VLOG_INFO(kBridgeTarget,
                  "[BATON] token_ladder rung=2 attempting daemon ensure_fresh owner_active=true "
                  "consecutive_timeouts={}",
                  timeouts);
        auto reply = co_await daemon_.send_daemon_request("ensure_fresh_token");
        core::Result<std::string> got = core::fail("ensure_fresh_token: missing access_token");
        if (!reply) {
            got = std::unexpected(reply.error());
        } else if (auto e = reply->is_object() ? reply->find("error") : reply->end();
                   e != reply->end() && e->is_string()) {
            got = std::unexpected(daemon::ipc_reply_error(e->get<std::string>()));
        } else if (auto at = reply->is_object() ? reply->find("access_token") : reply->end();
                   at != reply->end() && at->is_string()) {
            got = at->get<std::string>();
        }
        if (got) {
            timeouts_.store(0);
            co_await core::on_blocking_pool(runtime_, [&got] {
                save_auth_token(*got);
                return true;
            });
            VLOG_INFO(kBridgeTarget,
                      "[BATON] token_ladder rung=2 outcome=hit source=daemon_ensure_fresh token_len={}",
                      got->size());
            co_return got;
        }
        const std::string detail = got.error().text();
        if (!daemon::is_ipc_unavailable(got.error())) {
            VLOG_WARN(kBridgeTarget, "[BATON] token_ladder rung=2 outcome=error detail={}", detail);
            co_return core::fail(kErrorPrefix + detail);
        }
        const auto raised = timeouts_.fetch_add(1) + 1;
        mark_ipc_channel_unavailable();
        record_rung_skipped(2, "ipc_channel_unavailable");
        VLOG_WARN(kBridgeTarget,
                  "[BATON] token_ladder rung=2 outcome=skipped reason=ipc_channel_unavailable "
                  "consecutive_timeouts={} "
                  "detail={}",
                  raised, detail);
    } else {
        const char* reason = !in.owner_active ? "owner_inactive"
                             : timeouts >= 2  ? "consecutive_channel_failures"
                                              : "rung_backoff";
        record_rung_skipped(2, reason);
        VLOG_INFO(kBridgeTarget, "[BATON] token_ladder rung=2 outcome=skipped owner_active={} reason={}",
                  in.owner_active, reason);
        if (in.local_owner) {
            VLOG_INFO(kBridgeTarget, "[BATON] token_ladder rung=3 owner_local_refresh reason={}", reason);
            if (auto token = co_await owner_refresh()) co_return token;
        }
    }

    // Rung 3: refresh here when this process may, else read what is there.
    const bool local_now = co_await core::on_blocking_pool(runtime_, [this] { return local_owner(); });
    if (!session_.session_expired() && local_now) {
        VLOG_INFO(kBridgeTarget, "[BATON] token_ladder rung=3 owner_local_refresh after_channel_skip");
        if (auto token = co_await owner_refresh()) co_return token;
    }
    VLOG_INFO(kBridgeTarget, "[BATON] token_ladder rung=3 owner_inactive read_only_fallback");
    std::string detail;
    if (session_.session_expired()) {
        detail = session_.session_dead_reason();
    } else if (auto token = co_await core::on_blocking_pool(runtime_, [] { return load_auth_token(); })) {
        VLOG_INFO(kBridgeTarget,
                  "[BATON] token_ladder rung=3 outcome=hit source=owner_inactive_read_only token_len={}",
                  token->size());
        co_return *token;
    } else if (co_await core::on_blocking_pool(runtime_,
                                               [this] { return ownership_.service_owns_refresh(); })) {
        detail = "access token not ready — daemon IPC unresponsive and no cached token";
    } else {
        auto fresh = co_await local_refresh();
        if (fresh) {
            VLOG_INFO(kBridgeTarget,
                      "[BATON] token_ladder rung=3 outcome=hit source=owner_inactive_read_only token_len={}",
                      fresh->size());
            co_return fresh;
        }
        detail = fresh.error().text();
    }
    VLOG_WARN(kBridgeTarget, "[BATON] token_ladder rung=3 outcome=miss detail={}", detail);
    co_return core::fail(kErrorPrefix + detail);
}

}  // namespace velmora::auth
