#pragma once
// Internal: the socket-backed connection and the route entry points. Only
// the proxy's own .cpp files include this (it pulls in Asio).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/routes.hpp"
#include "proxy/sessions.hpp"

namespace velmora::proxy {

class SocketConnection final : public ProxyConnection {
  public:
    explicit SocketConnection(boost::asio::ip::tcp::socket s) : socket_(std::move(s)) {}
    boost::asio::awaitable<core::Status> write_all(std::string_view bytes) override;
    boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }
    // Set when a route took the socket over (the relay thread).
    bool released = false;
    // Counts this connection as open while held (moved to a relay thread).
    std::shared_ptr<void> token;

  private:
    boost::asio::ip::tcp::socket socket_;
};

core::Error io_error(const boost::system::error_code& ec);

boost::asio::awaitable<core::Status> route_proxy_request(SocketConnection& conn, std::string peer_ip,
                                                         std::string peer_text,
                                                         std::shared_ptr<ProxySessions> sessions);
boost::asio::awaitable<core::Status> serve_stream_route(SocketConnection& conn, const ProxyRequest& req);

struct LocalFileRequest {
    std::string session_id;
    std::string path;
    std::optional<std::string> range;
    std::optional<std::string> content_type;
    StreamConsumer consumer = StreamConsumer::Network;
    std::optional<TranscodeKind> transcode;
    bool head_only = false;
};
boost::asio::awaitable<core::Status> serve_local_file_stream(SocketConnection& conn,
                                                             const LocalFileRequest& req);

class MultizoneBuffer;
// Hands the socket to a thread that serves it from the shared group buffer.
void start_multizone_client(SocketConnection& conn, const ProxyRequest& req, std::string session_id,
                            std::shared_ptr<MultizoneBuffer> buffer);

// Hands the socket to a relay thread; the connection task ends at once.
void start_relay(SocketConnection& conn, const ProxyRequest& req, std::string session_id,
                 ProxySession session, std::optional<std::string> range, bool head_only);

}  // namespace velmora::proxy
