#pragma once
// The pause between two polls of the service management: a timer on the
// awaiting coroutine's executor, never a sleeping thread. Include from .cpp
// files only (pulls in Asio).
#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::daemon {

inline boost::asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace velmora::daemon
