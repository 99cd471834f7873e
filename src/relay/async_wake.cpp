#include "relay/async_wake.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::relay {
namespace asio = boost::asio;

struct AsyncWake::Notice {
    explicit Notice(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

AsyncWake::AsyncWake(WakeReceiver receiver, asio::any_io_executor executor)
    : receiver_(std::move(receiver)), notice_(std::make_shared<Notice>(std::move(executor))) {
    // A full channel already holds a notice: dropping this one loses nothing.
    listener_ = receiver_.add_listener(
        [notice = notice_] { (void)notice->channel.try_send(boost::system::error_code{}); });
}

AsyncWake::~AsyncWake() {
    receiver_.remove_listener(listener_);
}

asio::awaitable<void> AsyncWake::changed() {
    for (;;) {
        if (receiver_.has_changed()) {
            receiver_.borrow_and_update();
            co_return;
        }
        co_await notice_->channel.async_receive(asio::use_awaitable);
    }
}

}  // namespace velmora::relay
