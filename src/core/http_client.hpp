#pragma once
// Outbound HTTP on libcurl. Blocking: call from the blocking pool or a worker
// thread. TLS verification is always on; redirects are off unless asked and
// then capped and kept on http(s). Error texts (Error::message) are the ones
// callers quote: "error sending request", "timed out", "connection refused",
// "dns error", "body too large", "cancelled", "error decoding response body".
// Error::code carries a snake_case kind: send, timeout (before the answer's
// head), connect_timeout (connect phase), body_timeout (while reading the
// body), connect, dns, tls, body_too_large, cancelled, decode; also builder
// (unusable URL), redirect (too many, or to another scheme) and body (the body
// broke off). Callers decide on the code, never on the text.
//
// The texts (URLs in them pass through redact_url):
//   "error sending request for url (<url>): error trying to connect: tcp connect error: Connection refused
//   (os error 111)" "error sending request for url (<url>): error trying to connect: dns error: failed to
//   lookup address information: ..." "error sending request for url (<url>): error trying to connect:
//   operation timed out"   (connect phase) "error sending request for url (<url>): error trying to connect:
//   <TLS failure>" "error sending request for url (<url>): operation timed out"     (before the answer's
//   head) "error sending request for url (<url>): connection error: <detail>" "request or response body
//   error: operation timed out"            (while reading the body) "request or response body error: body too
//   large" "request or response body error: error reading a body from connection: <detail>" "error following
//   redirect for url (<url>): too many redirects" "builder error: relative URL without a base", "builder
//   error: URL scheme is not allowed" "builder error: invalid header value"   (a control byte in a header
//   name or value) "request refused: peer address not allowed (<address>)"            (connect policy, code
//   refused) "cancelled"
// An HTTP error status is an answer, not an error. Text bodies (text/*, JSON,
// XML, or any body with a charset) are decoded by their charset (Latin-1 and
// ASCII labels as windows-1252), UTF-8 when none is named; undecodable bytes
// become U+FFFD.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

struct sockaddr;

namespace velmora::core {

// Judges every address curl is about to connect to (after name resolution,
// for redirects too), so a request cannot reach an address the caller must
// not talk to whatever spelling of the host the URL used.
class ConnectPolicy {
  public:
    virtual ~ConnectPolicy() = default;
    virtual bool allowed(const sockaddr& address) const noexcept = 0;
};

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
    int max_redirects = 0;                          // 0 = redirects not followed
    std::size_t max_body = 16 * 1024 * 1024;        // larger bodies fail with body_too_large
    bool decode_text = true;                        // convert text bodies to UTF-8 by their charset
    std::string ca_file;                            // extra CA bundle (tests)
    std::function<bool()> cancelled;                // polled; true aborts with "cancelled"
    const ConnectPolicy* connect_policy = nullptr;  // none: every address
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

// Any of the three time-outs.
bool is_timeout(const Error& e);
// A failure once the answer's head came: the body broke off, ran over the cap
// or timed out ("request or response body error: ...").
bool is_body_error(const Error& e);

// The body read as JSON (the reader of core/json.hpp); a body that does not
// parse fails with "error decoding response body: <reader error>", code decode.
Result<nlohmann::json> response_json(const HttpResponse& resp);

// Streaming: on_head is called once with status and headers (return false to
// stop), on_data with each chunk (return false to stop). Body cap does not apply.
struct HttpStreamHandlers {
    std::function<bool(int status, const HttpHeaders& headers)> on_head;
    std::function<bool(std::span<const char> chunk)> on_data;
};
Result<int> http_stream(const HttpRequest& req, const HttpStreamHandlers& handlers);

// Scheme, host and path of a URL (no query, no user info), for logs; the
// token of a signed stream path is redacted too.
std::string redact_url(std::string_view url);

// The numeric text of a socket address ("127.0.0.1", "::1"); "" for other families.
std::string address_text(const sockaddr& address);

}  // namespace velmora::core
