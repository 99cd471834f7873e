#include "auth/token_watch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::auth {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct TokenWatch::Impl {
    explicit Impl(asio::any_io_executor ex) : notice(ex, 1) {}
    mutable std::mutex m;
    std::optional<std::string> value;
    // Sent to from any of the runtime's workers while the reader waits on another.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> notice;
};

TokenWatch::TokenWatch(asio::any_io_executor ex) : impl_(std::make_unique<Impl>(std::move(ex))) {}
TokenWatch::~TokenWatch() = default;

void TokenWatch::send(std::optional<std::string> token) {
    {
        std::lock_guard lk(impl_->m);
        impl_->value = std::move(token);
    }
    (void)impl_->notice.try_send(boost::system::error_code{});  // a pending notice covers this one
}

std::optional<std::string> TokenWatch::current() const {
    std::lock_guard lk(impl_->m);
    return impl_->value;
}

asio::awaitable<TokenWatch::Wake> TokenWatch::wait_changed(std::chrono::milliseconds bound) {
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    boost::system::error_code ec;
    auto outcome = co_await (impl_->notice.async_receive(asio::redirect_error(asio::use_awaitable, ec)) ||
                             timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return Wake::TimedOut;
    co_return ec ? Wake::Closed : Wake::Changed;
}

void TokenWatch::close() {
    impl_->notice.close();
}

}  // namespace velmora::auth
