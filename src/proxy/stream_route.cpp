#include <vector>

#include <fmt/core.h>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/sanitizer.hpp"
#include "core/text.hpp"
#include "proxy/connection.hpp"
#include "proxy/fetch_watchdog.hpp"
#include "proxy/multizone_buffer.hpp"
#include "proxy/proxy_log.hpp"
#include "proxy/tokens.hpp"

namespace velmora::proxy {
namespace asio = boost::asio;
namespace {

std::optional<std::string> find_range_value(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() >= 6) {
            if (core::iequals_ascii(line.substr(0, 6), "range:"))
                return std::string(core::trim(line.substr(6)));
        }
    }
    return std::nullopt;
}

}  // namespace

asio::awaitable<core::Status> serve_stream_route(SocketConnection& conn, const ProxyRequest& req) {
    std::string_view target = req.path.substr(req.path.rfind("/stream/"));
    std::string_view rest = target.substr(8);
    std::vector<std::string_view> segs;
    for (std::size_t pos = 0;;) {
        auto slash = rest.find('/', pos);
        segs.push_back(
            rest.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    const std::string session_id(segs[0]);
    std::optional<std::string_view> token, expiry;
    if (segs.size() >= 3) {
        token = segs[1];
        expiry = segs[2];
    } else {
        std::string_view q = req.query;
        for (std::size_t pos = 0; pos <= q.size();) {
            auto amp = q.find('&', pos);
            std::string_view piece =
                q.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
            if (piece.starts_with("token=")) token = piece.substr(6);
            if (piece.starts_with("exp=")) expiry = piece.substr(4);
            if (amp == std::string_view::npos) break;
            pos = amp + 1;
        }
    }
    // A client forging requests by the thousand gets one record a second.
    auto reject = [&](std::string_view reason, const StreamTokenCheck* check = nullptr) {
        std::optional<std::uint64_t> suppressed = 0;
        if (req.server) suppressed = req.server->refusals.admit(req.peer_ip);
        if (!suppressed) return;
        if (check) log_stream_token_failure(*check, session_id);
        record_stream_rejected(reason, session_id, req.peer_ip, req.server ? req.server->port.load() : 0,
                               *suppressed);
    };
    if (!token || !expiry) {
        reject("token_missing");
        co_return co_await conn.write_all(kPlain403);
    }
    if (const auto check = req.server ? req.server->keys.check_stream_token(session_id, *token, *expiry)
                                      : StreamTokenCheck{};
        check.verdict != StreamTokenCheck::Verdict::Valid) {
        reject("hmac_invalid", &check);
        co_return co_await conn.write_all(kPlain403);
    }
    auto session = req.sessions ? lookup_session(*req.sessions, session_id) : std::nullopt;
    if (!session) {
        reject("session_not_found");
        co_return co_await conn.write_all(kPlain404);
    }
    auto range = find_range_value(req.text);
    VLOG_DEBUG(kProxyTarget, "[Proxy] {} GET /stream/{} Range: {}", req.peer_text, session_id,
               range ? core::log_field(*range) : std::string("(none)"));
    // HEAD gets the answer's head only.
    const bool head_only = req.method == "HEAD";
    if (auto path = strip_file_url_prefix(session->source_url)) {
        if (session->consumer == StreamConsumer::Network)
            record_stream_fetch(req.server->network_session_watch, session_id, req.peer_ip,
                                session->renderer_ip);
        LocalFileRequest lf{session_id,
                            std::string(*path),
                            range,
                            session->content_type,
                            session->consumer,
                            session->transcode,
                            head_only,
                            &req.server->runtime,
                            &req.server->files.context(),
                            &req.server->browser_aiff,
                            req.sessions.get(),
                            req.server->peers.network_flac,
                            &req.server->flac_cache};
        co_return co_await serve_local_file_stream(conn, lf);
    }
    record_stream_fetch(req.server->network_session_watch, session_id, req.peer_ip, session->renderer_ip);
    if (!session->source_url.starts_with("https://") && !range && !head_only) {
        std::shared_ptr<MultizoneBuffer> buffer;
        {
            auto lk = lock_recovering("MULTIZONE_BUFFERS", req.server->multizone_buffers);
            if (auto it = lk->find(session_id); it != lk->end()) buffer = it->second;
        }
        if (buffer) {
            start_multizone_client(conn, req, session_id, std::move(buffer));
            co_return core::Status{};
        }
    }
    start_relay(conn, req, session_id, std::move(*session), std::move(range), head_only);
    co_return core::Status{};
}

}  // namespace velmora::proxy
