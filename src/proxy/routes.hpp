#pragma once
// The local server's route slots: later routes (file registration,
// transport invocation, scan-skip retries, cover eviction, catalog API,
// artwork, thumbnails) register their handlers on the server object
// (LocalServer::register_route). An unregistered slot is answered as an
// unknown route. Also the shared wire forms of the routes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "proxy/server.hpp"

namespace velmora::proxy {

struct ServerState;

// One client connection; routes only write to it. Writes are write-all.
class ProxyConnection {
  public:
    virtual ~ProxyConnection() = default;
    virtual boost::asio::awaitable<core::Status> write_all(std::string_view bytes) = 0;
};

// One request, parsed once; views point into `text`.
struct ProxyRequest {
    std::string text;  // everything read (head and body)
    std::string_view request_line, method, target, path, query, body;
    std::string peer_ip;    // address only
    std::string peer_text;  // address:port
    std::shared_ptr<ProxySessions> sessions;
    // The server that took the request; routes reach its configuration and
    // hand taken-over sockets to its threads.
    ServerState* server = nullptr;
};

enum class RouteSlot {
    RegisterFile,           // POST /api/register-file
    TransportInvoke,        // POST /api/transport/invoke
    ScanSkipRetry,          // POST /api/catalog/scan-skips/retry
    ScanSkipRetryAll,       // POST /api/catalog/scan-skips/retry-all
    EvictEnrichmentCovers,  // POST /api/local-library/evict-enrichment-covers
    CatalogApi,             // GET /api/...; answers false when it did not handle the request
    Artwork,                // /artwork/<key>, /cover/<key>
    Thumbnail,              // /thumb/<16 hex>; answers false when no thumbnail exists
};
// `key` is the artwork or thumbnail key (empty for the other slots). The
// result is whether the handler answered.
using RouteHandler = std::function<boost::asio::awaitable<core::Result<bool>>(
    ProxyConnection& conn, const ProxyRequest& request, std::string_view key)>;

inline constexpr std::string_view kPlain404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kNoStore404 =
    "HTTP/1.1 404 Not Found\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kPlain403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kPlain400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kPlain503 = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kPlain502 = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kHealthAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

std::string local_json_200(const core::Json& body);
// A JSON answer allowed to `origin` (one of the application's own).
boost::asio::awaitable<core::Status> write_json_response(ProxyConnection& conn, std::uint16_t status,
                                                         std::string_view reason, const core::Json& body,
                                                         std::string_view origin);
// The same for a body already rendered as JSON text (kept alive by the caller
// until the write ends).
boost::asio::awaitable<core::Status> write_json_text(ProxyConnection& conn, std::uint16_t status,
                                                     std::string_view reason, std::string_view text,
                                                     std::string_view origin);
// The same for a record with declared member order.
boost::asio::awaitable<core::Status> write_json_response(ProxyConnection& conn, std::uint16_t status,
                                                         std::string_view reason,
                                                         const core::OrderedJson& body,
                                                         std::string_view origin);

// Whether the peer is this machine (127.0.0.0/8, ::1, ::ffff:127.x).
bool is_loopback_peer(std::string_view peer_ip) noexcept;

}  // namespace velmora::proxy
