#pragma once
// Outbound HTTP on libcurl. Blocking: call from the blocking pool or a worker
// thread. TLS verification is always on; redirects are off unless asked and
// then capped and kept on http(s). Error texts (Error::message) are the ones
// callers quote: "error sending request", "timed out", "connection refused",
// "dns error", "body too large", "cancelled", "error decoding response body".
// Error::code carries a snake_case kind: send, timeout, connect, dns, tls,
// body_too_large, cancelled, decode.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace velmora::core {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds timeout{30000};  // whole request; 0 = none
    // Abort when fewer than low_speed_bytes/s arrive for low_speed_time (0 = off).
    long low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
    int max_redirects = 0;                     // 0 = redirects not followed
    std::size_t max_body = 16 * 1024 * 1024;   // larger bodies fail with body_too_large
    bool decode_text = true;                   // convert text bodies to UTF-8 by their charset
    std::string ca_file;                       // extra CA bundle (tests)
    std::function<bool()> cancelled;           // polled; true aborts with "cancelled"
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;  // names as received
    std::string body;
    std::string effective_url;
    // Case-insensitive lookup of the last header with that name.
    std::optional<std::string> header(std::string_view name) const;
};

Result<HttpResponse> http_request(const HttpRequest& req);

// Streaming: on_head is called once with status and headers (return false to
// stop), on_data with each chunk (return false to stop). Body cap does not apply.
struct HttpStreamHandlers {
    std::function<bool(int status, const HttpHeaders& headers)> on_head;
    std::function<bool(std::span<const char> chunk)> on_data;
};
Result<int> http_stream(const HttpRequest& req, const HttpStreamHandlers& handlers);

// Scheme, host and path of a URL (no query, no user info), for logs.
std::string redact_url(std::string_view url);

}  // namespace velmora::core
