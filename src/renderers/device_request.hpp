#pragma once
// The one way the program talks to a device: every HTTP request to a
// renderer or player (SOAP, descriptions, probes, keep-alives, BluOS
// commands) is sent here, to a checked DeviceUrl, never to text. The peer
// rules are applied here, once: the host as written must be one a peer may
// have, and the request carries peer_connect_policy(), which judges the
// address actually connected to. Blocking form: run it on the blocking pool;
// the awaited form is in device_request_await.hpp.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "core/error.hpp"
#include "core/http_client.hpp"
#include "renderers/device_url.hpp"

namespace velmora::renderers {

// What a device request sends besides its URL.
struct DeviceRequest {
    std::string method = "GET";
    core::HttpHeaders headers;
    std::string body;
    std::chrono::milliseconds timeout{3000};  // whole request, connecting included
    std::size_t max_body = 1024 * 1024;
    std::function<bool()> cancelled;  // polled; true aborts with "cancelled"
};

// The answer, or the HTTP client's error; a host a peer may not have is
// refused with "request refused: peer address not allowed (<host>)" (code
// refused) and nothing is sent.
core::Result<core::HttpResponse> device_request(const DeviceUrl& url, const DeviceRequest& req);

// The HTTP request device_request sends, refused as it refuses.
core::Result<core::HttpRequest> device_http_request(const DeviceUrl& url, const DeviceRequest& req);

}  // namespace velmora::renderers
