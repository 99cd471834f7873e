#pragma once
// Runs fn on a pool and resumes on the connection's executor: a FIFO or a
// file on a hung share blocks a pool thread, never the network threads.
// Without a runtime (tests of a route alone) fn runs in place.
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/blocking_call.hpp"
#include "core/runtime.hpp"

namespace velmora::proxy {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_context(boost::asio::io_context* ctx, F fn) {
    if (!ctx) co_return fn();
    // Built before the await: g++ 12 destroys temporaries of a co_await operand twice.
    auto call = core::on_context(*ctx, std::move(fn));
    co_return co_await std::move(call);
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(core::Runtime* runtime, F fn) {
    return on_context(runtime ? &runtime->blocking() : nullptr, std::move(fn));
}

}  // namespace velmora::proxy
