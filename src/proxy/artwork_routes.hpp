#pragma once
// The artwork routes: /cover/<key> and /artwork/<key> (full resolution, or
// the thumbnail with size=thumb) and /thumb/<16 hex>. Artwork never changes
// under its hash, so every image carries an entity tag and a one-year
// immutable cache line, and a client that holds it gets 304.
//
// Made by the owner of the artwork caches and lent to the server
// (LocalRoutes); the source must outlive the server's stop(). Lookups are blocking and run
// on the runtime's blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/routes.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::proxy {

struct CoverBytes {
    std::vector<std::uint8_t> bytes;
    std::string format;  // "jpg", "jpeg", "png", "webp", …
};

// The artwork caches as the routes read them. Blocking.
class ArtworkSource {
  public:
    virtual ~ArtworkSource() = default;
    virtual std::optional<CoverBytes> serve_cover_for_proxy(const std::string& key, bool thumbnail) = 0;
    // `hash`: 16 lower-case hex characters.
    virtual std::optional<std::vector<std::uint8_t>> lookup_thumbnail_for_proxy(const std::string& hash,
                                                                                std::string_view source) = 0;
    virtual std::optional<std::string> album_cover_hash(const std::string& key) = 0;
};

std::optional<std::string> query_param(std::string_view query, std::string_view name);
std::string_view cover_content_type(std::string_view format) noexcept;

class ArtworkRoutes {
  public:
    ArtworkRoutes(ArtworkSource& source, core::Runtime& runtime) : source_(source), runtime_(runtime) {}
    // /artwork/<key> and /cover/<key> (size=thumb: the thumbnail).
    RouteAnswer artwork(ProxyConnection& conn, const ProxyRequest& req, std::string_view key);
    // /thumb/<16 hex>; false when no thumbnail exists.
    RouteAnswer thumbnail(ProxyConnection& conn, const ProxyRequest& req, std::string_view key);

  private:
    ArtworkSource& source_;
    core::Runtime& runtime_;
};

}  // namespace velmora::proxy
