#include "auth/refresh_signals.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::auth {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct RefreshSignals::Impl {
    Impl(asio::any_io_executor ex, std::size_t capacity) : channel(ex, capacity) {}
    // Senders run on other threads than the waiting coroutine (the reload on
    // the blocking pool, the runtime's other workers): a plain channel lost
    // wake-ups there.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

RefreshSignals::RefreshSignals(asio::any_io_executor ex, std::size_t capacity)
    : impl_(std::make_unique<Impl>(std::move(ex), capacity)) {}

RefreshSignals::~RefreshSignals() = default;

bool RefreshSignals::try_signal() {
    return impl_->channel.try_send(boost::system::error_code{});
}

asio::awaitable<void> RefreshSignals::signal() {
    boost::system::error_code ec;
    co_await impl_->channel.async_send(boost::system::error_code{},
                                       asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<bool> RefreshSignals::wait_for(std::chrono::milliseconds d) {
    // A queued signal ends the wait at once instead of racing the timer (a
    // receive that completes as the timer wins is cancelled and its signal lost).
    if (impl_->channel.try_receive([](boost::system::error_code) {})) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    auto outcome = co_await (impl_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec)) ||
                             timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return false;
    if (!ec) co_return true;
    // Closed: the wait runs its full time rather than spin.
    asio::steady_timer rest(co_await asio::this_coro::executor, d);
    co_await rest.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return false;
}

void RefreshSignals::close() {
    impl_->channel.close();
}

}  // namespace velmora::auth
