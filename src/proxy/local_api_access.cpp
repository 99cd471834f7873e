/*
 * Decides whether a local API request is admitted and builds the refusal and preflight answers.
 * The check goes from the Host header to the bearer token and stops at the first failure, and its
 * result selects the answer text. Header lookups share one line scanner that stops at the blank
 * line. Nothing is stored here: the tunnel address, keys and permitted origins are read from the
 * request's server.
 */
#include "proxy/local_api_access.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/core.h>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "platform/netif/netif.hpp"
#include "proxy/connection.hpp"
#include "proxy/tokens.hpp"

namespace velmora::proxy {
namespace {

using core::trim;

std::string lower(std::string_view s) {
    return core::ascii_lower(s);
}

// "host[:port]" or "[v6]:port" without the port, lower-cased.
std::string host_without_port(std::string_view h) {
    h = trim(h);
    if (h.starts_with('[')) {
        auto end = h.find(']');
        // The brackets stay, so "[::1]:8080" becomes "[::1]", the form the Host check compares
        // with. Without a closing bracket the result is empty, which callers take as no host.
        return end == std::string_view::npos ? std::string() : lower(h.substr(0, end + 1));
    }
    if (auto colon = h.find(':'); colon != std::string_view::npos) {
        // More than one colon: a bare IPv6 literal, which a Host header never is.
        if (h.find(':', colon + 1) != std::string_view::npos) return std::string();
        h = h.substr(0, colon);
    }
    return lower(h);
}

std::optional<std::string> url_host(std::string_view url) {
    url = trim(url);
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    auto host = host_without_port(rest);
    if (host.empty()) return std::nullopt;
    return host;
}

bool is_local_address(std::string_view host) {
    auto ip = platform::netif::parse_ipv4(host);
    if (!ip) return false;
    if ((*ip >> 24) == 127) return true;
    auto adapters = platform::netif::list_adapters();
    // If the adapters cannot be listed, the address counts as foreign and the request is refused.
    if (!adapters) return false;
    for (const auto& a : *adapters)
        for (const auto& addr : a.ipv4)
            if (addr.addr == *ip) return true;
    return false;
}

}  // namespace

std::optional<std::string> recorded_tunnel_address(const ProxyRequest& req) {
    if (!req.server) return std::nullopt;
    std::shared_ptr<TunnelUrlSlot> slot;
    {
        // The server's mutex covers only the copy of the shared pointer. The copy keeps the slot
        // alive while its own lock is taken below, so the two locks are never held together here.
        std::lock_guard lk(req.server->state_mutex);
        slot = req.server->tunnel;
    }
    if (!slot) return std::nullopt;
    auto lk = slot->lock_or_error();
    if (!lk) return std::nullopt;
    return **lk;
}

namespace {

std::string json_answer(int status, std::string_view reason, const std::string& origin,
                        const core::Json& body) {
    // Serialized first because Content-Length needs the size of the finished text in bytes. Vary
    // tells caches that the answer depends on the request's Origin.
    std::string text = core::dump_compact(body);
    return fmt::format(
        "HTTP/1.1 {} {}\r\nAccess-Control-Allow-Origin: {}\r\nVary: Origin\r\nContent-Type: "
        "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        status, reason, origin, text.size(), text);
}

}  // namespace

namespace {
// Calls `take` with the value of each head line named `name` (any case)
// until it answers false; the body is never searched.
template <class Take>
void each_header(std::string_view text, std::string_view name, Take take) {
    // The colon is part of the match, so "host" does not match a line starting "hostname:".
    const std::string want = lower(name) + ":";
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // Advanced before the line is examined; a last line without a newline moves the position
        // to the end and finishes the loop.
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // end of the head
        if (line.size() >= want.size() && lower(line.substr(0, want.size())) == want &&
            !take(trim(line.substr(want.size()))))
            return;
    }
}
}  // namespace

std::optional<std::string> header_value(std::string_view text, std::string_view name) {
    std::optional<std::string> found;
    each_header(text, name, [&](std::string_view v) {
        found = std::string(v);
        // Stops at the first match. A header that is present but blank therefore gives an empty
        // string, not nullopt.
        return false;
    });
    return found;
}

std::size_t header_count(std::string_view text, std::string_view name) {
    std::size_t count = 0;
    each_header(text, name, [&](std::string_view) {
        ++count;
        return true;
    });
    return count;
}

bool is_allowed_host_header(std::string_view host_header, const std::optional<std::string>& tunnel_url) {
    const std::string host = host_without_port(host_header);
    // Covers a blank header as well as the malformed forms host_without_port rejects.
    if (host.empty()) return false;
    if (host == "localhost" || host == "[::1]") return true;
    if (tunnel_url) {
        if (auto t = url_host(*tunnel_url); t && *t == host) return true;
    }
    // Tried last because it may have to enumerate the network adapters.
    return is_local_address(host);
}

ApiRefusal check_local_api_access(const ProxyRequest& req) {
    // Only the head is searched: a body line must not stand in for a header.
    auto host = header_value(req.text, "host");
    if (!host || !is_allowed_host_header(*host, recorded_tunnel_address(req)))
        return ApiRefusal::HostNotAllowed;
    std::string_view head = req.text;
    // The body must be a view into the request text, since the pointer difference is the length of
    // the head. With a body starting at byte 120, the token is searched in the first 120 bytes
    // only.
    if (!req.body.empty()) head = head.substr(0, static_cast<std::size_t>(req.body.data() - req.text.data()));
    auto token = parse_bearer_token(head);
    if (!token) return ApiRefusal::MissingToken;
    if (!req.server || !req.server->keys.verify_transport_session_token(*token))
        return ApiRefusal::InvalidToken;
    return ApiRefusal::None;
}

std::string answer_origin(const ProxyRequest& req) {
    const auto& cfg = req.server->config;
    if (auto origin = header_value(req.text, "origin")) {
        // Compared byte for byte, so a different case or a trailing slash falls back to the web
        // application's origin.
        if (*origin == cfg.web_app_origin ||
            std::ranges::find(cfg.page_origins, *origin) != cfg.page_origins.end())
            return *origin;
    }
    return cfg.web_app_origin;
}

std::string api_refusal_answer(const ProxyRequest& req, ApiRefusal r) {
    const std::string origin = answer_origin(req);
    switch (r) {
        case ApiRefusal::HostNotAllowed:
            return json_answer(403, "Forbidden", origin,
                               core::Json{{"error", "host not allowed"}, {"ok", false}});
        case ApiRefusal::MissingToken:
            return json_answer(401, "Unauthorized", origin,
                               core::Json{{"error", "missing bearer token"}, {"ok", false}});
        // Both leave the switch and get the 401 below.
        case ApiRefusal::InvalidToken:
        case ApiRefusal::None:
            break;
    }
    return json_answer(401, "Unauthorized", origin,
                       core::Json{{"error", "invalid bearer token"}, {"ok", false}});
}

// Authorization must be among the allowed headers, or a browser would not send the bearer token
// across origins.
std::string api_preflight_answer(const ProxyRequest& req) {
    return fmt::format(
        "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: {}\r\nVary: "
        "Origin\r\nAccess-Control-Allow-Methods: "
        "GET, POST, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type, Authorization, If-None-Match\r\n"
        "Content-Length: 0\r\nConnection: close\r\n\r\n",
        answer_origin(req));
}

}  // namespace velmora::proxy
