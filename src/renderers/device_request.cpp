/*
 * Turns a checked DeviceUrl and a DeviceRequest into an HTTP request, or a refusal before anything
 * is sent; the awaited form builds its request here too, so both refuse alike.
 */
#include "renderers/device_request.hpp"

#include "renderers/peer_policy.hpp"

namespace velmora::renderers {

core::Result<core::HttpRequest> device_http_request(const DeviceUrl& url, const DeviceRequest& req) {
    if (!peer_host_allowed(url.host()))
        return core::fail("request refused: peer address not allowed (" + url.host() + ")", "refused");
    core::HttpRequest out;
    out.method = req.method;
    out.url = url.text();
    out.headers = req.headers;
    out.body = req.body;
    out.timeout = req.timeout;
    out.connect_timeout = req.timeout;
    out.max_body = req.max_body;
    out.cancelled = req.cancelled;
    // A name passes the host check as text; this policy judges the address it resolves to.
    out.connect_policy = &peer_connect_policy();
    return out;
}

core::Result<core::HttpResponse> device_request(const DeviceUrl& url, const DeviceRequest& req) {
    auto sent = device_http_request(url, req);
    if (!sent) return std::unexpected(sent.error());
    return core::http_request(*sent);
}

}  // namespace velmora::renderers
