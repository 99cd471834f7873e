#include "service/tunnel_heartbeat.hpp"

#include "auth/access_token_file.hpp"
#include "auth/account.hpp"
#include "auth/refresh_signals.hpp"
#include "auth/service_auth_reload.hpp"
#include "auth/token_watch.hpp"
#include "core/blocking_call.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/machine_id.hpp"

namespace velmora::service {

namespace asio = boost::asio;

bool TunnelHeartbeat::refresh_suppressed() {
    if (account_.session().session_expired()) return true;
    auto fp = auth::current_disk_refresh_fp();
    return fp && account_.markers().is_refused_refresh_fp(*fp);
}

void TunnelHeartbeat::set_refresh_suppression(bool on) {
    if (on == suppressed_) return;
    suppressed_ = on;
    if (on)
        VLOG_WARN(kTunnelTarget,
                  "[Tunnel] refresh suppression entered — session dead or refresh fp marked dead; 401s will "
                  "not force "
                  "refresh");
    else
        VLOG_INFO(kTunnelTarget, "[Tunnel] refresh suppression exited — fresh auth on disk");
}

asio::awaitable<void> TunnelHeartbeat::run() {
    std::optional<std::string> token = watch_.current();
    if (token) co_await send_tunnel_heartbeat(*token);
    for (;;) {
        set_refresh_suppression(
            co_await core::on_blocking_pool(runtime_, [this] { return refresh_suppressed(); }));
        const auto wake = co_await watch_.wait_changed(settings_.period);
        if (wake == auth::TokenWatch::Wake::Closed) {
            VLOG_INFO(kTunnelTarget, "[Tunnel] token watch channel closed — stopping heartbeat");
            co_return;
        }
        if (wake == auth::TokenWatch::Wake::Changed) {
            auto fresh = watch_.current();
            if (!fresh) continue;
            VLOG_INFO(kTunnelTarget, "[Tunnel] token refreshed — re-registering tunnel with Tessolan");
            co_await core::on_blocking_pool(runtime_, [&fresh] {
                auth::save_auth_token(*fresh);
                return 0;
            });
            token = fresh;
            co_await send_tunnel_heartbeat(*token);
            continue;
        }
        if (!token) {
            VLOG_DEBUG(kTunnelTarget, "[Tunnel] heartbeat skipped — no token available yet");
            continue;
        }
        VLOG_DEBUG(kTunnelTarget, "[Tunnel] periodic heartbeat — re-registering tunnel");
        co_await send_tunnel_heartbeat(*token);
    }
}

asio::awaitable<void> TunnelHeartbeat::send_tunnel_heartbeat(std::string token) {
    struct Outcome {
        bool suppressed = false;
        bool sent = false;
        int tunnel_status = 0;
        int peer_status = 0;
    };
    // Both requests, one after the other, on the blocking pool.
    auto outcome = co_await core::on_blocking_pool(runtime_, [this, &token]() -> Outcome {
        Outcome o;
        o.suppressed = refresh_suppressed();
        std::optional<std::string> url;
        if (auto g = tunnel_.lock_or_error(); g && (*g)->has_value()) url = **(*g);
        if (!url) {
            VLOG_DEBUG(kTunnelTarget, "[Tunnel] no tunnel URL active — skipping heartbeat");
            return o;
        }
        o.sent = true;
        const auto machine_id = core::get_or_create_machine_id();
        auto post = [&](const std::string& path, const core::Json& body) {
            core::HttpRequest req;
            req.method = "POST";
            req.url = settings_.api_base + path;
            req.body = core::dump_compact(body);
            req.headers.push_back({"Content-Type", "application/json"});
            if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
            req.connect_timeout = settings_.connect_timeout;
            req.timeout = settings_.request_timeout;
            req.ca_file = settings_.ca_file;
            return core::http_request(req);
        };
        auto reg = post("/api/library/tunnel", core::Json{{"machine_id", machine_id}, {"tunnel_url", *url}});
        if (!reg) {
            VLOG_WARN(kTunnelTarget, "[Tunnel] failed to register with Tessolan: {}", reg.error().message);
            VLOG_WARN(kTunnelTarget, "[Tunnel] heartbeat registration failed: {}", reg.error().message);
        } else if (reg->status < 200 || reg->status > 299) {
            VLOG_WARN(kTunnelTarget, "[Tunnel] Tessolan registration returned {} (has_auth={})", reg->status,
                      !token.empty());
            o.tunnel_status = reg->status;
        } else {
            VLOG_INFO(kTunnelTarget,
                      "[Tunnel] registered with Tessolan (machine_id_len={}, tunnel_url_len={})",
                      machine_id.size(), url->size());
        }
        const bool library = sources_present_ && sources_present_();
        auto beat = post("/api/peers/heartbeat",
                         core::Json{{"has_local_library", library}, {"machine_id", machine_id}});
        if (!beat) {
            VLOG_WARN(kTunnelTarget, "[Peers] heartbeat failed: {}", beat.error().message);
            VLOG_WARN(kTunnelTarget, "[Tunnel] peer heartbeat failed: {}", beat.error().message);
        } else if (beat->status < 200 || beat->status > 299) {
            VLOG_WARN(kTunnelTarget, "[Peers] heartbeat returned {}", beat->status);
            o.peer_status = beat->status;
        }
        return o;
    });
    set_refresh_suppression(outcome.suppressed);
    if (!outcome.sent || outcome.suppressed) co_return;
    if (outcome.tunnel_status == 401) {
        VLOG_WARN(kTunnelTarget, "[TokenRefresh] 401 detected — forcing refresh (tunnel register)");
        co_await signals_.signal();
    }
    if (outcome.peer_status == 401) {
        VLOG_WARN(kTunnelTarget, "[TokenRefresh] 401 detected — forcing refresh (peer heartbeat)");
        co_await signals_.signal();
    }
}

}  // namespace velmora::service
