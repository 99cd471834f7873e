#pragma once
// Awaits one request of an HttpMulti and resumes on the caller's executor:
// the coroutine holds no thread while the peer takes its time. Include only
// from .cpp files (pulls in Asio).
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http_multi.hpp"

namespace velmora::core {

// `req` must outlive the await (the multi sends a copy).
inline boost::asio::awaitable<Result<HttpResponse>> http_request(HttpMulti& multi, const HttpRequest& req) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    std::optional<Result<HttpResponse>> out;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
            // The tracked executor keeps the caller's context running while
            // the request is away.
            auto home = asio::prefer(ex, asio::execution::outstanding_work.tracked);
            multi.submit(req, [&out, home, handler = std::move(handler)](Result<HttpResponse> r) mutable {
                out.emplace(std::move(r));
                asio::post(home, std::move(handler));
            });
        },
        asio::use_awaitable);
    co_return std::move(*out);
}

}  // namespace velmora::core
