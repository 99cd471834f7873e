#pragma once
// Runs fn on a pool and resumes on the connection's executor: a FIFO or a
// file on a hung share blocks a pool thread, never the network threads.
// Without a runtime (tests of a route alone) fn runs in place.
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"

namespace velmora::proxy {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_context(boost::asio::io_context* ctx, F fn) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F&>;
    if (!ctx) co_return fn();
    auto ex = co_await asio::this_coro::executor;
    R out = co_await asio::co_spawn(
        *ctx, [&]() -> asio::awaitable<R> { co_return fn(); }, asio::use_awaitable);
    co_await asio::post(ex, asio::use_awaitable);
    co_return out;
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(core::Runtime* runtime, F fn) {
    return on_context(runtime ? &runtime->blocking() : nullptr, std::move(fn));
}

}  // namespace velmora::proxy
