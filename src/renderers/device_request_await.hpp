#pragma once
// device_request awaited on a shared HttpMulti: the caller holds no thread
// while the device answers. Include only from .cpp files (pulls in Asio).
#include <boost/asio/awaitable.hpp>

#include "core/http_await.hpp"
#include "renderers/device_request.hpp"

namespace velmora::renderers {

// `req` must outlive the await.
inline boost::asio::awaitable<core::Result<core::HttpResponse>> device_request(core::HttpMulti& http,
                                                                               const DeviceUrl& url,
                                                                               const DeviceRequest& req) {
    auto sent = device_http_request(url, req);
    if (!sent) co_return std::unexpected(sent.error());
    co_return co_await core::http_request(http, *sent);
}

}  // namespace velmora::renderers
