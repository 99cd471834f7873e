#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <tuple>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/sanitizer.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "proxy/artwork_routes.hpp"
#include "proxy/catalog_api.hpp"
#include "proxy/connection.hpp"
#include "proxy/local_api_access.hpp"
#include "proxy/local_api_handlers.hpp"
#include "proxy/proxy_log.hpp"
#include "proxy/request_head.hpp"
#include "proxy/tokens.hpp"

namespace velmora::proxy {
namespace asio = boost::asio;
namespace {

constexpr std::size_t kReadBuffer = 8192;

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}
using core::trim;

std::string_view next_token(std::string_view& s) {
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && !is_ws(s[n])) ++n;
    std::string_view tok = s.substr(0, n);
    s.remove_prefix(n);
    return tok;
}

// Key of /artwork/, /thumb/ and /cover/: the first segment after the prefix, trimmed.
std::string_view route_key(std::string_view path, std::string_view prefix) {
    std::string_view rest = path.substr(prefix.size());
    return trim(rest.substr(0, rest.find('/')));
}

bool is_thumb_key(std::string_view key) {
    return key.size() == 16 && std::all_of(key.begin(), key.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// What a route answered; `fallback` when the program has no such route
// (`route` is none) or the route had no answer.
template <class Route, class Serve>
asio::awaitable<core::Status> answer_with(SocketConnection& conn, Route* route, Serve serve,
                                          std::string_view fallback) {
    if (route) {
        auto r = co_await serve(*route);
        if (!r) co_return std::unexpected(r.error());
        if (*r) co_return core::Status{};
    }
    co_return co_await conn.write_all(fallback);
}

// The library, file registration and maintenance routes: the Host must name
// this machine and the session token must come along.
template <class Route, class Serve>
asio::awaitable<core::Status> guarded(SocketConnection& conn, const ProxyRequest& req, Route* route,
                                      Serve serve) {
    if (auto refusal = check_local_api_access(req); refusal != ApiRefusal::None)
        co_return co_await conn.write_all(api_refusal_answer(req, refusal));
    co_return co_await answer_with(conn, route, std::move(serve), kPlain404);
}

// GET under /api/ once access is granted: the catalog API's routes; none
// when the path is not one of them (or the program has no catalog).
asio::awaitable<std::optional<core::Status>> catalog_get(SocketConnection& conn, const ProxyRequest& req,
                                                         CatalogRoutes* catalog) {
    if (!catalog) co_return std::nullopt;
    constexpr std::string_view kAlbumAt = "/api/catalog/album/";
    const auto p = req.path;
    core::Result<bool> r = false;
    if (p == "/api/health")
        r = co_await catalog->health(conn, req);
    else if (p == "/api/catalog/stats")
        r = co_await catalog->stats(conn, req);
    else if (p == "/api/catalog/albums")
        r = co_await catalog->albums(conn, req);
    else if (p == "/api/catalog/album")
        r = co_await catalog->album(conn, req);
    else if (p.starts_with(kAlbumAt))
        r = co_await catalog->album_at(conn, req, p.substr(kAlbumAt.size()));
    else if (p == "/api/catalog/labels")
        r = co_await catalog->labels(conn, req);
    else if (p == "/api/catalog/composers")
        r = co_await catalog->composers(conn, req);
    else if (p == "/api/catalog/scan-skips")
        r = co_await catalog->scan_skips(conn, req);
    else
        r = co_await catalog->unknown(conn, req);
    if (!r) co_return core::Status(std::unexpected(r.error()));
    if (*r) co_return core::Status{};
    co_return std::nullopt;
}

bool is_guarded_path(std::string_view p) {
    return p.starts_with("/api/") || p.starts_with("/cover/") || p.starts_with("/artwork/") ||
           p.starts_with("/thumb/");
}

std::string yield_answer() {
    return local_json_200(
        core::Json{{"ok", true}, {"pid", static_cast<std::uint32_t>(::getpid())}, {"will_yield", false}});
}

std::string instance_answer(const ServerState& server) {
    if (auto* source = server.peers.instance_info) return local_json_200(source->instance_info());
    return local_json_200(core::Json{{"ok", true}, {"pid", static_cast<std::uint32_t>(::getpid())}});
}

std::string preflight_answer(const ServerState& server) {
    return fmt::format(
        "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: {}\r\nAccess-Control-Allow-Methods: POST, "
        "OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type, Authorization\r\nContent-Length: "
        "0\r\nConnection: close\r\n\r\n",
        server.config.web_app_origin);
}

}  // namespace

core::Error io_error(const boost::system::error_code& ec) {
    return core::Error(ec.message(), "io");
}

asio::awaitable<core::Status> ProxyConnection::write_parts(std::string_view head, std::string_view body) {
    if (auto st = co_await write_all(head); !st) co_return st;
    co_return co_await write_all(body);
}

asio::awaitable<core::Status> ProxyConnection::write_parts_from(std::string_view head, std::string_view body,
                                                                int) {
    co_return co_await write_parts(head, body);
}

namespace {

// What is left of `head` then `body` once `done` bytes of them were written.
std::array<asio::const_buffer, 2> unwritten(std::string_view head, std::string_view body, std::size_t done) {
    if (done < head.size())
        return {asio::buffer(head.data() + done, head.size() - done), asio::buffer(body.data(), body.size())};
    done -= head.size();
    return {asio::const_buffer(), asio::buffer(body.data() + done, body.size() - done)};
}

bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

asio::awaitable<core::Status> SocketConnection::write_parts_from(std::string_view head, std::string_view body,
                                                                 int body_file) {
    if (body_file < 0 || body.empty()) co_return co_await write_parts(head, body);
    auto& sock = socket();
    const int out = sock.native_handle();
    std::size_t sent = 0;
    off_t offset = 0;
    const auto size = static_cast<off_t>(body.size());
    while (sent < head.size() || offset < size) {
        const ssize_t n = sent < head.size()
                              ? ::send(out, head.data() + sent, head.size() - sent, MSG_MORE | MSG_NOSIGNAL)
                              : ::sendfile(out, body_file, &offset, static_cast<std::size_t>(size - offset));
        if (n > 0) {
            if (sent < head.size()) sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto [ec] =
                co_await sock.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return std::unexpected(io_error(ec));
            continue;
        }
        if (n == 0) break;  // the file ends early: the rest from the text
        co_return std::unexpected(
            io_error(boost::system::error_code(errno, boost::system::system_category())));
    }
    co_return co_await write_parts({}, body.substr(static_cast<std::size_t>(offset)));
}

asio::awaitable<core::Status> SocketConnection::write_all(std::string_view bytes) {
    co_return co_await write_parts(bytes, {});
}

// The socket is non-blocking (set at accept): what fits goes out here
// without a round through the event loop; an answer larger than the
// send buffer waits for room for the rest.
asio::awaitable<core::Status> SocketConnection::write_parts(std::string_view head, std::string_view body) {
    const std::size_t total = head.size() + body.size();
    std::size_t done = 0;
    auto& sock = socket();
    boost::system::error_code ec;
    while (done < total && !ec) done += sock.write_some(unwritten(head, body, done), ec);
    if (ec && !would_block(ec)) co_return std::unexpected(io_error(ec));
    while (done < total) {
        auto [wec, n] =
            co_await sock.async_write_some(unwritten(head, body, done), asio::as_tuple(asio::use_awaitable));
        done += n;
        if (wec) co_return std::unexpected(io_error(wec));
    }
    co_return core::Status{};
}

std::string local_json_200(const core::Json& body) {
    std::string text = core::dump_compact(body);
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        text.size(), text);
}

asio::awaitable<core::Status> write_json_text(ProxyConnection& conn, std::uint16_t status,
                                              std::string_view reason, std::string_view text,
                                              std::string_view origin, int text_file) {
    std::string head = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: {}\r\nVary: "
        "Origin\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        status, reason, origin, text.size());
    co_return co_await conn.write_parts_from(head, text, text_file);
}

asio::awaitable<core::Status> write_json_response(ProxyConnection& conn, std::uint16_t status,
                                                  std::string_view reason, const core::Json& body,
                                                  std::string_view origin) {
    const std::string text = core::dump_compact(body);
    co_return co_await write_json_text(conn, status, reason, text, origin);
}

asio::awaitable<core::Status> write_json_response(ProxyConnection& conn, std::uint16_t status,
                                                  std::string_view reason, const core::OrderedJson& body,
                                                  std::string_view origin) {
    const std::string text = core::dump_compact(body);
    co_return co_await write_json_text(conn, status, reason, text, origin);
}

bool is_loopback_peer(std::string_view ip) noexcept {
    if (ip == "::1") return true;
    if (ip.starts_with("::ffff:")) ip.remove_prefix(7);
    return ip.starts_with("127.");
}

namespace {

// What the read left: a head that ends within the buffer (its body as far
// as it came), nothing at all, a head the buffer could not hold, or a head
// the client cut short by closing its side.
enum class HeadRead { Complete, Empty, TooLarge, Cut };
struct RequestBytes {
    std::string bytes;
    HeadRead head = HeadRead::Complete;
};

// The request head (and a short body) read within the read deadline, one
// for the whole request; a head split over several TCP segments is still
// read whole. When the deadline passes Beast closes the socket: a request
// cut short there gets no answer.
asio::awaitable<core::Result<RequestBytes>> read_request_bytes(ServerState& server, SocketConnection& conn) {
    RequestBytes out;
    std::string& buf = out.bytes;
    buf.resize(kReadBuffer);
    std::size_t got = 0;
    auto& stream = conn.stream();
    const auto deadline = std::chrono::steady_clock::now() + server.config.timings.read_deadline;
    // What already came is read here (the socket is non-blocking); the
    // deadline's timer is armed only when the rest has to be waited for.
    bool waiting = false;
    while (got < buf.size()) {
        boost::system::error_code ec;
        std::size_t n = 0;
        if (!waiting) {
            n = conn.socket().read_some(asio::buffer(buf.data() + got, buf.size() - got), ec);
            if (would_block(ec)) {
                waiting = true;
                conn.ticket->wait_for_request();
                stream.expires_at(deadline);
                continue;
            }
        } else {
            std::tie(ec, n) = co_await stream.async_read_some(
                asio::buffer(buf.data() + got, buf.size() - got), asio::as_tuple(asio::use_awaitable));
        }
        got += n;
        if (ec == boost::beast::error::timeout)
            co_return core::fail(got == 0 ? "read deadline passed before a request arrived"
                                          : "read deadline passed before the request was complete",
                                 "timeout");
        if (ec) {
            if (ec == asio::error::eof || got > 0) break;
            co_return std::unexpected(io_error(ec));
        }
        if (request_complete(std::string_view(buf.data(), got), kReadBuffer)) break;
    }
    // Answers, streams included, take as long as the client takes them.
    if (waiting) stream.expires_never();
    buf.resize(got);
    if (got == 0)
        out.head = HeadRead::Empty;
    else if (!find_head_end(buf))
        out.head = got == kReadBuffer ? HeadRead::TooLarge : HeadRead::Cut;
    co_return out;
}

// Refuses a head it will not route. What the client still sends is read and
// dropped (up to a bound, within the read deadline) after the answer, so
// closing over unread bytes does not reset the connection before the client
// read the refusal.
asio::awaitable<core::Status> refuse_head(ServerState& server, SocketConnection& conn,
                                          std::string_view answer) {
    auto st = co_await conn.write_all(answer);
    if (!st) co_return st;
    boost::system::error_code ec;
    conn.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    // Answered: what is still read takes no place of those being answered.
    conn.ticket->end_answer();
    conn.ticket->wait_for_request();
    auto& stream = conn.stream();
    stream.expires_after(server.config.timings.read_deadline);
    std::array<char, 4096> sink{};
    for (std::size_t dropped = 0; dropped < 16 * kReadBuffer;) {
        auto [rec, n] =
            co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (rec) break;
        dropped += n;
    }
    stream.expires_never();
    co_return core::Status{};
}

// The request parsed once: views into its own lossy-UTF-8 copy of the bytes.
void parse_request(ProxyRequest& req, std::string_view bytes) {
    req.text = core::utf8_lossy(bytes);
    std::string_view text = req.text;
    auto nl = text.find('\n');
    req.request_line = text.substr(0, nl);
    if (!req.request_line.empty() && req.request_line.back() == '\r') req.request_line.remove_suffix(1);
    std::string_view rl = req.request_line;
    req.method = next_token(rl);
    req.target = next_token(rl);
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string_view::npos ? std::string_view() : req.target.substr(q + 1);
    auto he = find_head_end(text);
    req.body = he ? text.substr(he->body_start) : std::string_view();
}

}  // namespace

asio::awaitable<core::Status> route_proxy_request(ServerState& server, SocketConnection& conn,
                                                  std::string peer_ip, std::string peer_text,
                                                  std::shared_ptr<ProxySessions> sessions) {
    auto read = co_await read_request_bytes(server, conn);
    // Dropped while it arrived: closed unanswered (the drop was recorded).
    const auto admission = conn.ticket->begin_answer();
    if (admission == ConnectionTicket::Admission::Dropped) co_return core::Status{};
    if (!read) co_return std::unexpected(read.error());
    if (admission == ConnectionTicket::Admission::OverCap) co_return co_await conn.write_all(kPlain503);
    // Only a whole, well-formed head is routed.
    if (read->head == HeadRead::TooLarge) co_return co_await refuse_head(server, conn, kHeadTooLarge431);
    if (read->head == HeadRead::Cut) co_return co_await refuse_head(server, conn, kPlain400);
    if (read->head == HeadRead::Complete && !head_well_formed(read->bytes))
        co_return co_await refuse_head(server, conn, kPlain400);
    if (!body_fits(read->bytes, kReadBuffer))
        co_return co_await refuse_head(server, conn, kContentTooLarge413);
    ProxyRequest req;
    parse_request(req, read->bytes);
    req.peer_ip = std::move(peer_ip);
    req.peer_text = std::move(peer_text);
    req.sessions = std::move(sessions);
    req.server = &server;
    // Two Host headers leave it open which one a check read: refused as HTTP
    // asks, before any route looks at either.
    if (header_count(req.text, "host") > 1) co_return co_await conn.write_all(kPlain400);
    // The redacted line is only made when it is written.
    if (core::log_enabled(core::LogLevel::Debug, kProxyTarget))
        VLOG_DEBUG(kProxyTarget, "[Proxy] {} → {}", req.peer_text,
                   core::log_field(core::redact_stream_tokens(req.request_line)));

    const auto m = req.method;
    const auto p = req.path;
    const LocalRoutes& routes = server.peers.routes;
    if (m == "POST") {
        if (p == "/api/register-file")
            co_return co_await guarded(conn, req, routes.register_file,
                                       [&](RegisterFileRoute& r) { return r.serve(conn, req); });
        if (p == "/api/transport/invoke") {
            if (!is_allowed_host_header(header_value(req.text, "host").value_or(""),
                                        recorded_tunnel_address(req)))
                co_return co_await conn.write_all(api_refusal_answer(req, ApiRefusal::HostNotAllowed));
            co_return co_await answer_with(
                conn, routes.transport_invoke, [&](TransportInvokeRoute& r) { return r.serve(conn, req); },
                kPlain404);
        }
        if (p == "/instance/yield-canonical") {
            // Only the other process of this machine may ask for the hand-over.
            if (!is_loopback_peer(req.peer_ip)) co_return co_await conn.write_all(kPlain403);
            VLOG_INFO(kProxyTarget,
                      "[InstanceGuard] yield-canonical requested — this process keeps its listener; "
                      "requester binds "
                      "fallback");
            co_return co_await conn.write_all(yield_answer());
        }
        if (p == "/api/catalog/scan-skips/retry")
            co_return co_await guarded(conn, req, routes.maintenance, [&](LibraryMaintenanceRoutes& r) {
                return r.retry_scan_skip(conn, req);
            });
        if (p == "/api/catalog/scan-skips/retry-all")
            co_return co_await guarded(conn, req, routes.maintenance, [&](LibraryMaintenanceRoutes& r) {
                return r.retry_all_scan_skips(conn, req);
            });
        if (p == "/api/local-library/evict-enrichment-covers")
            co_return co_await guarded(conn, req, routes.maintenance, [&](LibraryMaintenanceRoutes& r) {
                return r.evict_enrichment_covers(conn, req);
            });
    }
    bool api_unhandled = false;
    if (m == "GET") {
        if (p == "/instance") {
            if (!is_loopback_peer(req.peer_ip)) co_return co_await conn.write_all(kPlain403);
            co_return co_await conn.write_all(instance_answer(server));
        }
        if (p == "/health") co_return co_await conn.write_all(kHealthAnswer);
        if (p.starts_with("/api/")) {
            if (auto refusal = check_local_api_access(req); refusal != ApiRefusal::None)
                co_return co_await conn.write_all(api_refusal_answer(req, refusal));
            if (auto st = co_await catalog_get(conn, req, routes.catalog)) co_return std::move(*st);
            api_unhandled = true;
        }
    }
    if (!api_unhandled && m == "OPTIONS" && p == "/api/transport/invoke") {
        co_return co_await conn.write_all(preflight_answer(server));
    }
    if (m == "OPTIONS" && is_guarded_path(p)) co_return co_await conn.write_all(api_preflight_answer(req));
    const bool art = p.starts_with("/artwork/") || p.starts_with("/thumb/") || p.starts_with("/cover/");
    if (art) {
        auto refusal = check_local_api_access(req);
        // A renderer's cover URL is signed instead of carrying the token.
        if (refusal == ApiRefusal::MissingToken && p.starts_with("/cover/") &&
            req.server->keys.verify_cover_signature(route_key(p, "/cover/"),
                                                    query_param(req.query, "sig").value_or(""),
                                                    query_param(req.query, "exp").value_or("")))
            refusal = ApiRefusal::None;
        if (refusal != ApiRefusal::None) co_return co_await conn.write_all(api_refusal_answer(req, refusal));
    }
    if (p.starts_with("/artwork/")) {
        if (auto key = route_key(p, "/artwork/"); !key.empty())
            co_return co_await answer_with(
                conn, routes.artwork, [&](ArtworkRoutes& r) { return r.artwork(conn, req, key); }, kPlain404);
    }
    if (p.starts_with("/thumb/")) {
        auto key = route_key(p, "/thumb/");
        if (!is_thumb_key(key)) co_return co_await conn.write_all(kNoStore404);
        co_return co_await answer_with(
            conn, routes.artwork, [&](ArtworkRoutes& r) { return r.thumbnail(conn, req, key); }, kNoStore404);
    }
    if (p.starts_with("/cover/")) {
        if (auto key = route_key(p, "/cover/"); !key.empty())
            co_return co_await answer_with(
                conn, routes.artwork, [&](ArtworkRoutes& r) { return r.artwork(conn, req, key); }, kPlain404);
    }
    if (auto at = p.rfind("/stream/"); at != std::string_view::npos && at + 8 < p.size())
        co_return co_await serve_stream_route(conn, req);
    co_return co_await conn.write_all(kPlain404);
}

}  // namespace velmora::proxy
