#pragma once
// What the local server's routes share: the connection they write to, the
// parsed request, the route groups the server is built with (LocalRoutes)
// and the common wire forms. A group the program does not have is answered
// as an unknown route.
#include <cstdint>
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
    // `head` then `body`, as one write where the connection can.
    virtual boost::asio::awaitable<core::Status> write_parts(std::string_view head, std::string_view body);
    // The same where `body_file` (a descriptor; -1: none) holds the body's
    // bytes from its start: the connection may send them from the file.
    virtual boost::asio::awaitable<core::Status> write_parts_from(std::string_view head,
                                                                  std::string_view body, int body_file);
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

// A route's answer: true once it wrote one, false when it has none for the
// request (the router then answers 404).
using RouteAnswer = boost::asio::awaitable<core::Result<bool>>;

class RegisterFileRoute;
class TransportInvokeRoute;
class LibraryMaintenanceRoutes;
class CatalogRoutes;
class ArtworkRoutes;

// The route groups of one server, lent by its owner (they must outlive the
// server's stop()); none: the group's paths are unknown routes.
struct LocalRoutes {
    RegisterFileRoute* register_file = nullptr;        // POST /api/register-file
    TransportInvokeRoute* transport_invoke = nullptr;  // POST /api/transport/invoke
    LibraryMaintenanceRoutes* maintenance = nullptr;   // POST scan-skip retries, cover eviction
    CatalogRoutes* catalog = nullptr;                  // GET /api/health, /api/catalog/...
    ArtworkRoutes* artwork = nullptr;                  // /artwork/, /cover/, /thumb/
};

inline constexpr std::string_view kPlain404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kNoStore404 =
    "HTTP/1.1 404 Not Found\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kPlain403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kPlain400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
// A head that does not end within the read buffer.
inline constexpr std::string_view kHeadTooLarge431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// A body announced larger than the read buffer leaves beside the head.
inline constexpr std::string_view kContentTooLarge413 =
    "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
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
// until the write ends), which `text_file` may also hold (see write_parts_from).
boost::asio::awaitable<core::Status> write_json_text(ProxyConnection& conn, std::uint16_t status,
                                                     std::string_view reason, std::string_view text,
                                                     std::string_view origin, int text_file = -1);
// The same for a record with declared member order.
boost::asio::awaitable<core::Status> write_json_response(ProxyConnection& conn, std::uint16_t status,
                                                         std::string_view reason,
                                                         const core::OrderedJson& body,
                                                         std::string_view origin);

// Whether the peer is this machine (127.0.0.0/8, ::1, ::ffff:127.x).
bool is_loopback_peer(std::string_view peer_ip) noexcept;

}  // namespace velmora::proxy
