#pragma once
// Awaits a blocking call run on the runtime's blocking pool, then resumes on
// the caller's executor: SQLite, files and curl never hold a network thread.
// Include only from .cpp files (pulls in Asio).
//
// None of these helpers puts anything in the awaiting coroutine's
// cancellation slot. A co_spawn awaited there installs a handler that, when
// the caller is cancelled from its own executor, re-posts the emission to
// the spawned coroutine's executor; if the spawned coroutine ends first, its
// completion clears the slot and the late emission reads freed memory (and
// races the spawned coroutine on another thread). A call cancelled while it
// runs therefore finishes; the caller sees the cancellation as soon as it
// resumes.
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/elastic_pool.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace velmora::core {

// The completion token for awaiting a coroutine spawned on another executor:
// the spawned coroutine runs to its end whatever happens to the caller (see
// above for why the caller's cancellation must not reach it).
inline auto detached_from_caller_cancellation() {
    return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
}

namespace detail {

// Ends the awaiting coroutine as its next await would, when it was
// cancelled while its call ran elsewhere.
inline boost::asio::awaitable<void> throw_if_cancelled_meanwhile() {
    namespace asio = boost::asio;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none && co_await asio::this_coro::throw_if_cancelled())
        throw boost::system::system_error(asio::error::operation_aborted);
}

// Runs fn through submit (which takes a void() job and runs it on its own
// threads, or drops it when stopped) and resumes on the caller's executor.
template <class F, class Submit>
boost::asio::awaitable<std::invoke_result_t<F&>> call_away(Submit& submit, F& fn) {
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
            submit([&, home, handler = std::move(handler)]() mutable {
                try {
                    out.emplace(fn());
                } catch (...) {
                    // Rethrown on the caller's side once it resumes.
                    VLOG_DEBUG("velmora_connector_core::blocking_call",
                               "[blocking] blocking call threw; handed to its caller");
                    failure = std::current_exception();
                }
                asio::post(home, std::move(handler));
            });
        },
        asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    co_await throw_if_cancelled_meanwhile();
    co_return std::move(*out);
}

}  // namespace detail

// Awaits fn run on `ctx` (a pool's io_context). An exception leaving fn is
// rethrown in the awaiting coroutine; a stopped context drops the call and
// the coroutine with it.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_context(boost::asio::io_context& ctx, F fn) {
    auto submit = [&ctx](auto job) { boost::asio::post(ctx, std::move(job)); };
    auto call = detail::call_away(submit, fn);
    co_return co_await std::move(call);
}

// An exception leaving fn is rethrown in the awaiting coroutine.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(Runtime& runtime, F fn) {
    // Built before the await: g++ 12 destroys temporaries of a co_await operand twice.
    auto call = on_context(runtime.blocking(), std::move(fn));
    co_return co_await std::move(call);
}

// Awaits fn run on an elastic pool, then resumes on the caller's executor. An
// exception leaving fn is rethrown in the awaiting coroutine; a pool that is
// stopped drops the call and the coroutine with it.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_elastic_pool(ElasticPool& pool, F fn) {
    auto submit = [&pool](auto job) { pool.submit(std::move(job)); };
    auto call = detail::call_away(submit, fn);
    co_return co_await std::move(call);
}

}  // namespace velmora::core
