#pragma once
// Awaits a blocking call run on the runtime's blocking pool, then resumes on
// the caller's executor: SQLite, files and curl never hold a network thread.
// Include only from .cpp files (pulls in Asio).
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"

namespace velmora::core {

// An exception leaving fn is rethrown in the awaiting coroutine.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(Runtime& runtime, F fn) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F&>;
    auto ex = co_await asio::this_coro::executor;
    R out = co_await asio::co_spawn(
        runtime.blocking(), [&]() -> asio::awaitable<R> { co_return fn(); }, asio::use_awaitable);
    co_await asio::post(ex, asio::use_awaitable);
    co_return out;
}

}  // namespace velmora::core
