#pragma once
// A scripted HTTP/1.1 server on loopback for fakes (cloud endpoints, device
// HTTP APIs, redirect and timeout scenarios).
//
//   test::HttpServer srv;                       // 127.0.0.1, ephemeral port
//   srv.route("GET", "/api/status", [](const test::HttpServerRequest& r) {
//       return test::HttpServerResponse::json(200, R"({"ok":true})");
//   });
//   srv.route_prefix("*", "/files/", handler);  // any method, path prefix
//   auto url = srv.url("/api/status");          // "http://127.0.0.1:<port>/api/status"
//   ... exercise the code under test ...
//   EXPECT_EQ(srv.requests().at(0).header("authorization"), "Bearer x");
//
// Routing: exact routes first, then the longest matching prefix route, then
// the fallback (404 "not found" unless set). Method "*" matches any method.
// Routes may be added or replaced while the server runs.
//
// Every request is recorded before its handler runs. Each connection is
// served on its own thread (keep-alive honoured), so a stalled or delayed
// answer never blocks other clients. The destructor (or stop()) wakes every
// delayed or stalled answer, closes all connections and joins the threads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::test {

using HttpServerHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpServerRequest {
    std::string method;         // "GET"
    std::string target;         // "/a/b?x=1" as sent
    std::string path;           // "/a/b" (not percent-decoded)
    std::string query;          // "x=1" (empty when none)
    HttpServerHeaders headers;  // names as sent
    std::string body;           // Content-Length or chunked body, decoded
    std::string peer_address;   // "127.0.0.1"
    std::uint16_t peer_port = 0;

    // Case-insensitive lookup (first header with that name).
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpServerResponse {
    int status = 200;
    std::string reason;         // empty: the standard phrase for status
    HttpServerHeaders headers;  // Content-Length is added unless given or chunked
    std::string body;
    // Wait this long before answering (cut short when the server stops).
    std::chrono::milliseconds delay{0};
    // Send the status line and headers, then hang until the server stops.
    bool stall = false;
    // Send the body with chunked transfer coding, in pieces of chunk_size
    // bytes (0: one chunk), waiting chunk_delay between pieces.
    bool chunked = false;
    std::size_t chunk_size = 0;
    std::chrono::milliseconds chunk_delay{0};
    // Close the connection after this answer.
    bool close = false;
    // Close the connection without answering at all (a peer that drops the request).
    bool drop = false;
    // Announce this Content-Length instead of the body's size (a peer that
    // ends early); the connection is closed after the body.
    std::optional<std::size_t> declared_length;

    static HttpServerResponse text(int status, std::string body,
                                   std::string content_type = "text/plain; charset=utf-8");
    static HttpServerResponse json(int status, std::string body);
    static HttpServerResponse redirect(int status, std::string location);
    // A file's bytes as a file server serves them: 200 with
    // "Accept-Ranges: bytes", or for "Range: bytes=a-b" / "a-" / "-n" the
    // 206 slice with its Content-Range (416 when it lies beyond the end).
    static HttpServerResponse file(const HttpServerRequest& request, std::string_view bytes,
                                   std::string content_type);
};

class HttpServer {
  public:
    using Handler = std::function<HttpServerResponse(const HttpServerRequest&)>;

    struct Options {
        std::string address = "127.0.0.1";  // numeric IPv4 or IPv6 address
        std::uint16_t port = 0;             // 0: ephemeral
    };

    HttpServer();  // 127.0.0.1, ephemeral port; starts serving at once
    explicit HttpServer(Options options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void route(std::string method, std::string path, Handler handler);
    void route_prefix(std::string method, std::string prefix, Handler handler);
    void fallback(Handler handler);

    std::uint16_t port() const noexcept;
    const std::string& address() const noexcept;
    // "http://127.0.0.1:<port>" ("http://[::1]:<port>" for IPv6).
    std::string base_url() const;
    // base_url() + path_and_query.
    std::string url(std::string_view path_and_query) const;

    std::vector<HttpServerRequest> requests() const;
    std::size_t request_count() const;
    void clear_requests();
    // Waits until at least n requests were recorded; false on timeout.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

    // Stops accepting, wakes stalled answers, closes connections, joins.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::test
