/*
 * Answers artwork requests from a source whose blocking lookups run on the blocking pool, so the
 * connection's task only waits. Each route looks the image up first and then hands the bytes and a
 * tag to one shared writer, which chooses between 304 and the full image. The boolean result tells
 * the router whether an answer was written; an error means that writing failed.
 */
#include "proxy/artwork_routes.hpp"

#include <fmt/core.h>

#include "core/blocking_call.hpp"
#include "proxy/local_api_access.hpp"

namespace velmora::proxy {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kCacheControl = "public, max-age=31536000, immutable";

std::string strip_quotes(std::string_view v) {
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
}

bool not_modified(const ProxyRequest& req, std::string_view tag_source) {
    auto inm = header_value(req.text, "if-none-match");
    return inm && strip_quotes(*inm) == tag_source;
}

// Turns the outcome of a write into a route's result. True means the request was answered, also
// when the answer was a 404 or 304.
asio::awaitable<core::Result<bool>> written(core::Status st) {
    if (!st) co_return std::unexpected(st.error());
    co_return true;
}

asio::awaitable<core::Result<bool>> write_image(ProxyConnection& conn, const ProxyRequest& req,
                                                std::string_view tag_source, std::string_view content_type,
                                                const std::vector<std::uint8_t>& bytes) {
    // The allowed origin is worked out per request, which is why both answers carry Vary: Origin:
    // a cache must not reuse one origin's answer for another.
    const std::string origin = answer_origin(req);
    if (not_modified(req, tag_source))
        co_return co_await written(co_await conn.write_all(fmt::format(
            "HTTP/1.1 304 Not Modified\r\nETag: \"{}\"\r\nCache-Control: {}\r\nAccess-Control-Allow-Origin: "
            "{}\r\nVary: Origin\r\nConnection: close\r\n\r\n",
            tag_source, kCacheControl, origin)));
    std::string head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: {}\r\nETag: "
        "\"{}\"\r\nAccess-Control-Allow-Origin: {}\r\nVary: Origin\r\nConnection: close\r\n\r\n",
        content_type, bytes.size(), kCacheControl, tag_source, origin);
    if (auto st = co_await conn.write_all(head); !st) co_return std::unexpected(st.error());
    co_return co_await written(
        co_await conn.write_all(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

}  // namespace

// The first match wins and the value is returned as sent, without percent-decoding. A piece
// without an equals sign is skipped, while "size=" yields an empty string rather than nothing.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    std::size_t pos = 0;
    while (!query.empty() && pos <= query.size()) {
        auto amp = query.find('&', pos);
        std::string_view piece =
            query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        // After the last piece the position goes one past the end, which stops the loop before
        // substr could throw. In "a=1&size=thumb" the first piece ends at 3 and the next starts at
        // 4.
        pos = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        if (piece.substr(0, eq) == name) return std::string(piece.substr(eq + 1));
    }
    return std::nullopt;
}

// The comparison is case-sensitive, and an unknown format is sent as plain bytes instead of being
// labelled as an image type it may not be.
std::string_view cover_content_type(std::string_view format) noexcept {
    if (format == "jpeg" || format == "jpg") return "image/jpeg";
    if (format == "png") return "image/png";
    if (format == "webp") return "image/webp";
    return "application/octet-stream";
}

RouteAnswer ArtworkRoutes::artwork(ProxyConnection& conn, const ProxyRequest& req,
                                   std::string_view key_view) {
    // The lookups take a std::string by reference, so this copy lives in the coroutine's frame
    // while a pool thread uses it.
    const std::string key(key_view);
    const bool thumb = query_param(req.query, "size") == "thumb";
    auto cover =
        co_await core::on_blocking_pool(runtime_, [&] { return source_.serve_cover_for_proxy(key, thumb); });
    // A missing thumbnail gets the no-store answer, so a cached miss does not hide one that
    // appears later.
    if (!cover) co_return co_await written(co_await conn.write_all(thumb ? kNoStore404 : kPlain404));
    if (thumb) co_return co_await write_image(conn, req, key, "image/jpeg", cover->bytes);
    // The cover is looked up first: a tag for an image that is gone gets 404.
    auto hash = co_await core::on_blocking_pool(runtime_, [&] { return source_.album_cover_hash(key); });
    // Without a cover hash the key serves as the tag. A client holding the image under the other
    // tag simply receives the bytes again.
    const std::string tag_source = hash.value_or(key);
    co_return co_await write_image(conn, req, tag_source, cover_content_type(cover->format), cover->bytes);
}

// Unlike the cover route, a miss writes nothing here; returning false is valid only because no
// byte has gone out yet.
RouteAnswer ArtworkRoutes::thumbnail(ProxyConnection& conn, const ProxyRequest& req,
                                     std::string_view key_view) {
    const std::string key(key_view);
    auto bytes = co_await core::on_blocking_pool(
        runtime_, [&] { return source_.lookup_thumbnail_for_proxy(key, "http"); });
    if (!bytes) co_return false;  // the router answers the no-store 404
    co_return co_await write_image(conn, req, key, "image/jpeg", *bytes);
}

}  // namespace velmora::proxy
