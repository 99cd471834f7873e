#pragma once
// Awaits a blocking call run on the runtime's blocking pool, then resumes on
// the caller's executor: SQLite, files and curl never hold a network thread.
// Include only from .cpp files (pulls in Asio).
#include <exception>
#include <optional>
#include <type_traits>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/elastic_pool.hpp"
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

// Awaits fn run on an elastic pool, then resumes on the caller's executor. An
// exception leaving fn is rethrown in the awaiting coroutine; a pool that is
// stopped drops the call and the coroutine with it.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_elastic_pool(ElasticPool& pool, F fn) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F&>;
    auto ex = co_await asio::this_coro::executor;
    std::optional<R> out;
    std::exception_ptr failure;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
            // The tracked executor keeps the caller's context running while
            // the call is away.
            auto home = asio::prefer(ex, asio::execution::outstanding_work.tracked);
            pool.submit([&, home, handler = std::move(handler)]() mutable {
                try {
                    out.emplace(fn());
                } catch (...) {
                    failure = std::current_exception();
                }
                asio::post(home, std::move(handler));
            });
        },
        asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*out);
}

}  // namespace velmora::core
