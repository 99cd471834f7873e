/*
 * Races one receive on the channel against a timer on the awaiting coroutine's executor, and
 * resumes at whichever ends first.
 */
#include "webview_health/one_signal.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::webview_health {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::optional<bool>> OneSignal::wait_for(core::Millis budget) {
    asio::steady_timer timer(co_await asio::this_coro::executor, budget);
    boost::system::error_code ec;
    auto first = co_await (channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec)) ||
                           timer.async_wait(asio::use_awaitable));
    // Index 0 is the receive. A failed receive counts as no answer, so a sent false stays distinct
    // from nullopt.
    if (first.index() != 0 || ec) co_return std::nullopt;
    co_return std::get<0>(first);
}

}  // namespace velmora::webview_health
